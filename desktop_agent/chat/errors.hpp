// The chat's error family. Every error carries the Czech sentence shown to the user and the
// kind the local API answers it by.
#pragma once

#include "base/errors.hpp"

namespace desktop_agent::chat {

// A refused question (empty, too long, not turned into a plan) or an unreadable conversation.
ZK_DEFINE_ERROR_OF_KIND(ChatError, base::Error, base::ErrorKind::invalid);
// Another question is being answered.
ZK_DEFINE_ERROR_OF_KIND(ChatBusy, ChatError, base::ErrorKind::busy);
// The conversation does not exist, or its id is malformed.
ZK_DEFINE_ERROR_OF_KIND(ChatNotFound, ChatError, base::ErrorKind::not_found);
// The model server or a suitable model is not available.
ZK_DEFINE_ERROR_OF_KIND(ChatUnavailable, ChatError, base::ErrorKind::unavailable);

}  // namespace desktop_agent::chat
