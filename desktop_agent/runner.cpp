/*
 * Runs the agent's repeating work cycle: download new documents from the web, have the vision
 * model read the pending ones, then wait until the next round. loop() drives run_cycle(), which
 * loads the settings and agents and passes them to _sync() and then _analyze(); a failed download
 * does not keep the analysis from running. Status fields, the event ring and the wait bookkeeping
 * share mutex_, and that lock is released before emit(), trigger() or a co_await. Control calls
 * set flags under the lock and then wake the loop's timer, while a separate atomic flag keeps two
 * cycles from overlapping.
 */
#include "desktop_agent/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/time.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/failures.hpp"
#include "desktop_agent/imaging.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/sync_service.hpp"

namespace desktop_agent {

namespace asio = boost::asio;
namespace json = boost::json;

// Lives in the coroutine frame of loop(); the runner holds just a pointer to it, set while the
// loop runs and null otherwise.
struct EngineRunner::WaitTimer {
  asio::steady_timer timer;
};

namespace {

// Fills in what the caller left empty, so the rest of the runner can call the factories and the
// settings source without checking them. The worker pool gets no default: run_cycle() and loop()
// test for it themselves.
EngineRunner::Options with_defaults(EngineRunner::Options o) {
  if (!o.settings)
    o.settings =
        std::make_shared<SettingsSource>(SettingsOptions{default_token_store(), o.workers});
  if (!o.agents_loader) o.agents_loader = [] { return load_agents(); };
  if (!o.sidecars) o.sidecars = std::make_shared<SidecarCache>();
  if (!o.web_factory)
    o.web_factory = [](const AppConfig& cfg) { return std::make_unique<WebClient>(cfg); };
  if (!o.ollama_factory)
    o.ollama_factory = [](const AppConfig& cfg) { return std::make_unique<OllamaClient>(cfg); };
  // With a limit of 0, emit() would drop each event right after adding it.
  if (o.max_events == 0) o.max_events = 1;
  return o;
}

// Releases the cycle lock however the cycle ends, cancellation included.
struct CycleLock {
  std::atomic<bool>& held;
  ~CycleLock() { held.store(false); }
};

}  // namespace

EngineRunner::EngineRunner() : EngineRunner(Options{}) {}

// copies_ is built from the sidecar cache that with_defaults() put into options_, so options_ has
// to stay declared before copies_ in the class.
EngineRunner::EngineRunner(Options options)
    : options_(with_defaults(std::move(options))), copies_(options_.sidecars) {}

EngineRunner::~EngineRunner() = default;

// Returns a factory, not a watch: loop() calls it with its own arrival callback. The name filter
// asks can_read about the extension, so files that the pass could not read are not meant to wake
// the loop.
EngineRunner::FolderWatchFactory EngineRunner::system_folder_watch() {
  return [](std::function<void()> arrived) {
    return platform::make_folder_watch(
        std::move(arrived), [](std::string_view name) { return can_read(extension_of(name)); });
  };
}

// Covers both moments a document can arrive. During a wait, trigger() cancels the timer; during a
// cycle trigger() does nothing, but arrived_ stays set and loop() makes the next wait zero.
void EngineRunner::documents_arrived() {
  {
    std::lock_guard lock(mutex_);
    arrived_ = true;
  }
  trigger();
}

// The id is taken and the record appended under one lock, so the ring stays in id order, which
// events_since() relies on. Members of extra are written last and would replace a standard field
// of the same name. Takes mutex_ itself, so callers must not hold it.
json::object EngineRunner::emit(const std::string& level, const std::string& kind,
                                const std::string& message, const json::object& extra) {
  json::object event;
  std::lock_guard lock(mutex_);
  event["id"] = next_id_++;
  event["ts"] = base::now_iso();
  event["level"] = level;
  event["kind"] = kind;
  event["message"] = message;
  for (const auto& member : extra) event[member.key()] = member.value();
  events_.push_back(event);
  while (events_.size() > options_.max_events) events_.pop_front();
  return event;
}

// Keeps a lasting condition from filling the ring with one record per cycle. Just the latest text
// is remembered: the same message is reported again once a different warning or a successful sync
// has come in between.
void EngineRunner::_warn_once(const std::string& kind, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (last_warning_ == message) return;
    last_warning_ = message;
  }
  emit("warn", kind, message);
}

