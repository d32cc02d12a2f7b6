#include "orlenza/server.hpp"

namespace orlenza {

desktop_agent::studio_api::StudioHandle start_studio_with_system(
    desktop_agent::studio_api::StartOptions options) {
  // The system router (hardware, model download, desktop integration, pairing) is added to the
  // application here, after the document agent's routes and before the static files, once it
  // exists.
  return desktop_agent::studio_api::start_studio(std::move(options), "orlenza-api");
}

}  // namespace orlenza
