#include "orlenza/system_api.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/thread_checks.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config_paths.hpp"
#include "orlenza/model_pull.hpp"
#include "platform/files.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using desktop_agent::AppConfig;
using desktop_agent::studio_api::StudioApp;
using desktop_agent::studio_api::StudioState;
using net::Field;
using net::ServerRequest;
using net::ServerResponse;
using Answer = asio::awaitable<ServerResponse>;

namespace {

// One running download: its cancellation, why it was cancelled, and the waits of callers
// that its end cuts short (held weakly: each belongs to its waiting request).
struct PullTask {
  asio::cancellation_signal signal;
  bool by_user = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
};

// The running downloads, so that a cancel and shutdown can end them; touched on the event loop
// only.
struct PullTasks {
  std::set<std::shared_ptr<PullTask>> active;
  base::ThreadChecker loop;
};

// How long a cancel waits for the download to end; it ends at its next step, which never
// waits on anything but the cancelled network operation.
constexpr std::chrono::seconds PULL_CANCEL_WAIT{10};

struct Context {
  SystemOptions options;
  std::shared_ptr<StudioState> state;
  std::shared_ptr<PullTasks> pulls = std::make_shared<PullTasks>();

  asio::any_io_executor workers() const { return state->workers; }
};
using ContextPtr = std::shared_ptr<const Context>;

bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '/' || c == '-';
}

// ---- hardware

Answer get_dev_mode() { co_return json::object{{"dev_mode", dev_mode()}}; }

Answer get_hw(ContextPtr context) {
  auto detect = [context] { return detect_system_hardware(context->options.hardware); };
  auto detecting = base::run_on(context->workers(), std::move(detect));
  co_return co_await std::move(detecting);
}

// ---- model download

Answer post_pull(ContextPtr context, ServerRequest& request) {
  std::string model(request.body_fields.at("model").as_string());
  if (!std::all_of(model.begin(), model.end(), model_char))
    throw net::HttpError(
        422, json::array{json::object{
                 {"loc", json::array{"body", "model"}},
                 {"msg",
                  "Název modelu smí obsahovat jen písmena bez diakritiky, číslice a znaky "
                  ". _ : / -."},
                 {"type", "string_pattern_mismatch"}}});
  // Bounded like every settings load of a request: a hung credential store answers 503.
  auto loading = context->state->settings->load_valid();
  AppConfig settings = co_await std::move(loading);
  auto& tracker = *context->options.tracker;
  if (!tracker.try_start(model))
    throw base::Error("Již probíhá stahování jiného modelu.", base::ErrorKind::busy);

  auto loop = co_await asio::this_coro::executor;
  auto pull = std::make_shared<PullTask>();
  auto pulls = context->pulls;
  pulls->loop.check("the running downloads");
  pulls->active.insert(pull);
  auto ended = [pulls, pull](std::exception_ptr) {
    pulls->active.erase(pull);
    for (const auto& waiting : pull->waiting)
      if (auto timer = waiting.lock()) timer->cancel();
  };
  // The task keeps the tracker alive through the context for its whole run.
  auto task = [context, model, settings = std::move(settings), pull]() -> asio::awaitable<void> {
    PullOptions options{.transport = context->options.pull_transport,
                        .idle_limit = context->options.pull_idle_limit,
                        .cancelled_by_user = [pull] { return pull->by_user; }};
    auto pulling = _stream_ollama_pull(model, settings, *context->options.tracker, options);
    co_await std::move(pulling);
  };
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(pull->signal.slot(),
                                              asio::bind_executor(loop, std::move(ended))));
  co_return json::object{{"ok", true}, {"model", model}, {"message", "Stahování zahájeno."}};
}

Answer get_pull_progress(ContextPtr context) { co_return context->options.tracker->state(); }