// Returns the newest records after `since`, oldest first. With ids 5 to 9 in the ring, since 6 and
// limit 2, the search stops at 7, three records remain, one is skipped, and 8 and 9 are returned.
// A limit of 0 counts as 1.
std::vector<json::object> EngineRunner::events_since(std::int64_t since, std::size_t limit) const {
  limit = std::max<std::size_t>(limit, 1);
  std::lock_guard lock(mutex_);
  // The ring is in id order: find the first newer record, then keep the newest `limit`.
  auto first = std::find_if(events_.begin(), events_.end(),
                            [&](const json::object& e) { return e.at("id").as_int64() > since; });
  auto count = static_cast<std::size_t>(events_.end() - first);
  if (count > limit) first += static_cast<std::ptrdiff_t>(count - limit);
  return {first, events_.end()};
}

// Any failure to read the settings, the agents or a folder gives an empty object instead of
// partial counts, so an absent agent id means unknown, not zero.
json::object EngineRunner::pending_counts() const {
  try {
    auto cfg = options_.settings->read_file();
    auto agents = options_.agents_loader();
    json::object counts;
    for (const auto& agent : agents)
      counts[agent.id] =
          static_cast<std::int64_t>(counts_.count(agent_folder(cfg, &agent)).pending);
    return counts;
  } catch (...) {
    return {};
  }
}

// Reduces the inner state to four words. The pause flag comes first, so a cycle still finishing
// after pause() already shows as paused. "login_required" has no word of its own: it reads as
// "idle", or as "error" when an error text is kept.
std::string EngineRunner::public_state() const {
  std::lock_guard lock(mutex_);
  if (paused_) return "paused";
  if (state_ == "working") return "analyzing";
  if (state_ == "error" || (last_error_ && state_ != "idle")) return "error";
  return "idle";
}

// Does not interrupt a running cycle; loop() checks the flag before starting the next one.
void EngineRunner::pause() {
  {
    std::lock_guard lock(mutex_);
    paused_ = true;
    state_ = "paused";
  }
  emit("info", "control", "Zpracování pozastaveno.");
}

void EngineRunner::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    state_ = "idle";
  }
  emit("info", "control", "Zpracování pokračuje.");
  // Ends the current wait, so work starts at once instead of after the rest of the interval.
  trigger();
}

void EngineRunner::trigger() {
  std::lock_guard lock(mutex_);
  // Only a wait that has begun is woken: a wake during a cycle is dropped. The timer belongs to
  // the loop's executor, so the cancel runs there, and only if that same wait still goes on.
  if (!timer_ || !waiting_) return;
  // The handler runs later on the loop's executor and uses the runner, so the runner must still
  // exist then. The state is checked again because the wait may have ended in the meantime.
  asio::post(timer_->timer.get_executor(), [this, wait = wait_id_] {
    std::lock_guard inner(mutex_);
    if (timer_ && waiting_ && wait_id_ == wait) timer_->timer.cancel();
  });
}

// A running cycle is allowed to finish: loop() looks at the flag before each cycle and again
// before each wait.
void EngineRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  trigger();
}

bool EngineRunner::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool EngineRunner::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Id and end time are read under one lock, so they belong to the same wait. Empty while a cycle
// runs or the loop is not running.
std::optional<EngineRunner::Wait> EngineRunner::current_wait() const {
  std::lock_guard lock(mutex_);
  if (!waiting_) return std::nullopt;
  return Wait{wait_id_, wait_ends_};
}

std::string EngineRunner::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
std::optional<std::string> EngineRunner::last_sync() const {
  std::lock_guard lock(mutex_);
  return last_sync_;
}
std::optional<std::string> EngineRunner::last_analyze() const {
  std::lock_guard lock(mutex_);
  return last_analyze_;
}
std::optional<std::string> EngineRunner::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}
std::optional<bool> EngineRunner::ollama_ok() const {
  std::lock_guard lock(mutex_);
  return ollama_ok_;
}
std::optional<std::string> EngineRunner::model_used() const {
  std::lock_guard lock(mutex_);
  return model_used_;
}

