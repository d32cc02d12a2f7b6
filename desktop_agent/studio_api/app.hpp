// The local API's application: the studio token, the guard that lets only the program's own
// window in (loopback Host, matching Origin, the token on /api/), the state the endpoints
// share, and the lifespan hooks that run the engine loop. Used by the start functions.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_agent/account.hpp"
#include "desktop_agent/chat/service.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/overview.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/secrets_store.hpp"
#include "net/http_server.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace desktop_agent::studio_api {

inline constexpr std::array<std::string_view, 3> ALLOWED_HOSTNAMES = {"localhost", "[::1]",
                                                                      "127.0.0.1"};
inline constexpr std::string_view TOKEN_HEADER = "x-studio-token";

// 32 secure random bytes in URL-safe Base64 without padding: 43 characters. Never stored.
std::string new_studio_token();

// The host of a Host header value: trimmed, lower-cased, without its port; a bracketed IPv6
// address keeps its brackets.
std::string _hostname(std::string_view value);

// Host check, Origin check, then the token for paths under /api/; a refusal is the answer.
net::HttpApp::Guard guard(std::string token);

// What the endpoints share (the application state).
struct StudioState {
  std::shared_ptr<EngineRunner> runner;
  // The settings record (the runner's): loading, saving, the status's view.
  std::shared_ptr<SettingsSource> settings;
  // The process's worker pool (the runner's): every blocking step of an endpoint runs there.
  boost::asio::any_io_executor workers;
  // The rules of log-in, log-out, settings and the model server, and the detection cache.
  std::shared_ptr<AccountService> account;
  // How the agent rows count a folder (runs on the pool; tests put a slow stand-in here).
  FolderCounter count_folder = [](const std::filesystem::path& f) { return count_documents(f); };
  // Only for a runner made without a pool (tools, tests): the application's own.
  std::shared_ptr<boost::asio::thread_pool> own_pool;

  // The agent rows and recent results over the runner's agents and the counter above.
  Overview overview() const { return Overview(runner->agents_loader(), count_folder); }
};

struct StudioApp {
  std::shared_ptr<net::HttpApp> http;
  std::shared_ptr<StudioState> state;
  std::shared_ptr<chat::ChatService> chat;
};

// A set of endpoints that a start function adds to the application after the document agent's
// own and before the static files (the desktop program's "/api/system" group, for one).
using RouteGroup = std::function<void(StudioApp& app)>;

// The application with its guard and the document agent's endpoints. With `run_engine`, the
// start-up hook starts the runner's loop on the server's event loop and the shutdown hook
// stops and cancels it. The endpoints, the account service and the chat take the settings from
// the runner's settings source, so a credential store that does not answer within its wait
// gives 503 wherever settings are needed. Without `chat`, the application makes its own chat
// service on those settings and the runner's agents loader and model client factory. Blocking
// work runs on the runner's worker pool. A token shorter than 16 characters fails with
// std::invalid_argument.
StudioApp create_studio_app(std::shared_ptr<EngineRunner> runner, const std::string& token,
                            bool run_engine = false,
                            std::shared_ptr<chat::ChatService> chat = nullptr);

}  // namespace desktop_agent::studio_api