// Ends the running download, if any, and answers once it has ended, so that the progress read
// next shows it stopped and a new download may start at once.
Answer post_pull_cancel(ContextPtr context) {
  auto running = context->pulls->active;
  for (const auto& pull : running) {
    pull->by_user = true;
    pull->signal.emit(asio::cancellation_type::terminal);
  }
  auto loop = co_await asio::this_coro::executor;
  for (const auto& pull : running) {
    if (!context->pulls->active.count(pull)) continue;
    auto limit = std::make_shared<asio::steady_timer>(loop, PULL_CANCEL_WAIT);
    pull->waiting.push_back(limit);
    auto waiting = limit->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
  co_return json::object{{"ok", true}};
}

// ---- autostart

Answer get_autostart(ContextPtr context) {
  auto read = [context] {
    auto& autostart = *context->options.autostart;
    if (!autostart.supported()) return platform::AutostartStatus{};
    return autostart.status();
  };
  auto reading = base::run_on(context->workers(), std::move(read));
  platform::AutostartStatus status = co_await std::move(reading);
  co_return json::object{
      {"enabled", status.enabled}, {"path", status.path}, {"supported", status.supported}};
}

Answer post_autostart(ContextPtr context, ServerRequest& request) {
  bool enabled = request.body_fields.at("enabled").as_bool();
  auto change = [context, enabled] {
    auto& autostart = *context->options.autostart;
    if (!autostart.supported()) return platform::AutostartStatus{};
    autostart.set_enabled(enabled);
    // What the entry now says, read back: an entry that would not start is not "enabled".
    return autostart.status();
  };
  auto changing = base::run_on(context->workers(), std::move(change));
  platform::AutostartStatus status = co_await std::move(changing);
  co_return json::object{{"enabled", status.enabled}, {"supported", status.supported}};
}

// ---- open folder

Answer post_open_folder(ContextPtr context, ServerRequest& request) {
  std::string requested(request.body_fields.at("folder").as_string());
  // Bounded like every settings load of a request: a hung credential store answers 503.
  auto loading = context->state->settings->load();
  AppConfig cfg = co_await std::move(loading);
  auto open = [context, requested, cfg = std::move(cfg)] {
    const fs::path found = existing_folder(requested);
    check_folder_allowed(found, cfg, context->state->runner->agents_loader());
    // Its exit status is the file manager's business; only a failed start is an error.
    if (context->options.open(base::to_utf8(found)) == platform::OpenResult::not_started)
      throw FolderRefused("Nelze otevřít složku: program pro otevírání složek nelze spustit.",
                          base::ErrorKind::failed);
    return base::to_utf8(found);
  };
  auto opening = base::run_on(context->workers(), std::move(open));
  std::string folder = co_await std::move(opening);
  co_return json::object{{"ok", true}, {"folder", folder}};
}

// ---- open browser

Answer post_open_browser(ContextPtr context, ServerRequest& request) {
  std::string url = base::text::trim(request.body_fields.at("url").as_string());
  if (auto problem = browser_url_problem(url)) throw net::HttpError(422, *problem);
  auto open = [context, url] {
    // Whether a browser really came up is not known, and not waited for beyond a moment.
    context->options.open(url);
    return true;
  };
  auto opening = base::run_on(context->workers(), std::move(open));
  co_await std::move(opening);
  co_return json::object{{"ok", true}, {"url", url}};
}

// ---- window screen

Answer post_window_screen(std::shared_ptr<WindowScreen> screen, ServerRequest& request) {
  screen->set(std::string(request.body_fields.at("screen").as_string()));
  co_return json::object{{"ok", true}};
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_ipv6_literal(std::string_view s) {
  // A zone ("%eth0") names an interface of this PC; only the address is checked.
  boost::system::error_code ec;
  asio::ip::make_address_v6(std::string(s.substr(0, s.find('%'))), ec);
  return !ec;
}

}  // namespace

std::optional<std::string> browser_url_problem(std::string_view url) {
  // No URL holds a control character; a line break inside one would reach the browser as a
  // second line of whatever it is handed.
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t cp = base::text::next_code_point(url, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "Neplatná adresa URL.";
  }
  // Generic syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
  std::string scheme;
  std::string_view rest = url;
  if (auto colon = url.find(':');
      colon != std::string_view::npos && is_scheme(url.substr(0, colon))) {
    scheme = base::text::ascii_lower(url.substr(0, colon));
    rest = url.substr(colon + 1);
  }
  std::string_view authority;
  bool has_authority = rest.starts_with("//");
  if (has_authority) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  std::string_view userinfo, hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
  }
  std::string host;
  bool opens = hostport.find('[') != std::string_view::npos;
  bool closes = hostport.find(']') != std::string_view::npos;
  if (opens != closes) return "Neplatná adresa URL.";
  if (opens) {
    auto open = hostport.find('['), close = hostport.find(']');
    if (open != 0 || close < open || !is_ipv6_literal(hostport.substr(1, close - 1)))
      return "Neplatná adresa URL.";
    host = base::text::ascii_lower(hostport.substr(1, close - 1));
  } else {
    host = base::text::ascii_lower(hostport.substr(0, hostport.find(':')));
  }
  if (!userinfo.empty()) return "URL s uživatelským jménem nebo heslem není povoleno.";
  // A web address names its server: "https:/etc/passwd" is a local file for some openers.
  if ((scheme == "https" || scheme == "http") && host.empty()) return "Neplatná adresa URL.";
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return std::nullopt;
    return "Nezabezpečené HTTP je povoleno pouze pro localhost.";
  }
  return "Povoleno je pouze https:// nebo lokální http://.";
}

