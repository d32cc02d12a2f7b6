// The desktop program's local API: the document agent's endpoints together with the system
// endpoints under /api/system, on the thread "orlenza-api". The launcher starts it.
#pragma once

#include <vector>

#include "desktop_agent/studio_api/server.hpp"
#include "orlenza/window_screen.hpp"

namespace orlenza {

// The "/api/system" endpoints (hardware, model download, desktop integration, pairing); the
// page's screen reports go to `screen` (none: a new one nobody reads).
std::vector<desktop_agent::studio_api::RouteGroup> system_route_groups(
    std::shared_ptr<WindowScreen> screen = nullptr);

desktop_agent::studio_api::StudioHandle start_studio_with_system(
    desktop_agent::studio_api::StartOptions options = {},
    std::shared_ptr<WindowScreen> screen = nullptr);

}  // namespace orlenza
