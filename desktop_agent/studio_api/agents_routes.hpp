// The endpoints that let the window edit the agents: GET and PUT /api/agents/definitions (the
// agents file's content) and GET /api/agents/templates. Registered by create_studio_app.
#pragma once

#include <memory>

#include "desktop_agent/studio_api/app.hpp"

namespace desktop_agent::studio_api {

void add_agents_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state);

}  // namespace desktop_agent::studio_api