desktop_agent::studio_api::RouteGroup system_api_routes(SystemOptions options) {
  if (!options.tracker)
    options.tracker = std::shared_ptr<PullTracker>(std::shared_ptr<void>(), &pull_tracker());
  if (!options.open) options.open = platform::open_with_default_app;
  if (!options.autostart) options.autostart = platform::make_autostart();
  if (!options.screen)
    options.screen = std::shared_ptr<WindowScreen>(std::shared_ptr<void>(), &window_screen());
  return [options = std::move(options)](StudioApp& app) {
    auto context = std::make_shared<Context>(Context{options, app.state});
    ContextPtr c = context;
    auto& http = *app.http;
    http.route("GET", "/api/system/dev-mode", [](ServerRequest&) { return get_dev_mode(); });
    http.route("GET", "/api/system/hw", [c](ServerRequest&) { return get_hw(c); });
    http.route("POST", "/api/system/pull",
               [c](ServerRequest& request) { return post_pull(c, request); },
               {.body = std::vector{Field::text("model").require().length(1, 100)}});
    http.route("GET", "/api/system/pull-progress",
               [c](ServerRequest&) { return get_pull_progress(c); });
    http.route("POST", "/api/system/pull-cancel",
               [c](ServerRequest&) { return post_pull_cancel(c); });
    http.route("GET", "/api/system/autostart", [c](ServerRequest&) { return get_autostart(c); });
    http.route("POST", "/api/system/autostart",
               [c](ServerRequest& request) { return post_autostart(c, request); },
               {.body = std::vector{Field::boolean("enabled").require()}});
    http.route("POST", "/api/system/open-folder",
               [c](ServerRequest& request) { return post_open_folder(c, request); },
               {.body = std::vector{Field::text("folder").require().length(1, 500)}});
    http.route("POST", "/api/system/open-browser",
               [c](ServerRequest& request) { return post_open_browser(c, request); },
               {.body = std::vector{Field::text("url").require().length(1, 1000)}});
    // Kept in memory only: a new start opens on the first screen.
    http.route("POST", "/api/system/window-screen",
               [screen = options.screen](ServerRequest& request) {
                 return post_window_screen(screen, request);
               },
               {.body = std::vector{Field::text("screen").require().length(0, 200)}});
    // Running downloads end with the server instead of keeping its event loop alive.
    auto pulls = context->pulls;
    http.on_shutdown([pulls] {
      auto running = pulls->active;
      for (const auto& pull : running) pull->signal.emit(asio::cancellation_type::terminal);
    });
  };
}

}  // namespace orlenza
