// The background engine: one cycle downloads new inbox documents and analyses every pending
// document, then the loop waits for the poll interval or a wake-up. Every step becomes an event
// in a bounded ring that the window reads. Used from the event loop (the loop itself and every
// API handler), the tray, the tray watcher and the heartbeat, so every field sits behind one
// mutex and the wake signal may be set from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/ollama_client.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/settings_source.hpp"
#include "desktop_agent/sidecar_cache.hpp"
#include "desktop_agent/web_client.hpp"
#include "platform/folder_watch.hpp"

namespace desktop_agent {

class EngineRunner {
 public:
  using AgentsLoader = std::function<std::vector<AgentDefinition>()>;
  using WebFactory = std::function<std::unique_ptr<WebClient>(const AppConfig&)>;
  using OllamaFactory = std::function<std::unique_ptr<OllamaClient>(const AppConfig&)>;
  // A watch that calls `arrived` (from any thread) when documents have settled in its folders.
  using FolderWatchFactory =
      std::function<std::unique_ptr<platform::FolderWatch>(std::function<void()> arrived)>;

  struct Options {
    // The settings, shared with the account service and the endpoints. Default: a source on
    // the platform's credential store and `workers`.
    std::shared_ptr<SettingsSource> settings;
    AgentsLoader agents_loader;  // default: load_agents
    // The sidecars as last read, shared by every reader of the archive (the chat, the document
    // view, the deadlines and their reminders). Default: a cache of its own.
    std::shared_ptr<SidecarCache> sidecars;
    WebFactory web_factory;        // default: a WebClient on the real network
    OllamaFactory ollama_factory;  // default: an OllamaClient on the real network
    std::size_t max_events = 500;
    // The process's worker pool, given by the runner's creator: every blocking step of a cycle
    // runs there (the settings and agents files, folder scans, preparation, sidecar and state
    // writes). A runner without one only lends its collaborators; its cycles fail.
    boost::asio::any_io_executor workers;
    // Watches the agent folders while the loop runs, so that a new document ends the wait at
    // once (when it waits for analysis); none: only the poll interval and wake-ups end it.
    FolderWatchFactory folder_watch;
  };

  // The watch of the real program: inotify (Linux) on the documents the pass can read.
  static FolderWatchFactory system_folder_watch();

  // No side effects: no thread, no task, no file access.
  EngineRunner();
  explicit EngineRunner(Options options);
  ~EngineRunner();
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  const std::shared_ptr<SettingsSource>& settings() const { return options_.settings; }
  const AgentsLoader& agents_loader() const { return options_.agents_loader; }
  const std::shared_ptr<SidecarCache>& sidecars() const { return options_.sidecars; }
  const WebFactory& web_factory() const { return options_.web_factory; }
  const OllamaFactory& ollama_factory() const { return options_.ollama_factory; }
  const boost::asio::any_io_executor& workers() const { return options_.workers; }

  // Appends an event record {id, ts, level, kind, message, extra…} and returns it.
  boost::json::object emit(const std::string& level, const std::string& kind,
                           const std::string& message, const boost::json::object& extra = {});
  // Emits a "warn" event unless its message equals the last warning.
  void _warn_once(const std::string& kind, const std::string& message);
  // Records with id > since, oldest first, at most the newest `limit` (at least 1).
  std::vector<boost::json::object> events_since(std::int64_t since = 0,
                                                std::size_t limit = 200) const;

  // Agent id → pending documents, in agents-file order; any failure gives an empty object.
  boost::json::object pending_counts() const;
  // "paused", "analyzing", "error" or "idle".
  std::string public_state() const;

