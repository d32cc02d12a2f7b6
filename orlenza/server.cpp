/*
 * Puts the system and device endpoints together and starts the local API server with them. The
 * route groups are appended to the caller's options before these are moved into start_studio, so
 * nothing can be added afterwards. The screen pointer is handed through to the system endpoints.
 */
#include "orlenza/server.hpp"

#include "orlenza/pairing.hpp"
#include "orlenza/system_api.hpp"

namespace orlenza {

std::vector<desktop_agent::studio_api::RouteGroup> system_route_groups(
    std::shared_ptr<WindowScreen> screen) {
  SystemOptions options;
  options.screen = std::move(screen);
  return {system_api_routes(std::move(options)), device_routes()};
}

desktop_agent::studio_api::StudioHandle start_studio_with_system(
    desktop_agent::studio_api::StartOptions options, std::shared_ptr<WindowScreen> screen) {
  auto groups = system_route_groups(std::move(screen));
  // The system endpoints come after the document agent's and any the caller gave.
  options.route_groups.insert(options.route_groups.end(), groups.begin(), groups.end());
  return desktop_agent::studio_api::start_studio(std::move(options), "orlenza-api");
}

}  // namespace orlenza
