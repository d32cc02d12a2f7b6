#include "desktop_agent/studio_api/engine_routes.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <utility>

#ifndef _WIN32
#include <pwd.h>
#endif

#include "base/errors.hpp"
#include "base/text.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/processor.hpp"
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

std::string ollama_mode(const AppConfig& cfg) {
  return is_local_url(cfg.ollama_url) ? "local" : "network";
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// A leading "~" (alone, before a separator, or naming a user) becomes that home folder; a
// user that does not exist leaves the text as it is.
std::string expand_home(const std::string& text) {
  if (text.empty() || text.front() != '~') return text;
  auto separator = text.find_first_of("/\\");
  std::string user =
      text.substr(1, separator == std::string::npos ? std::string::npos : separator - 1);
  std::string rest = separator == std::string::npos ? "" : text.substr(separator);
  if (user.empty()) return user_home().string() + rest;
#ifndef _WIN32
  if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) return pw->pw_dir + rest;
#endif
  return text;
}

void log_out(AppConfig& cfg) {
  cfg.session_token.clear();
  cfg.user_id.reset();
  cfg.username.clear();
}

// ---- handlers

Answer get_status(StatePtr state) {
  AppConfig cfg = state->load_settings();
  auto detection = detect_ollama(state, false);
  json::object ollama = co_await std::move(detection);
  ollama["url"] = cfg.ollama_url;
  ollama["mode"] = ollama_mode(cfg);
  const auto& runner = *state->runner;
  auto optional_text = [](const std::optional<std::string>& v) -> json::value {
    return v ? json::value(*v) : json::value(nullptr);
  };
  json::object engine{{"state", runner.state()},
                      {"paused", runner.paused()},
                      {"last_sync", optional_text(runner.last_sync())},
                      {"last_analyze", optional_text(runner.last_analyze())},
                      {"last_error", optional_text(runner.last_error())}};
  json::object status{
      {"version", AGENT_VERSION},
      {"engine", std::move(engine)},
      {"ollama", std::move(ollama)},
      {"web", json::object{{"server_url", cfg.server_url},
                           {"logged_in", !cfg.session_token.empty()},
                           {"username", cfg.username}}},
      {"folders",
       json::object{{"base", cfg.base_path().string()}, {"agents", agent_rows(*state, cfg)}}},
      {"storage", json::object{{"secure_token_store", state->tokens.available()}}},
  };
  co_return status;
}

Answer post_login(StatePtr state, ServerRequest& request) {
  std::string username = base::text::trim(request.body_fields.at("username").as_string());
  std::string password(request.body_fields.at("password").as_string());
  AppConfig cfg = state->load_settings();
  auto client = state->runner->web_factory()(cfg);
  json::object user;
  try {
    auto signing_in = client->login(std::move(username), std::move(password));
    user = co_await std::move(signing_in);
  } catch (const AuthExpired&) {
    throw net::HttpError(401, "Nesprávné uživatelské jméno nebo heslo.");
  } catch (const SyncError& e) {
    throw net::HttpError(502, e.what());
  }
  state->save_settings(cfg);
  state->runner->emit("info", "login", "Přihlášen jako " + cfg.username + ".");
  state->runner->trigger();
  const json::value* display_name = user.if_contains("display_name");
  co_return json::object{{"ok", true},
                         {"username", cfg.username},
                         {"display_name", display_name ? *display_name : json::value(nullptr)}};
}

Answer post_logout(StatePtr state) {
  AppConfig cfg = state->load_settings();
  log_out(cfg);
  state->save_settings(cfg);
  state->runner->emit("info", "login", "Odhlášeno.");
  co_return OK;
}

Answer get_settings(StatePtr state) { co_return public_settings(state->load_settings()); }

Answer put_settings(StatePtr state, ServerRequest& request) {
  AppConfig cfg = state->load_settings();
  const std::string stored_server_url = cfg.server_url;
  const auto& changes = request.body_fields;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    if (const auto* v = changes.if_contains(name)) return base::text::trim(v->as_string());
    return std::nullopt;
  };
  auto base_folder = text("base_folder");
  auto server_url = text("server_url");
  if (base_folder) cfg.base_folder = *base_folder;
  if (const auto* v = changes.if_contains("poll_seconds")) cfg.poll_seconds = v->as_int64();
  if (auto model = text("model")) cfg.model = *model;
  if (const auto* v = changes.if_contains("max_download_mb")) cfg.max_download_mb = v->as_int64();
  if (const auto* v = changes.if_contains("mark_archived_on_server"))
    cfg.mark_archived_on_server = v->as_bool();
  if (server_url) cfg.server_url = *server_url;

  try {
    cfg.validate();
  } catch (const base::ValidationError& e) {
    throw net::HttpError(422, e.what());
  }
  if (base_folder && !base_folder->empty()) {
    std::filesystem::path folder(expand_home(*base_folder));
    if (!folder.is_absolute()) throw net::HttpError(422, "Složka musí být zadána celou cestou.");
    // A NUL would cut the name short for the system: another folder would be made than the
    // one stored.
    bool nameable = base_folder->find('\0') == std::string::npos;
    std::error_code ec;
    if (nameable) std::filesystem::create_directories(folder, ec);
    if (!nameable || ec || !std::filesystem::is_directory(folder, ec))
      throw net::HttpError(422, "Do této složky nelze zapisovat.");
    cfg.base_folder = folder.string();
  }
  if (server_url && *server_url != stored_server_url) log_out(cfg);

  state->save_settings(cfg);
  state->detection.record.reset();
  state->runner->trigger();
  co_return public_settings(cfg);
}

