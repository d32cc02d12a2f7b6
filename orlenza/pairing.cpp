/*
 * Serves the local API's device endpoints: pairing with a code, and reading or changing the
 * heartbeat settings. device_routes registers the handlers together with the rules for their body
 * fields, and the handlers rely on those rules. Each handler passes its work to the worker pool,
 * waits for it as a coroutine and answers with JSON. The shared state supplies the account and the
 * pool.
 */
#include "orlenza/pairing.hpp"

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <optional>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "desktop_agent/account.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "orlenza/device.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace json = boost::json;
using desktop_agent::AppConfig;
using desktop_agent::studio_api::StudioApp;
using desktop_agent::studio_api::StudioState;
using net::Field;
using net::HttpError;
using net::ServerRequest;
using net::ServerResponse;
using Answer = asio::awaitable<ServerResponse>;
using StatePtr = std::shared_ptr<StudioState>;

namespace {

// The code is copied out of the request before the first suspension and then moved into the
// pairing call. at() and as_string() throw on a missing or non-text field, so the route must keep
// declaring "code" as required text.
Answer post_pair_code(StatePtr state, ServerRequest& request) {
  std::string code(request.body_fields.at("code").as_string());
  auto pairing = pair_device(state->account, state->workers, std::move(code));
  PairOutcome outcome = co_await std::move(pairing);
  co_return json::object{
      {"ok", true}, {"username", outcome.username}, {"device_id", outcome.device_id}};
}

Answer get_heartbeat_settings(StatePtr state) {
  auto reading = [] {
    HeartbeatSettings settings = load_heartbeat_settings();
    return json::object{{"heartbeat_enabled", settings.heartbeat_enabled},
                        {"device_name", settings.device_name},
                        {"device_id", get_or_create_device_id()}};
  };
  // Both the settings and the device id are fetched inside the job, so the coroutine only waits
  // and the thread serving requests stays free.
  auto read = base::run_on(state->workers, std::move(reading));
  co_return co_await std::move(read);
}

Answer post_heartbeat_settings(StatePtr state, ServerRequest& request) {
  // An empty optional means the field was not sent, which differs from a sent value: {"enabled":
  // false} gives an optional holding false, while {} or a null leaves it empty. Both are passed on
  // in that form.
  std::optional<bool> enabled;
  std::optional<std::string> device_name;
  if (const json::value* v = request.body_fields.if_contains("enabled"); v && v->is_bool())
    enabled = v->get_bool();
  if (const json::value* v = request.body_fields.if_contains("device_name"); v && v->is_string())
    device_name = std::string(v->get_string());
  // Captured by value, so the job owns its copies and doesn't depend on the coroutine's locals.
  auto saving = [enabled, device_name] {
    save_heartbeat_settings(enabled, device_name);
    return true;
  };
  auto saved = base::run_on(state->workers, std::move(saving));
  co_await std::move(saved);
  co_return json::object{{"ok", true}};
}

}  // namespace

desktop_agent::studio_api::RouteGroup device_routes() {
  return [](StudioApp& app) {
    // Each handler copies this shared pointer, which keeps the state alive as long as the routes
    // exist.
    auto state = app.state;
    auto& http = *app.http;
    http.route("POST", "/api/system/pair-code",
               [state](ServerRequest& request) { return post_pair_code(state, request); },
               {.body = std::vector{Field::text("code").require().length(1, 30)}});
    http.route("GET", "/api/system/heartbeat_settings",
               [state](ServerRequest&) { return get_heartbeat_settings(state); });
    // Neither field is required, so a client can change one setting without sending the other.
    http.route("POST", "/api/system/heartbeat_settings",
               [state](ServerRequest& request) { return post_heartbeat_settings(state, request); },
               {.body = std::vector{Field::boolean("enabled"),
                                    Field::text("device_name").at_most(MAX_DEVICE_NAME)}});
  };
}

}  // namespace orlenza
