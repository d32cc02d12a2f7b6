// The device endpoints of the local API: POST /api/system/pair-code pairs the device
// (pair_device, orlenza/device); GET/POST /api/system/heartbeat_settings show and change the
// report settings. Joined to the local API by system_route_groups().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "desktop_agent/studio_api/app.hpp"
#include "orlenza/device.hpp"

namespace orlenza {

// POST /api/system/pair-code and GET/POST /api/system/heartbeat_settings.
desktop_agent::studio_api::RouteGroup device_routes();

}  // namespace orlenza
