/*
 * Sends status reports to the web service from a background thread and remembers how they ended.
 * The constructor fills a Core with the engine runner, the settings loader and the device id;
 * start() adds a Run holding the state of one thread. That thread reports at once, then waits for
 * the interval or a stop, and each report reads the settings afresh and runs on an event loop of
 * its own. stop() raises a flag, cancels the exchange in flight and waits a limited time, so the
 * thread shares ownership of Core and Run. The outcome is kept under a separate mutex for the
 * accessors.
 */
#include "orlenza/heartbeat.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "orlenza/device.hpp"
#include "platform/threads.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace json = boost::json;
using desktop_agent::AppConfig;

namespace {

// Thread names are limited to 15 characters.
constexpr const char* THREAD_NAME = "orlenza-heartbe";

// Adds the whole-number members and counts anything else as 0: 2, "x" and 3 give 5. A positive
// member that would overflow the sum ends it at the largest value instead of wrapping round.
std::int64_t pending_sum(const json::object& counts) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  for (const auto& member : counts) {
    const json::value& v = member.value();
    std::int64_t n = v.is_int64() ? v.get_int64()
                     : v.is_uint64()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get_uint64(), MAX))
                         : 0;
    if (n > 0 && sum > MAX - n) return MAX;
    sum += n;
  }
  return sum;
}

// The report carries the session token, so a scheme other than https is accepted only for a local
// address. Text without a colon has an empty scheme and depends on the local test alone.
bool https_or_local(const std::string& url) {
  auto colon = url.find(':');
  std::string_view scheme =
      colon == std::string::npos ? "" : std::string_view(url).substr(0, colon);
  return base::text::ascii_iequals(scheme, "https") || desktop_agent::is_local_url(url);
}

// Ends the exchange once the status is known: the answer's body is never read.
struct HeadSeen {};

// Throwing from on_head is how the exchange is cut off: the status is stored first, the HeadSeen
// is swallowed here and the status returned. Other exceptions leave the coroutine and reach the
// completion handler in send_once.
asio::awaitable<int> post_report(net::Request request) {
  int status = 0;
  net::ResponseSink sink;
  sink.on_head = [&status](const net::Response& head) {
    status = head.status;
    throw HeadSeen{};
  };
  try {
    net::HttpClient client;
    auto exchange = client.stream(std::move(request), std::move(sink));
    co_await std::move(exchange);
  } catch (const HeadSeen&) {
  }
  co_return status;
}

}  // namespace

// State of one start-to-stop span. Each start() makes a new one, so a detached older thread keeps
// its own raised stop flag and cannot be revived. The mutex guards the flags and the two pointers;
// `thread` is touched only by start() and stop(), under the control mutex.
struct HeartbeatService::Run {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::condition_variable ended_signal;
  // Set by the thread as it finishes. Waiting for this flag can be limited in time, which join()
  // cannot.
  bool ended = false;
  // The event loop of the report in flight, so that stop() can cancel it.
  asio::io_context* loop = nullptr;
  // Points, like `loop`, to a local of send_once; both are set and cleared together under the
  // mutex.
  asio::cancellation_signal* cancel = nullptr;
  std::thread thread;
};

// Everything the loop thread uses, shared with it: a thread left to end on its own after
// stop() still has all of it.
struct HeartbeatService::Core {
  // May be null; the payload then keeps its defaults for state, pending count and Ollama.
  std::shared_ptr<desktop_agent::EngineRunner> runner;
  std::chrono::nanoseconds interval{0};
  // Called twice for each report that is sent, once for the address and token and once for the
  // payload. It may throw.
  ConfigLoader load_settings;
  std::string device_id;

  // start() and stop() may come from the main thread and the tray thread at once.
  std::mutex control_mutex;
  mutable std::mutex status_mutex;
  // Code of the last report that got an answer; an attempt without one leaves it as it was.
  std::optional<int> last_status_code;
  std::optional<std::string> last_error;
  // Raised by a 401 and lowered only by a 200; other answers and failed connections do not change
  // it.
  bool session_expired = false;

  // Takes the status mutex itself, so it must not be called with that mutex held.
  void set_error(std::string text) {
    std::lock_guard lock(status_mutex);
    last_error = std::move(text);
  }

