/*
 * Answers the window's requests about the engine, the account, the settings and the model server.
 * Rules are left to the AccountService, which the handlers await directly, while folder counting
 * goes to the worker pool. get_status joins the settings file, the agent rows, the detection
 * result and the runner's state into one answer, in an order where later parts use earlier ones.
 * The run, pause and resume routes share one handler that takes the runner's method as a
 * parameter.
 */
#include "desktop_agent/studio_api/engine_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "desktop_agent/account.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/engine_health.hpp"
#include "desktop_agent/engine_look.hpp"
#include "desktop_agent/overview.hpp"
#include "desktop_agent/web_client.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;
namespace json = boost::json;
using net::Field;
using net::ServerRequest;
using net::ServerResponse;
using Answer = asio::awaitable<ServerResponse>;
using StatePtr = std::shared_ptr<StudioState>;

namespace {

const json::object OK{{"ok", true}};

json::value optional_text(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// ---- handlers

Answer get_status(StatePtr state) {
  // This reference stays valid across the awaits because the coroutine's frame holds the state.
  auto& settings = *state->settings;
  // The file and the folders in one trip to the pool: the window polls this all the time. The
  // rows need no secrets.
  auto read = [state] {
    // The rows are computed from the settings before these are moved into the pair, so both come
    // from the same reading of the file.
    AppConfig from_file = state->settings->read_file();
    json::array rows = to_json(state->overview().agent_rows(from_file));
    return std::make_pair(std::move(from_file), std::move(rows));
  };
  auto reading = base::run_on(state->workers, std::move(read));
  auto [from_file, agents] = co_await std::move(reading);
  // The settings read above are passed on, so the file is not read a second time here.
  auto peeking = settings.for_status(std::move(from_file));
  AppConfig cfg = co_await std::move(peeking);
  // Not forced, so the detection cache may answer the frequent polls; GET /api/ollama forces a new
  // look.
  auto detection = state->account->detect_ollama(false, cfg);
  json::object ollama = co_await std::move(detection);
  ollama["url"] = cfg.ollama_url;
  ollama["mode"] = ollama_mode(cfg);
  // No co_await follows from here on, so the coroutine does not yield between reading the runner's
  // values and building the answer.
  const auto& runner = *state->runner;
  json::object engine{{"state", runner.state()},
                      {"paused", runner.paused()},
                      {"last_sync", optional_text(runner.last_sync())},
                      {"last_analyze", optional_text(runner.last_analyze())},
                      {"last_error", optional_text(runner.last_error())}};
  // Taken once into a local, so the test and the value used come from the same reading.
  auto progress = runner.progress();
  engine["progress"] = progress ? json::value(progress_json(*progress)) : json::value(nullptr);
  // The tray's colour, last, so that the window shows the same one.
  engine["colour"] = engine_look(runner.public_state()).colour;
  // Must come before the status is built: it looks at the ollama object, which is moved away
  // there.
  auto problem = find_problem(runner.health(), &ollama, &cfg);
  // Only whether a session token exists goes out, not the token. A part without a value is null,
  // so the keys are the same in each answer.
  json::object status{
      {"version", AGENT_VERSION},
      {"engine", std::move(engine)},
      {"ollama", std::move(ollama)},
      {"web", json::object{{"server_url", cfg.server_url},
                           {"logged_in", !cfg.session_token.empty()},
                           {"username", cfg.username}}},
      {"folders",
       json::object{{"base", base::to_utf8(cfg.base_path())}, {"agents", std::move(agents)}}},
      {"storage", json::object{{"secure_token_store", settings.token_store_available()}}},
      {"problem", problem ? json::value(problem->to_json()) : json::value(nullptr)},
  };
  co_return status;
}

Answer post_login(StatePtr state, ServerRequest& request) {
  std::string username(request.body_fields.at("username").as_string());
  std::string password(request.body_fields.at("password").as_string());
  auto signing_in = state->account->login(std::move(username), std::move(password));
  LoginOutcome outcome = co_await std::move(signing_in);
  co_return json::object{
      {"ok", true}, {"username", outcome.username}, {"display_name", outcome.display_name}};
}

Answer post_logout(StatePtr state) {
  auto leaving = state->account->logout();
  // OK is sent only after the log-out has finished; an exception from it goes out instead.
  co_await std::move(leaving);
  co_return OK;
}

Answer get_settings(StatePtr state) {
  auto loading = state->settings->load();
  co_return public_settings(co_await std::move(loading)).to_json();
}

Answer put_settings(StatePtr state, ServerRequest& request) {
  const auto& body = request.body_fields;
  // A field that was not sent becomes nullopt, which differs from a sent empty text. {"model": ""}
  // sets changes.model to an empty string, while {} leaves it without a value.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto* v = body.if_contains(name)) return std::string(v->as_string());
    return std::nullopt;
  };
  auto integer = [&](std::string_view name) -> std::optional<std::int64_t> {
    if (const auto* v = body.if_contains(name)) return v->as_int64();
    return std::nullopt;
  };
  SettingsChanges changes;
  changes.base_folder = text("base_folder");
  changes.poll_seconds = integer("poll_seconds");
  changes.model = text("model");
  changes.max_download_mb = integer("max_download_mb");
  if (const auto* v = body.if_contains("mark_archived_on_server"))
    changes.mark_archived_on_server = v->as_bool();
  changes.server_url = text("server_url");
  auto updating = state->account->update_settings(std::move(changes));
  // The answer comes from the settings that the update returned, so the window shows the result
  // and not what it sent.
  co_return public_settings(co_await std::move(updating)).to_json();
}

Answer post_ollama_connect(StatePtr state, ServerRequest& request) {
  auto connecting =
      state->account->connect_ollama(std::string(request.body_fields.at("url").as_string()),
                                     std::string(request.body_fields.at("token").as_string()));
  ConnectOutcome outcome = co_await std::move(connecting);
  // "ok" is true even when the server was not reached; the window has to look at "reachable" and
  // the message.
  co_return json::object{
      {"ok", true}, {"reachable", outcome.reachable}, {"message", outcome.message}};
}

Answer post_ollama_local(StatePtr state) {
  auto switching = state->account->use_local_ollama();
  co_await std::move(switching);
  co_return OK;
}

Answer get_ollama(StatePtr state) {
  auto detection = state->account->detect_ollama(true);
  co_return co_await std::move(detection);
}

Answer get_agents(StatePtr state) {
  auto loading = state->settings->load();
  AppConfig cfg = co_await std::move(loading);
  // Unlike get_status, the rows here are made from fully loaded settings, so this request waits
  // for the credential store too.
  auto rows = [state, cfg] { return to_json(state->overview().agent_rows(cfg)); };
  auto listing = base::run_on(state->workers, std::move(rows));
  co_return co_await std::move(listing);
}

// The method runs on the event loop when the coroutine is started, not on the pool, so an action
// passed here must not block.
Answer run_command(StatePtr state, void (EngineRunner::*action)()) {
  ((*state->runner).*action)();
  co_return OK;
}

Answer get_events(StatePtr state, ServerRequest& request) {
  std::int64_t since = request.query_fields.at("since").as_int64();
  // Out-of-range limits are corrected, not refused: 0 becomes 1 and 1000 becomes 500. The lower
  // bound also matters for the cast below, where a negative number would turn into a huge size.
  std::int64_t limit =
      std::clamp<std::int64_t>(request.query_fields.at("limit").as_int64(), 1, 500);
  json::array events;
  for (auto& e : state->runner->events_since(since, static_cast<std::size_t>(limit)))
    events.emplace_back(std::move(e));
  co_return json::object{{"events", std::move(events)}};
}

}  // namespace