std::optional<EngineRunner::Progress> EngineRunner::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}
EngineRunner::Health EngineRunner::health() const {
  std::lock_guard lock(mutex_);
  return health_;
}

void EngineRunner::set_state(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void EngineRunner::set_last_error(std::string message) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(message);
}

// An empty result means that nothing was synced: not logged in, login expired, or web unreachable.
// These are recorded here and not thrown, so run_cycle() goes on to the analysis; other exceptions
// pass through to it.
asio::awaitable<std::optional<json::object>> EngineRunner::_sync(
    AppConfig& settings, const std::vector<AgentDefinition>& agents) {
  if (settings.session_token.empty()) {
    {
      // Not being logged in is a choice the status shows on its own, not a failure.
      std::lock_guard lock(mutex_);
      health_.sync.reset();
    }
    _warn_once("login", "Nejste přihlášen k webu Zentadok. Přihlaste se v nastavení.");
    co_return std::nullopt;
  }
  auto web = options_.web_factory(settings);
  std::optional<DownloadSummary> summary;
  std::optional<std::string> expired, unavailable;
  try {
    summary = co_await sync_inbox(settings, agents, *web, options_.workers);
  } catch (const AuthExpired& e) {
    expired = e.what();
  } catch (const SyncError& e) {
    unavailable = e.what();
  }
  if (expired || unavailable) {
    std::lock_guard lock(mutex_);
    health_.sync = StepFailure{
        expired ? "login_expired" : "web_unreachable", expired ? *expired : *unavailable, {}, {}};
  }
  if (expired) {
    set_last_error(*expired);
    _warn_once("login", "Přihlášení vypršelo. Přihlaste se znovu.");
    co_return std::nullopt;
  }
  if (unavailable) {
    set_last_error(*unavailable);
    _warn_once("sync", fmt::format("Web teď není dostupný, zkusím to znovu ({}).", *unavailable));
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    last_sync_ = base::now_iso();
    // After a success the next outage is news again, even if its text equals the last warning.
    last_warning_.reset();
    health_.sync.reset();
  }
  if (summary->new_count != 0)
    emit("info", "sync", fmt::format("Staženo nových dokumentů: {}.", summary->new_count),
         {{"count", summary->new_count}});
  if (summary->failed != 0)
    emit("warn", "sync",
         fmt::format("Některé dokumenty se nepodařilo stáhnout: {}.", summary->failed));
  co_return summary->to_json();
}

