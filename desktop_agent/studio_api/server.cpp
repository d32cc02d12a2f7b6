#include "desktop_agent/studio_api/server.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/thread_checks.hpp"
#include "net/http_server.hpp"
#include "platform/threads.hpp"

namespace desktop_agent::studio_api {

namespace {

constexpr auto STOP_WAIT = std::chrono::seconds(10);
// A server that has not started by then is not an error: the handle is returned anyway.
constexpr auto START_WAIT = std::chrono::seconds(5);

// Preparation, record loading and the endpoints' disk work share the pool; a hung credential
// store holds at most one of its threads.
std::size_t worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

// The server and its thread; shared with the thread itself, so that a thread that outlives
// the stop's wait still has everything it uses.
struct StudioHandle::Server {
  // The process's worker pool when the start made it; joined after the server's thread.
  std::shared_ptr<boost::asio::thread_pool> workers;
  std::shared_ptr<net::HttpServer> http;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;
  std::thread thread;
};

StudioHandle::StudioHandle(std::string url_text, std::string token_text,
                           std::shared_ptr<EngineRunner> engine, std::shared_ptr<Server> server)
    : url(std::move(url_text)),
      token(std::move(token_text)),
      runner(std::move(engine)),
      server_(std::move(server)) {}

StudioHandle::StudioHandle(StudioHandle&&) noexcept = default;

StudioHandle& StudioHandle::operator=(StudioHandle&& other) noexcept {
  if (this != &other) {
    stop();
    url = std::move(other.url);
    token = std::move(other.token);
    runner = std::move(other.runner);
    server_ = std::move(other.server_);
  }
  return *this;
}

StudioHandle::~StudioHandle() { stop(); }

void StudioHandle::stop() {
  if (!server_) return;
  auto& server = *server_;
  server.http->request_exit();
  std::unique_lock lock(server.mutex);
  if (!server.thread.joinable()) return;
  bool ended = server.ended_signal.wait_for(lock, STOP_WAIT, [&] { return server.ended; });
  if (ended)
    server.thread.join();
  else
    server.thread.detach();
}

StudioHandle start_studio(StartOptions options, const std::string& thread_name) {
  auto runner = options.runner;
  std::shared_ptr<boost::asio::thread_pool> pool;
  if (!runner) {
    pool = std::make_shared<boost::asio::thread_pool>(worker_count());
    EngineRunner::Options collaborators;
    collaborators.workers = pool->get_executor();
    // First, for the runner and the account service alike.
    collaborators.settings = std::make_shared<SettingsSource>(
        SettingsOptions{options.tokens ? *options.tokens : default_token_store(),
                        collaborators.workers, options.credential_wait});
    collaborators.folder_watch = EngineRunner::system_folder_watch();
    runner = std::make_shared<EngineRunner>(std::move(collaborators));
  }
  std::string token = new_studio_token();
  StudioApp app = create_studio_app(runner, token, options.run_engine, options.chat);
  for (const auto& add_group : options.route_groups) add_group(app);
  if (options.static_dir && !options.static_dir->empty())
    app.http->serve_static(*options.static_dir);

  auto socket = net::BoundSocket::loopback();
  std::string url = "http://127.0.0.1:" + std::to_string(socket.port());

  auto server = std::make_shared<StudioHandle::Server>();
  server->workers = std::move(pool);
  server->http = std::make_shared<net::HttpServer>(app.http);
  server->thread = std::thread([server, socket = std::move(socket), thread_name]() mutable {
    platform::set_thread_name(thread_name);
    // Every request and the engine run here: what blocks goes to the worker pool.
    base::NeverBlocksScope loop("the event loop");
    try {
      server->http->run(std::move(socket));
    } catch (const std::exception& e) {
      base::log("Místní server skončil chybou: " + base::describe(e));
    }
    std::lock_guard lock(server->mutex);
    server->ended = true;
    server->ended_signal.notify_all();
  });

  server->http->wait_started(START_WAIT);
  return StudioHandle(std::move(url), std::move(token), std::move(runner), std::move(server));
}

StudioHandle start_studio_server(StartOptions options) {
  return start_studio(std::move(options), "studio-api");
}

}  // namespace desktop_agent::studio_api
