// Starting and stopping the local API: a socket bound to 127.0.0.1 at a free port, the
// application with a new studio token, and the server on its own named thread. The launcher
// holds the returned handle and stops it on quit.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_agent/runner.hpp"
#include "desktop_agent/secrets_store.hpp"
#include "desktop_agent/studio_api/app.hpp"

namespace desktop_agent::studio_api {

struct StartOptions {
  // The web user interface's folder, served at "/"; none or empty: no static files.
  std::optional<std::filesystem::path> static_dir = std::nullopt;
  // None: a new EngineRunner with default collaborators, on a worker pool the start makes for
  // the process, and its settings on `tokens` and `credential_wait`. A given runner brings its
  // own pool and settings (Options::workers, Options::settings).
  std::shared_ptr<EngineRunner> runner = nullptr;
  bool run_engine = true;
  // The credential store of the settings of a runner the start makes; none: the platform's.
  std::optional<TokenStore> tokens = std::nullopt;
  // None: the application makes its own chat service.
  std::shared_ptr<chat::ChatService> chat = nullptr;
  // Added in this order after the document agent's endpoints, before the static files.
  std::vector<RouteGroup> route_groups = {};
  // How long a request or a cycle waits for the credential store before it answers 503 (for
  // a runner the start makes).
  std::chrono::milliseconds credential_wait = CREDENTIAL_WAIT;
};

// The running local server. Moving is allowed; the moved-from handle is empty.
class StudioHandle {
 public:
  struct Server;

  StudioHandle(std::string url, std::string token, std::shared_ptr<EngineRunner> runner,
               std::shared_ptr<Server> server);
  StudioHandle(StudioHandle&&) noexcept;
  StudioHandle& operator=(StudioHandle&&) noexcept;
  // Stops the server when that has not happened yet.
  ~StudioHandle();

  // "http://127.0.0.1:{port}", no trailing "/".
  std::string url;
  std::string token;
  std::shared_ptr<EngineRunner> runner;

  // Asks the server to exit and waits for its thread for at most 10 seconds; the thread is
  // left to end on its own after that. Harmless when repeated, from any thread.
  void stop();

 private:
  std::shared_ptr<Server> server_;
};

// Start-up shared by both start functions: the application, its route groups, static files,
// the bound socket, then the server on a thread named `thread_name`. Fails before any socket
// is bound when `static_dir` is given but not an existing folder.
StudioHandle start_studio(StartOptions options, const std::string& thread_name);

// The document agent's local API alone, on the thread "studio-api".
StudioHandle start_studio_server(StartOptions options = {});

}  // namespace desktop_agent::studio_api