// Runs one pass over all agent folders and turns its summary into events, which therefore appear
// after the whole pass, not document by document. An empty result means that the model server or
// its vision model was not available.
asio::awaitable<std::optional<json::object>> EngineRunner::_analyze(
    const AppConfig& settings, const std::vector<AgentDefinition>& agents) {
  // The watch exists once loop() has made it, so a cycle run without the loop skips this. The
  // folders are handed over in each cycle, since settings and agents may have changed, and before
  // the pass lists them, so that later arrivals can be noticed.
  if (watch_) {
    std::vector<std::filesystem::path> folders;
    for (const auto& agent : agents) folders.push_back(agent_folder(settings, &agent));
    auto watch = [watch = watch_.get(), folders = std::move(folders)] { watch->watch(folders); };
    auto watching = base::run_on(options_.workers, std::move(watch));
    co_await std::move(watching);
  }
  auto client = options_.ollama_factory(settings);
  PassContext context{options_.workers, {}};
  context.failures_file = failures_path();
  context.done_carry_file = done_carry_path();
  context.copies = &copies_;
  context.progress = [this](std::size_t done, std::size_t total, const std::string& file) {
    std::lock_guard lock(mutex_);
    progress_ = Progress{done, total, file};
  };
  // However the pass ends, cancellation included, no progress stays behind it.
  struct ClearProgress {
    EngineRunner& runner;
    ~ClearProgress() {
      std::lock_guard lock(runner.mutex_);
      runner.progress_.reset();
    }
  } clear_progress{*this};
  std::optional<json::object> result;
  std::optional<std::string> unavailable, failed;
  try {
    result = co_await process_all(settings, agents, *client, context);
  } catch (const OllamaUnavailable& e) {
    unavailable = e.what();
  } catch (const OllamaError& e) {
    failed = e.what();
  }
  if (unavailable || failed) {
    const std::string& message = unavailable ? *unavailable : *failed;
    {
      std::lock_guard lock(mutex_);
      // A missing model still means that the server answered, so the connection counts as good.
      ollama_ok_ = !unavailable;
      last_error_ = message;
      // Only a missing vision model ends the pass with a plain OllamaError.
      health_.analysis = StepFailure{unavailable ? "ollama_unreachable" : "model_missing", message,
                                     settings.ollama_url, settings.model};
    }
    _warn_once("ollama", message);
    co_return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    ollama_ok_ = true;
    health_.analysis.reset();
    model_used_ = std::string(result->at("model").as_string());
    last_analyze_ = base::now_iso();
  }
  for (const auto& item : result->at("agents").as_array()) {
    const auto& summary = item.as_object();
    const auto& agent = summary.at("agent");
    auto processed = summary.at("processed").as_int64();
    if (processed != 0)
      emit("info", "analyze",
           fmt::format("Agent {}: zpracováno {}.", std::string_view(agent.as_string()), processed),
           {{"agent", agent}, {"count", processed}});
    // Errors are optional in a folder summary and are reported even when no document was
    // processed.
    if (auto* errors = summary.if_contains("errors"))
      for (const auto& error : errors->as_array())
        emit("warn", "analyze",
             fmt::format("Zpracování selhalo: {}", std::string_view(error.as_string())),
             {{"agent", agent}});
    if (auto* copies = summary.if_contains("copies"))
      for (const auto& c : copies->as_array()) {
        const auto& copy = c.as_object();
        emit("info", "analyze",
             fmt::format("Doklad {} je kopie již přečteného dokladu {}, údaje jsou převzaté z něj.",
                         std::string_view(copy.at("file").as_string()),
                         std::string_view(copy.at("original").as_string())),
             {{"agent", agent}, {"file", copy.at("file")}, {"original", copy.at("original")}});
      }
    for (const auto& a : summary.at("alerts").as_array()) {
      const auto& alert = a.as_object();
      emit("alert", "alert", std::string(alert.at("message").as_string()),
           {{"agent", agent}, {"file", alert.at("file")}, {"severity", alert.at("level")}});
    }
  }
  co_return result;
}

// A caller that finds a cycle running gets {"skipped": true} at once and changes nothing.
// Otherwise "synced" and "analyzed" stay null for a step that gave no result; if the analysis
// throws, the sync result is still returned.
asio::awaitable<json::object> EngineRunner::run_cycle() {
  bool expected = false;
  if (!cycle_running_.compare_exchange_strong(expected, true))
    co_return json::object{{"skipped", true}};
  CycleLock lock{cycle_running_};
  set_state("working");
  json::object result{{"synced", nullptr}, {"analyzed", nullptr}};
  // Kept for after the handler, because co_await is not allowed inside a catch block and the
  // cancellation state must be awaited.
  std::exception_ptr error;
  bool logged_in = false;
  try {
    if (!options_.workers) throw std::logic_error("EngineRunner has no worker pool");
    auto loading_settings = options_.settings->load();
    AppConfig settings = co_await std::move(loading_settings);
    auto load_agents = options_.agents_loader;
    auto loading = base::run_on(options_.workers, std::move(load_agents));
    auto agents = co_await std::move(loading);
    logged_in = !settings.session_token.empty();
    if (auto synced = co_await _sync(settings, agents)) result["synced"] = std::move(*synced);
    if (auto analyzed = co_await _analyze(settings, agents))
      result["analyzed"] = std::move(*analyzed);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Cancellation is passed on to the caller and not recorded as a failed cycle.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none || base::is_cancellation(error))
      std::rethrow_exception(error);
    // A full disk is told as such, also in the status; other failures keep their type and text.
    const std::string message = base::disk_refusal_message(error).value_or(base::describe(error));
    set_last_error(message);
    {
      std::lock_guard guard(mutex_);
      health_.cycle = StepFailure{"cycle_failed", message, {}, {}};
    }
    emit("error", "engine", base::unexpected_error_message(error));
    set_state("error");
    co_return result;
  }
  {
    std::lock_guard guard(mutex_);
    // Decided here afresh because pause() may have come during the cycle. Failures that _sync() or
    // _analyze() handled do not make this an error state; they remain in health_.
    state_ = paused_ ? "paused" : logged_in ? "idle" : "login_required";
    health_.cycle.reset();
  }
  co_return result;
}

