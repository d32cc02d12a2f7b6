// The endpoints of recent results, the document chat, its conversations and the help texts
// (GET /api/results, POST /api/chat, /api/chat/sessions, /api/chat/{session_id}, GET /api/help).
// Registered by create_studio_app behind the studio guard.
#pragma once

#include <boost/json/array.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "desktop_agent/chat/service.hpp"
#include "desktop_agent/studio_api/app.hpp"

namespace desktop_agent::studio_api {

// The help topics: the file parsed as it stands, or {"topics": []} when there is no file. A
// file that is not JSON fails (an unexpected error).
boost::json::value help_content(const std::filesystem::path& file);

void add_chat_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state,
                     std::shared_ptr<chat::ChatService> chat);

}  // namespace desktop_agent::studio_api