// Outside the unnamed namespace, so that other source files can call it; the caller chooses
// whether to force a new detection.
asio::awaitable<json::object> detect_ollama(StatePtr state, bool force) {
  auto detection = state->account->detect_ollama(force);
  co_return co_await std::move(detection);
}

void add_engine_routes(net::HttpApp& http, const StatePtr& state) {
  // Each handler is a coroutine function that holds the state in its own frame.
  http.route("GET", "/api/status", [state](ServerRequest&) { return get_status(state); });
  http.route("POST", "/api/login",
             [state](ServerRequest& request) { return post_login(state, request); },
             {.body = std::vector{Field::text("username").require().length(1, 200),
                                  Field::text("password").require().length(1, 500)}});
  http.route("POST", "/api/logout", [state](ServerRequest&) { return post_logout(state); });
  http.route("GET", "/api/settings", [state](ServerRequest&) { return get_settings(state); });
  // No field is required, so a request may carry just the settings it changes. Numbers are bounded
  // here: poll_seconds of 5 is refused, 10 is accepted.
  http.route(
      "PUT", "/api/settings",
      [state](ServerRequest& request) { return put_settings(state, request); },
      {.body = std::vector{
           Field::text("base_folder").at_most(500), Field::integer("poll_seconds").range(10, 3600),
           Field::text("model").at_most(200), Field::integer("max_download_mb").range(1, 100),
           Field::boolean("mark_archived_on_server"), Field::text("server_url").at_most(300)}});
  http.route("POST", "/api/ollama/connect",
             [state](ServerRequest& request) { return post_ollama_connect(state, request); },
             {.body = std::vector{Field::text("url").require().at_most(300),
                                  Field::text("token").require().length(1, 300)}});
  http.route("POST", "/api/ollama/local",
             [state](ServerRequest&) { return post_ollama_local(state); });
  http.route("GET", "/api/ollama", [state](ServerRequest&) { return get_ollama(state); });
  http.route("GET", "/api/agents", [state](ServerRequest&) { return get_agents(state); });
  // Makes a handler for one runner method. The returned lambda holds its own copies of the state
  // and the method pointer, so it outlives this local helper.
  auto command = [state](void (EngineRunner::*action)()) {
    return [state, action](ServerRequest&) { return run_command(state, action); };
  };
  http.route("POST", "/api/run", command(&EngineRunner::trigger));
  http.route("POST", "/api/pause", command(&EngineRunner::pause));
  http.route("POST", "/api/resume", command(&EngineRunner::resume));
  // The limit has no range here because get_events clamps it.
  http.route(
      "GET", "/api/events", [state](ServerRequest& request) { return get_events(state, request); },
      {.query = {Field::integer("since").or_default(0), Field::integer("limit").or_default(200)}});
}

}  // namespace desktop_agent::studio_api