Answer post_ollama_connect(StatePtr state, ServerRequest& request) {
  std::string address = base::text::trim(request.body_fields.at("url").as_string());
  if (!is_lan_url(address))
    throw net::HttpError(422, "Adresa musí být v domácí síti (např. http://192.168.1.10:11435).");
  AppConfig cfg = state->load_settings();
  cfg.ollama_url = address;
  cfg.ollama_token = base::text::trim(request.body_fields.at("token").as_string());
  cfg.allow_lan_ollama = true;
  try {
    cfg.validate();
  } catch (const base::ValidationError& e) {
    throw net::HttpError(422, e.what());
  }
  state->save_settings(cfg);
  auto detection = detect_ollama(state, true);
  json::object record = co_await std::move(detection);
  state->runner->emit("info", "ollama", "Sdílená Ollama nastavena (" + address + ").");
  co_return json::object{
      {"ok", true}, {"reachable", record.at("running")}, {"message", record.at("message")}};
}

Answer post_ollama_local(StatePtr state) {
  AppConfig cfg = state->load_settings();
  cfg.ollama_url = std::string(DEFAULT_OLLAMA);
  cfg.ollama_token.clear();
  cfg.allow_lan_ollama = false;
  state->save_settings(cfg);
  auto detection = detect_ollama(state, true);
  co_await std::move(detection);
  state->runner->emit("info", "ollama", "Použije se Ollama na tomto počítači.");
  co_return OK;
}

Answer get_ollama(StatePtr state) {
  auto detection = detect_ollama(state, true);
  co_return co_await std::move(detection);
}

Answer get_agents(StatePtr state) { co_return agent_rows(*state, state->load_settings()); }

Answer run_command(StatePtr state, void (EngineRunner::*action)()) {
  ((*state->runner).*action)();
  co_return OK;
}

Answer get_events(StatePtr state, ServerRequest& request) {
  std::int64_t since = request.query_fields.at("since").as_int64();
  std::int64_t limit =
      std::clamp<std::int64_t>(request.query_fields.at("limit").as_int64(), 1, 500);
  json::array events;
  for (auto& e : state->runner->events_since(since, static_cast<std::size_t>(limit)))
    events.emplace_back(std::move(e));
  co_return json::object{{"events", std::move(events)}};
}

}  // namespace

json::object public_settings(const AppConfig& cfg) {
  return {
      {"server_url", cfg.server_url},
      {"base_folder", cfg.base_path().string()},
      {"poll_seconds", cfg.poll_seconds},
      {"model", cfg.model},
      {"max_download_mb", cfg.max_download_mb},
      {"mark_archived_on_server", cfg.mark_archived_on_server},
      {"ollama_url", cfg.ollama_url},
      {"ollama_mode", ollama_mode(cfg)},
      {"logged_in", !cfg.session_token.empty()},
      {"username", cfg.username},
      {"has_gateway_key", !cfg.ollama_token.empty()},
  };
}

json::array agent_rows(const StudioState& state, const AppConfig& cfg) {
  json::array rows;
  for (const auto& agent : state.runner->agents_loader()()) {
    auto folder = agent_folder(cfg, &agent);
    rows.emplace_back(json::object{
        {"id", agent.id},
        {"name", agent.name},
        {"icon", agent.icon},
        {"folder", folder.string()},
        {"fields", static_cast<std::int64_t>(agent.extraction_schema.size())},
        {"pending", static_cast<std::int64_t>(count_pending_images(folder))},
        {"unsupported", static_cast<std::int64_t>(find_unsupported(folder).size())},
    });
  }
  return rows;
}

asio::awaitable<json::object> detect_ollama(StatePtr state, bool force) {
  auto now = std::chrono::steady_clock::now();
  auto& cache = state->detection;
  if (!force && cache.record && now - cache.made < DETECTION_MAX_AGE) co_return *cache.record;
  json::object record;
  std::optional<std::string> failure;
  try {
    AppConfig cfg = state->load_settings();
    auto client = state->runner->ollama_factory()(cfg);
    auto detecting = client->detect();
    record = co_await std::move(detecting);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure)
    record = {{"running", false},
              {"models", json::array{}},
              {"vision_model", nullptr},
              {"message", *failure}};
  cache.record = record;
  cache.made = std::chrono::steady_clock::now();
  co_return record;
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
  auto command = [state](void (EngineRunner::*action)()) {
    return [state, action](ServerRequest&) { return run_command(state, action); };
  };
  http.route("POST", "/api/run", command(&EngineRunner::trigger));
  http.route("POST", "/api/pause", command(&EngineRunner::pause));
  http.route("POST", "/api/resume", command(&EngineRunner::resume));
  http.route(
      "GET", "/api/events", [state](ServerRequest& request) { return get_events(state, request); },
      {.query = {Field::integer("since").or_default(0), Field::integer("limit").or_default(200)}});
}

}  // namespace desktop_agent::studio_api