  json::object build_payload() const {
    HeartbeatSettings report = load_heartbeat_settings();
    AppConfig cfg = load_settings();
    std::string state = "idle";
    bool ollama_running = true;
    std::int64_t pending = 0;
    std::string model;
    if (runner) {
      // A fact that cannot be read leaves the defaults for it and the ones after it.
      try {
        state = runner->public_state();
        pending = pending_sum(runner->pending_counts());
        // No value means the engine does not know yet, and the assumption that Ollama runs stays.
        if (auto ok = runner->ollama_ok()) ollama_running = *ok;
        if (auto used = runner->model_used()) model = base::text::trim(*used);
      } catch (const std::exception&) {
      }
    }
    // The model the engine really used comes first; the configured one fills in when that is
    // unknown or blank.
    if (model.empty()) model = base::text::trim(cfg.model);
    json::object body;
    body["device_id"] = device_id;
    body["device_name"] = base::text::cut(report.device_name, MAX_DEVICE_NAME);
    body["app_version"] = APP_VERSION;
    body["state"] = state;
    body["ollama_running"] = ollama_running;
    body["source_mode"] = desktop_agent::is_local_url(cfg.ollama_url) ? "local" : "network";
    body["model"] = model.empty() ? json::value(nullptr)
                                  : json::value(base::text::cut(model, MAX_REPORTED_MODEL));
    // A negative sum is reported as 0, one above the limit as the limit.
    body["pending"] = std::clamp<std::int64_t>(pending, 0, MAX_REPORTED_PENDING);
    return body;
  }

  // `run` is the loop's, whose stop cancels the exchange; none for a call from outside.
  std::optional<int> send_once(Run* run) {
    // Read for every report, so switching reports off works from the next one on without a
    // restart. Neither this nor a missing token counts as an error.
    if (!load_heartbeat_settings().heartbeat_enabled) return std::nullopt;
    AppConfig cfg = load_settings();
    if (cfg.session_token.empty()) return std::nullopt;
    std::string base = cfg.server_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!https_or_local(base)) {
      set_error("Server URL musí používat HTTPS.");
      return std::nullopt;
    }

    net::Request request;
    request.method = std::string(desktop_agent::WEB_HEARTBEAT.method);
    request.url = base + std::string(desktop_agent::WEB_HEARTBEAT.path);
    request.headers = {{"Authorization", "Bearer " + cfg.session_token},
                       {"User-Agent", std::string(HEARTBEAT_USER_AGENT)},
                       {"Content-Type", "application/json"}};
    request.body = base::json_io::write(build_payload());
    request.timeouts = net::Timeouts::all(HEARTBEAT_TIMEOUT);

    // A loop of its own makes the call synchronous: run() below works on the calling thread until
    // the exchange is over.
    asio::io_context loop;
    asio::cancellation_signal cancel;
    std::optional<int> status;
    std::exception_ptr failure;
    // This only queues the coroutine; nothing is sent before loop.run(). The handler may capture
    // locals by reference because it runs inside that call.
    asio::co_spawn(loop, post_report(std::move(request)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, int s) {
                     failure = e;
                     if (!e) status = s;
                   }));
    if (run) {
      // Checking the flag and publishing the pointers under one lock leaves no gap: a stop() is
      // either seen here, and nothing is sent, or it finds the loop to cancel.
      std::lock_guard lock(run->mutex);
      if (run->stop) return std::nullopt;
      run->loop = &loop;
      run->cancel = &cancel;
    }
    loop.run();
    if (run) {
      // The pointers must be cleared before `loop` and `cancel` go out of scope, or stop() would
      // post to a destroyed loop.
      std::lock_guard lock(run->mutex);
      run->loop = nullptr;
      run->cancel = nullptr;
    }

    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const net::TransportError& e) {
        set_error("Nelze kontaktovat server: " + e.kind());
      } catch (const boost::system::system_error& e) {
        // Cut short by stop(): not a problem of the service.
        if (e.code() != asio::error::operation_aborted)
          set_error("Nelze kontaktovat server: " + base::type_name_of(e));
      } catch (const std::exception& e) {
        set_error("Nelze kontaktovat server: " + base::type_name_of(e));
      }
      return std::nullopt;
    }

    // One lock for all three fields, so that code, text and expiry flag change together.
    std::lock_guard lock(status_mutex);
    last_status_code = *status;
    switch (*status) {
      case 200:
        last_error.reset();
        session_expired = false;
        break;
      case 401:
        // The user stays logged in and reports go on with the same token.
        session_expired = true;
        last_error = "Přihlašovací relace vypršela (401).";
        break;
      case 429:
        last_error = "Překročen limit hlášení (429).";
        break;
      case 409:
        last_error = "Dosažen limit počtu zařízení na účtu (409).";
        break;
      default:
        last_error = "Chyba serveru (" + std::to_string(*status) + ").";
    }
    // Any answered report returns its code, a refusal too; no value means that nothing was sent or
    // no answer came.
    return status;
  }

  static void loop(std::shared_ptr<Core> core, std::shared_ptr<Run> run) {
    platform::set_thread_name(THREAD_NAME);
    std::unique_lock lock(run->mutex);
    while (!run->stop) {
      // send_once locks this mutex itself, and stop() needs it to cancel the exchange; holding it
      // here would block both.
      lock.unlock();
      try {
        core->send_once(run.get());
      } catch (const std::exception&) {
        // Settings that cannot be loaded now may be fixed by the next report; no debug output
        // is switched on, so nothing is printed.
      }
      lock.lock();
      // The predicate is tested before waiting, so a stop raised during the report ends the loop
      // without sitting out the interval.
      run->wake.wait_for(lock, core->interval, [&] { return run->stop; });
    }
    run->ended = true;
    run->ended_signal.notify_all();
  }
};

