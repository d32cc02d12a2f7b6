// The rules of the account and the settings, in one place for every front that changes them:
// the local API's handlers, the command line (`orlenza login`, `connect-ollama`), the tray and
// pairing. No HTTP here: a refusal is an error (base::ValidationError for a broken rule,
// AuthExpired / SyncError from the web service, CredentialStoreTimeout for a hung credential
// store), and each front words it its own way.
//
// Threading: every operation is an awaitable, run on one event loop per service (the local
// server's, or a private one through net::run_blocking for a synchronous caller such as the
// command line or the tray). The network steps are asynchronous and every blocking step (the
// settings through the shared SettingsSource, creating folders) runs on the process's worker
// pool, so the loop never waits on a disk or a daemon; awaitables rather than synchronous
// functions because log-in and detection are network exchanges of the asynchronous clients.
// The detection cache belongs to that one loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_agent/config.hpp"
#include "desktop_agent/ollama_client.hpp"
#include "desktop_agent/settings_source.hpp"
#include "desktop_agent/web_client.hpp"

namespace desktop_agent {

class EngineRunner;

// The address rule of a shared model server, checked before anything else is asked for: the
// trimmed `url` must lie in the home network, else ValidationError "Adresa musí být v domácí
// síti (…).". connect_ollama applies it too.
void check_shared_ollama_address(std::string_view url);

// A settings update as the user asked for it: an absent member leaves its setting unchanged.
// Texts are trimmed by the service.
struct SettingsChanges {
  std::optional<std::string> base_folder;
  std::optional<std::int64_t> poll_seconds;
  std::optional<std::string> model;
  std::optional<std::int64_t> max_download_mb;
  std::optional<bool> mark_archived_on_server;
  std::optional<std::string> server_url;
};

struct LoginOutcome {
  std::string username;             // as stored
  boost::json::value display_name;  // the user object's, null when it has none
};

struct ConnectOutcome {
  bool reachable = false;      // the detection's `running`
  boost::json::value message;  // the detection's `message`
};

struct AccountOptions {
  // The settings, shared with the engine; their worker pool runs every blocking step.
  std::shared_ptr<SettingsSource> settings;
  // The engine whose collaborators make the clients and which hears of a change (events,
  // wake-up). Without one (a command line with no engine): real clients, no events.
  std::shared_ptr<EngineRunner> runner = nullptr;
};

class AccountService {
 public:
  // How long GET /api/status reuses a model server detection.
  static constexpr std::chrono::seconds DETECTION_MAX_AGE{5};

  explicit AccountService(AccountOptions options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // The settings record: loading, saving, the status's view.
  SettingsSource& settings() const { return *options_.settings; }

  // ---- the rules

  // Trims the name, signs in at the web service, stores token, user id and user name, emits
  // "Přihlášen jako {username}." and wakes the engine. AuthExpired for a refused name or
  // password, SyncError for other web failures (the stored login then stays as it was); a
  // ValidationError of the settings' addresses passes unchanged.
  boost::asio::awaitable<LoginOutcome> login(std::string username, std::string password);
  // Clears token, user id and user name, saves, emits "Odhlášeno.". No request goes out and
  // the engine is not woken.
  boost::asio::awaitable<void> logout();
  // Applies the changes (texts trimmed), validates the record, checks and creates the base
  // folder ("~" expanded; ValidationError "Složka musí být zadána celou cestou." / "Do této
  // složky nelze zapisovat."), logs out when the web address changes, saves, empties the
  // detection cache and wakes the engine. Returns the saved record. Nothing is saved when a
  // check fails.
  boost::asio::awaitable<AppConfig> update_settings(SettingsChanges changes);
  // A model server in the home network: ValidationError "Adresa musí být v domácí síti (…)."
  // for any other address, or validate's message; saved even when the server does not answer.
  // Runs a forced detection and emits "Sdílená Ollama nastavena ({url}).".
  boost::asio::awaitable<ConnectOutcome> connect_ollama(std::string url, std::string token);
  // Back to DEFAULT_OLLAMA without a key; saved without validating, then a forced detection
  // and "Použije se Ollama na tomto počítači.".
  boost::asio::awaitable<void> use_local_ollama();
  // A login learned elsewhere (the device token of pairing): token and user id replace the
  // stored ones, the user name only when not empty. Emits "Propojeno přes párovací kód jako
  // {name}." ("uživatel" without a name) and wakes the engine. Returns the saved record.
  boost::asio::awaitable<AppConfig> store_paired_login(std::string device_token,
                                                       std::optional<std::int64_t> user_id,
                                                       std::string username);

  // The model server detection record {running, models, vision_model, message}: the cached
  // one while younger than DETECTION_MAX_AGE unless `force`, else a new one on `settings` (or
  // freshly loaded ones). Never fails but for cancellation: an error becomes a record with
  // running false and the error's text as message.
  boost::asio::awaitable<boost::json::object> detect_ollama(
      bool force, std::optional<AppConfig> settings = std::nullopt);
  void forget_detection() { detection_.reset(); }

 private:
  void emit(const std::string& kind, const std::string& message);
  void wake();

  AccountOptions options_;
  std::optional<boost::json::object> detection_;
  std::chrono::steady_clock::time_point detection_made_;
};

}  // namespace desktop_agent
