/*
 * Builds the runner from the given options or from runner_options(), then hands it to the server,
 * whose handle carries the later requests. call() dereferences that handle, so start() must come
 * first; saved() goes through the token store and needs no server.
 */
#include "tests/support/local_api.hpp"

#include "desktop_agent/config.hpp"
#include "tests/support/studio_client.hpp"

namespace test_support {

using namespace desktop_agent;

// `store` is declared before `tokens`, so it already exists when `tokens` is built from it.
LocalApi::LocalApi(std::string service) : tokens(store, std::move(service)) {}

LocalApi::LocalApi(TokenStore other) : tokens(std::move(other)) {}

LocalApi::~LocalApi() {
  // Runs before any member is destroyed, while the runner and the pool still exist; without a
  // start() there is no handle to stop.
  if (handle) handle->stop();
}

EngineRunner::Options LocalApi::runner_options(std::chrono::milliseconds credential_wait) {
  EngineRunner::Options options;
  options.workers = pool.get_executor();
  options.settings =
      std::make_shared<SettingsSource>(SettingsOptions{tokens, options.workers, credential_wait});
  return options;
}

void LocalApi::start(studio_api::StartOptions options,
                     std::optional<EngineRunner::Options> engine) {
  if (!engine) engine = runner_options(options.credential_wait);
  runner = std::make_shared<EngineRunner>(std::move(*engine));
  options.runner = runner;
  handle.emplace(studio_api::start_studio_server(std::move(options)));
}

AppConfig LocalApi::saved() const { return load_config(tokens); }

net::Response LocalApi::call(std::string method, std::string target, std::string body,
                             net::Headers headers, bool with_token) const {
  return studio_call(*handle, std::move(method), std::move(target), std::move(body),
                     std::move(headers), with_token);
}

}  // namespace test_support
