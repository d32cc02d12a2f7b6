// The status heartbeat: once a minute, on its own thread, a small report of this PC to the web
// service (engine state, model server, model, number of waiting documents; never a document,
// name, path or value). The launcher makes one for the local server's engine, starts it once the
// server is up and stops it first on the way out.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_agent/config.hpp"
#include "desktop_agent/runner.hpp"
#include "zentadok_version.hpp"

namespace orlenza {

inline constexpr std::chrono::duration<double> HEARTBEAT_INTERVAL_SECONDS{60.0};
inline constexpr std::chrono::seconds HEARTBEAT_TIMEOUT{15};
inline constexpr std::chrono::seconds HEARTBEAT_STOP_WAIT{2};
inline const std::string HEARTBEAT_USER_AGENT =
    "Zentadok-Studio/" + std::string(base::PROGRAM_VERSION);
// Caps of the report's members.
inline constexpr std::size_t MAX_REPORTED_MODEL = 100;
inline constexpr std::int64_t MAX_REPORTED_PENDING = 100000;

class HeartbeatService {
 public:
  using ConfigLoader = std::function<desktop_agent::AppConfig()>;

  // Reads or creates the device id at once. Without `config_loader` the settings come from the
  // runner's settings source, or from load_config when there is no runner.
  explicit HeartbeatService(std::shared_ptr<desktop_agent::EngineRunner> runner = nullptr,
                            std::chrono::duration<double> interval = HEARTBEAT_INTERVAL_SECONDS,
                            ConfigLoader config_loader = {});
  // Stops the loop (see stop()).
  ~HeartbeatService();
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  const std::string& device_id() const;

  // The report as it would go out now: the settings and the engine's public facts read afresh.
  boost::json::object build_payload() const;

  // One report, when reporting is on and a login token is stored: the answer's status, or
  // nothing when nothing was sent or no answer came. Fails only when the settings cannot be
  // loaded.
  std::optional<int> send_once();

  // Starts the loop thread ("orlenza-heartbeat") unless it runs: a report at once, then one
  // every `interval` after the previous one ended.
  void start();
  // Ends the loop: the wait between reports and a report in flight are cut short; waits for
  // the thread at most HEARTBEAT_STOP_WAIT, after which it ends on its own. Harmless when
  // repeated or before start().
  void stop();

  // The service's status for inspection, safe from any thread. `last_error` holds only fixed
  // texts, a status number or a failure's type name, never the token.
  std::optional<int> last_status_code() const;
  std::optional<std::string> last_error() const;
  bool session_expired() const;

 private:
  struct Core;
  struct Run;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Run> run_;
};

}  // namespace orlenza
