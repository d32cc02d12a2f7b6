// The endpoints of status, account, settings, model server choice, agents and engine control
// (GET /api/status, /api/login, /api/settings, /api/ollama…, /api/run, /api/events …), and
// the answers they are made of. Registered by create_studio_app.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "desktop_agent/config.hpp"
#include "desktop_agent/studio_api/app.hpp"
#include "zentadok_version.hpp"

namespace desktop_agent::studio_api {

// The version reported in the status: the program's one version.
inline constexpr std::string_view AGENT_VERSION = base::PROGRAM_VERSION;
// How long GET /api/status reuses a model server detection.
inline constexpr std::chrono::seconds DETECTION_MAX_AGE = AccountService::DETECTION_MAX_AGE;

// The account service's detection: the cached record when younger than DETECTION_MAX_AGE
// unless `force`, else a new one. Never fails: an error becomes a record with running false
// and the error's text as message.
boost::asio::awaitable<boost::json::object> detect_ollama(std::shared_ptr<StudioState> state,
                                                          bool force);

void add_engine_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state);

}  // namespace desktop_agent::studio_api