HeartbeatService::HeartbeatService(std::shared_ptr<desktop_agent::EngineRunner> runner,
                                   std::chrono::duration<double> interval,
                                   ConfigLoader config_loader)
    : core_(std::make_shared<Core>()) {
  // The engine's settings source: a hung credential store is waited for as long as there, and
  // known to the engine and the window at once.
  if (!config_loader && runner)
    config_loader = [settings = runner->settings()] { return net::run_blocking(settings->load()); };
  // Reached with neither a loader nor a runner given: the settings are then loaded directly.
  if (!config_loader) config_loader = [] { return desktop_agent::load_config(); };
  core_->runner = std::move(runner);
  // A negative interval becomes zero, which means reports follow each other without a pause.
  core_->interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(interval, std::chrono::duration<double>::zero()));
  core_->load_settings = std::move(config_loader);
  // Fetched once and kept, so even an id that could not be stored stays the same for this object's
  // lifetime.
  core_->device_id = get_or_create_device_id();
}

// A std::thread destroyed while still joinable would end the program, so the thread has to be
// joined or detached first.
HeartbeatService::~HeartbeatService() { stop(); }

const std::string& HeartbeatService::device_id() const { return core_->device_id; }

json::object HeartbeatService::build_payload() const { return core_->build_payload(); }

// Blocks the caller for the whole exchange. Without a Run the exchange is not registered, so
// stop() cannot cut it short.
std::optional<int> HeartbeatService::send_once() { return core_->send_once(nullptr); }

void HeartbeatService::start() {
  std::lock_guard control(core_->control_mutex);
  // A second start() while a run exists does nothing.
  if (run_) return;
  run_ = std::make_shared<Run>();
  run_->thread = std::thread(&Core::loop, core_, run_);
}

void HeartbeatService::stop() {
  std::lock_guard control(core_->control_mutex);
  // Taking the run out makes a repeated stop() return at once and lets a later start() begin anew.
  std::shared_ptr<Run> run = std::move(run_);
  if (!run) return;
  std::unique_lock lock(run->mutex);
  run->stop = true;
  // The signal is not thread-safe, so it is emitted on the thread that runs the loop. The held
  // mutex keeps the loop alive until the post is done.
  if (run->loop)
    asio::post(*run->loop,
               [cancel = run->cancel] { cancel->emit(asio::cancellation_type::terminal); });
  run->wake.notify_all();
  // Waiting releases the mutex, which the thread needs to clear its pointers and set `ended`.
  bool ended = run->ended_signal.wait_for(lock, HEARTBEAT_STOP_WAIT, [&] { return run->ended; });
  lock.unlock();
  if (ended)
    run->thread.join();
  else
    run->thread.detach();
}

// The accessors return copies and lock separately, so values read one after another may stem from
// different reports.
std::optional<int> HeartbeatService::last_status_code() const {
  std::lock_guard lock(core_->status_mutex);
  return core_->last_status_code;
}

std::optional<std::string> HeartbeatService::last_error() const {
  std::lock_guard lock(core_->status_mutex);
  return core_->last_error;
}

bool HeartbeatService::session_expired() const {
  std::lock_guard lock(core_->status_mutex);
  return core_->session_expired;
}

}  // namespace orlenza