  void pause();
  void resume();
  void trigger();
  void stop();
  bool paused() const;
  // Whether the loop is in its wait between cycles, where a wake-up takes effect; a wake-up at
  // any other moment is dropped.
  bool waiting() const;
  // The loop's wait in progress: its number (the first wait is 1) and when it ends by itself.
  // Lets a watcher tell a loop that went round without a cycle from one that did nothing, and
  // see how long it will rest. Nothing while the loop is not waiting.
  struct Wait {
    std::uint64_t number = 0;
    std::chrono::steady_clock::time_point ends;
  };
  std::optional<Wait> current_wait() const;

  std::string state() const;
  std::optional<std::string> last_sync() const;
  std::optional<std::string> last_analyze() const;
  std::optional<std::string> last_error() const;
  std::optional<bool> ollama_ok() const;
  std::optional<std::string> model_used() const;

  // Where the pass that runs now stands: documents finished, documents in the pass, the one it
  // reads now. Absent between passes and before the first document of a pass.
  struct Progress {
    std::size_t done = 0;
    std::size_t total = 0;
    std::string file;
  };
  std::optional<Progress> progress() const;

  // A step of the last cycle that failed, kept until that step succeeds again. Kinds: cycle
  // "cycle_failed"; sync "login_expired", "web_unreachable"; analysis "ollama_unreachable",
  // "model_missing". `ollama_url` and `model` are the model server and the chosen model (empty:
  // the automatic choice) the analysis used.
  struct StepFailure {
    std::string kind;
    std::string message;
    std::string ollama_url;
    std::string model;
  };
  struct Health {
    std::optional<StepFailure> cycle, sync, analysis;
  };
  Health health() const;

  // One cycle: {"synced": summary or null, "analyzed": pass result or null}, or
  // {"skipped": true} while another cycle runs. Errors become events and `last_error`;
  // cancellation passes through without an event.
  boost::asio::awaitable<boost::json::object> run_cycle();
  // Cycles until stopped or cancelled. Runs on the server's event loop.
  boost::asio::awaitable<void> loop();

  // The wait after a cycle: max(10, poll_seconds) seconds (capped far beyond any real use so
  // the timer cannot overflow), 120 when the settings file cannot be read. Blocking: the loop
  // calls it on the worker pool, waits for it at most the settings' wait, and keeps the
  // interval it had when the file does not come in time.
  std::chrono::seconds wait_interval() const;

 private:
  boost::asio::awaitable<std::optional<boost::json::object>> _sync(
      AppConfig& settings, const std::vector<AgentDefinition>& agents);
  boost::asio::awaitable<std::optional<boost::json::object>> _analyze(
      const AppConfig& settings, const std::vector<AgentDefinition>& agents);
  void set_state(std::string state);
  void set_last_error(std::string message);
  void documents_arrived();

  Options options_;

  mutable std::mutex mutex_;
  std::deque<boost::json::object> events_;
  std::int64_t next_id_ = 1;
  std::string state_ = "idle";
  std::optional<std::string> last_sync_, last_analyze_, last_error_, last_warning_, model_used_;
  std::optional<bool> ollama_ok_;
  std::optional<Progress> progress_;
  Health health_;
  bool paused_ = false;
  bool stop_ = false;
  // The wake signal: the loop's wait timer, cancelled on the loop's own executor, and which
  // wait is going on (a wake-up meant for an earlier one is dropped).
  struct WaitTimer;
  WaitTimer* timer_ = nullptr;
  bool waiting_ = false;
  std::uint64_t wait_id_ = 0;
  std::chrono::steady_clock::time_point wait_ends_;

  std::atomic<bool> cycle_running_{false};
  // Set by the folder watch, cleared when a cycle starts: documents arrived during a cycle
  // after their folder was listed still end the next wait.
  bool arrived_ = false;
  std::unique_ptr<platform::FolderWatch> watch_;
  // The heartbeat asks for the pending counts again and again; folders rarely change between.
  mutable DocumentCountCache counts_;
  // The documents read so far by their bytes, so that copies are not read again; from the
  // sidecars as every reader of the archive shares them.
  CopyIndex copies_;
};

}  // namespace desktop_agent