namespace {

// Clamps the configured seconds: 3 becomes 10, 60 stays 60, and an unreadable settings file gives
// 120. With a 64-bit nanosecond clock the upper bound is 9223372036 / 2 = 4611686018 seconds,
// about 146 years.
std::chrono::seconds interval_from(const SettingsSource& settings) {
  // The timer counts nanoseconds: a hand-edited interval of centuries would overflow them and
  // wake the loop at once, again and again. Half the clock's range is still far beyond any use.
  constexpr auto MAX_WAIT =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()) /
      2;
  try {
    return std::clamp(std::chrono::seconds(settings.read_file().poll_seconds),
                      std::chrono::seconds(10), MAX_WAIT);
  } catch (...) {
    return std::chrono::seconds(120);
  }
}

}  // namespace

// Reads the settings file on the calling thread, so the value may be newer than the one the
// current wait was started with.
std::chrono::seconds EngineRunner::wait_interval() const {
  return interval_from(*options_.settings);
}

// Repeats cycle, interval and wait until stop() or cancellation. While paused it skips the cycle
// but keeps waiting, so it can still be woken.
asio::awaitable<void> EngineRunner::loop() {
  if (!options_.workers) throw std::logic_error("EngineRunner has no worker pool");
  WaitTimer wait_timer{asio::steady_timer(co_await asio::this_coro::executor)};
  auto& timer = wait_timer.timer;
  {
    std::lock_guard lock(mutex_);
    timer_ = &wait_timer;
  }
  // Declared after the timer and so destroyed before it: timer_ is null before the timer it points
  // to goes away, however the coroutine ends.
  struct Unregister {
    EngineRunner& runner;
    ~Unregister() {
      std::lock_guard lock(runner.mutex_);
      runner.timer_ = nullptr;
    }
  } unregister{*this};
  // Made here, not in the constructor: a runner that never loops starts no thread.
  if (options_.folder_watch && !watch_)
    watch_ = options_.folder_watch([this] { documents_arrived(); });

  // Before the first interval is known, and kept while the settings file does not come.
  std::chrono::seconds interval{120};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      // Cleared before the cycle lists the folders: earlier arrivals are found by that listing,
      // later ones set the flag again.
      arrived_ = false;
    }
    if (!paused()) co_await run_cycle();
    // Only the file: the interval is no secret, so a hung credential store never touches it.
    // A read that hangs outlives the bounded wait, and may outlive the runner: the work holds
    // the settings source, never the runner.
    auto compute = [settings = options_.settings] { return interval_from(*settings); };
    try {
      auto computing =
          base::run_on_within(options_.workers, std::move(compute), options_.settings->wait());
      interval = co_await std::move(computing);
    } catch (const std::exception& e) {
      // Other failures, such as a read that takes too long, keep the previous interval.
      if (base::is_cancellation(e)) throw;
    }
    // A separate copy, so that a wait shortened to zero does not become the interval of later
    // rounds.
    std::chrono::seconds wait = interval;
    {
      std::lock_guard lock(mutex_);
      // A stop that came during the cycle is not dropped like the other wake-ups.
      if (stop_) break;
      waiting_ = true;
      // Tells waits apart: a wake-up posted for wait 7 that runs after wait 8 has begun finds
      // another id and leaves the timer alone.
      ++wait_id_;
      // Documents that arrived during the cycle, perhaps after their folder was listed: no
      // wait. From here on an arrival cancels the timer.
      if (arrived_ && !paused_) wait = std::chrono::seconds(0);
      timer.expires_after(wait);
      wait_ends_ = timer.expiry();
    }
    // as_tuple delivers a cancelled timer as a value, not an exception, so a wake-up continues
    // like a normal expiry. The check below tells it from cancellation of the coroutine itself,
    // which ends the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

}  // namespace desktop_agent
