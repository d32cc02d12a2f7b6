// The chat's error family. Every error carries the Czech sentence shown to the user; the local
// API maps the classes to HTTP statuses.
#pragma once

#include "base/errors.hpp"

namespace desktop_agent::chat {

// A refused question (empty, too long, not turned into a plan) or an unreadable conversation.
ZK_DEFINE_ERROR(ChatError, base::Error);
// Another question is being answered.
ZK_DEFINE_ERROR(ChatBusy, ChatError);
// The conversation does not exist, or its id is malformed.
ZK_DEFINE_ERROR(ChatNotFound, ChatError);
// The model server or a suitable model is not available.
ZK_DEFINE_ERROR(ChatUnavailable, ChatError);

}  // namespace desktop_agent::chat
