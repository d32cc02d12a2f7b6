// The local API started for real on loopback, as tests and benchmarks need it: a fresh agent
// home, the settings' secrets in an in-memory credential store, one worker pool for the
// process, and a runner on those settings.
#pragma once

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_agent/runner.hpp"
#include "desktop_agent/secrets_store.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "net/http_client.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

struct LocalApi {
  TempAgentHome home;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  desktop_agent::TokenStore tokens;
  // Declared before the runner and the handle, which use it: it goes last.
  boost::asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
  std::shared_ptr<desktop_agent::EngineRunner> runner;
  std::optional<desktop_agent::studio_api::StudioHandle> handle;

  explicit LocalApi(std::string service = "local-api-test");
  // On another credential store (the real one of a keyring test).
  explicit LocalApi(desktop_agent::TokenStore other);
  ~LocalApi();

  // Settings from `tokens`, each credential-store call waited for `credential_wait`, blocking
  // work on `pool`.
  desktop_agent::EngineRunner::Options runner_options(
      std::chrono::milliseconds credential_wait = desktop_agent::CREDENTIAL_WAIT);
  // Starts the server with a runner made of `engine` (default: runner_options() with the
  // `credential_wait` of `options`); `options` gets that runner.
  void start(desktop_agent::studio_api::StartOptions options = {},
             std::optional<desktop_agent::EngineRunner::Options> engine = std::nullopt);

  desktop_agent::AppConfig saved() const;
  // One request as the window sends it (see studio_call).
  net::Response call(std::string method, std::string target, std::string body = {},
                     net::Headers headers = {}, bool with_token = true) const;
};

}  // namespace test_support
