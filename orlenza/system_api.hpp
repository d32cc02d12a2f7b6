// The "/api/system" endpoints of the desktop program: hardware and model recommendation,
// developer mode, model download with progress, autostart, opening a folder or a web page, and
// the screen the window shows.
// Added to the local API by orlenza/server; blocking work runs on the application's workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_agent/studio_api/app.hpp"
#include "net/http_client.hpp"
#include "orlenza/device.hpp"
#include "orlenza/hardware.hpp"
#include "orlenza/model_pull.hpp"
#include "orlenza/pull_tracker.hpp"
#include "orlenza/window_screen.hpp"
#include "platform/autostart.hpp"
#include "platform/opener.hpp"

namespace orlenza {

// The collaborators of the endpoints; each default is the real one.
struct SystemOptions {
  HardwareSources hardware;
  // None: the process's tracker.
  std::shared_ptr<PullTracker> tracker = nullptr;
  // None: the network.
  std::shared_ptr<net::Transport> pull_transport = nullptr;
  // How long a download may wait for the model server's next progress line.
  std::chrono::milliseconds pull_idle_limit = PULL_IDLE_TIMEOUT;
  // Hands a folder or an address to the desktop; none: platform::open_with_default_app.
  std::function<platform::OpenResult(const std::string&)> open = nullptr;
  // None: platform::make_autostart().
  std::shared_ptr<platform::Autostart> autostart = nullptr;
  // Where the page's screen is kept; none: the process's (window_screen()).
  std::shared_ptr<WindowScreen> screen = nullptr;
};

desktop_agent::studio_api::RouteGroup system_api_routes(SystemOptions options = {});

// Whether open-browser may open `url` (trimmed): nothing when it may, else the Czech refusal.
std::optional<std::string> browser_url_problem(std::string_view url);

}  // namespace orlenza
