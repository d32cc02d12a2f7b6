// The one way to the settings record: "config.json" read on the worker pool, its empty secrets
// from the credential store, each credential-store call waited for a bounded time. Made once
// by whoever starts the work (the local server's start, the command line) and shared by the
// engine, the account service, the chat and the endpoints, so that a hung credential store is
// known to all of them at once.
//
// Threading: the awaitables may run on any event loop (the local server's, or a private one
// through net::run_blocking); every blocking step runs on the pool. Work that outlives its
// wait holds what it uses itself, never the source, so the source may go while it hangs.
// read_file() blocks and may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "desktop_agent/config.hpp"
#include "desktop_agent/secrets_store.hpp"

namespace desktop_agent {

namespace detail {
struct CredentialGate;
struct KnownCredentials;
}  // namespace detail

struct SettingsOptions {
  // The credential store behind the settings.
  TokenStore tokens;
  // The process's worker pool.
  boost::asio::any_io_executor workers;
  // How long one credential-store call, or the engine's read of its interval, is waited for.
  std::chrono::milliseconds wait = CREDENTIAL_WAIT;
  // Reads "config.json" as it stands (blocking). Default: read_config_file; tests keep the
  // record in memory.
  std::function<AppConfig()> read_file = {};
};

// `cfg.validate()` for a record the user asked for or must mend: a broken rule is a
// ValidationError of kind invalid, not a fault.
void validate_for_user(const AppConfig& cfg);

class SettingsSource {
 public:
  // How long the status waits for the credential store before it shows what it last said.
  static constexpr std::chrono::milliseconds STATUS_CREDENTIAL_WAIT{100};

  explicit SettingsSource(SettingsOptions options);
  ~SettingsSource();
  SettingsSource(const SettingsSource&) = delete;
  SettingsSource& operator=(const SettingsSource&) = delete;

  const TokenStore& tokens() const { return options_.tokens; }
  const boost::asio::any_io_executor& workers() const { return options_.workers; }
  std::chrono::milliseconds wait() const { return options_.wait; }

  // Afresh: the file, then empty secrets from the credential store. While one credential-store
  // call hangs beyond its wait, every further one fails at once with CredentialStoreTimeout
  // instead of tying up another pool thread.
  boost::asio::awaitable<AppConfig> load();
  // The same for work that uses them as they are (a model download): a record that breaks a
  // rule is ValidationError of kind invalid, for the user to mend.
  boost::asio::awaitable<AppConfig> load_valid();
  // save_config on the pool; CredentialStoreTimeout (nothing written) when the credential
  // store hangs.
  boost::asio::awaitable<void> save(AppConfig cfg);
  // For the status, which the window polls: the file afresh and the secrets from the
  // credential store when it answers within STATUS_CREDENTIAL_WAIT, else as it last answered
  // (empty when it never did). Never fails for the credential store.
  boost::asio::awaitable<AppConfig> for_status();
  // The same for a record the caller has just read with read_file on the pool.
  boost::asio::awaitable<AppConfig> for_status(AppConfig from_file);
  // The file alone, blocking, without the secrets: for work that needs none (folders, the
  // engine's interval) and already runs off the event loop.
  AppConfig read_file() const;
  // Whether the credential store was reachable at its last call (false before any).
  bool token_store_available() const;

 private:
  SettingsOptions options_;
  // Shared with pool work that may outlive a request or the source itself.
  std::shared_ptr<detail::CredentialGate> gate_;
  std::shared_ptr<detail::KnownCredentials> known_;
};

}  // namespace desktop_agent
