// The endpoints of the deadlines screen: GET /api/deadlines, POST /api/deadlines/done and
// /api/deadlines/undone. Registered by create_studio_app behind the studio guard beside the
// document routes; each only translates between HTTP and the deadlines service.
#pragma once

#include <memory>

#include "desktop_agent/studio_api/app.hpp"

namespace desktop_agent::studio_api {

void add_deadline_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state);

}  // namespace desktop_agent::studio_api
