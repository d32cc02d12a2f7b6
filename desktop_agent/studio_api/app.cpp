/*
 * Puts the local HTTP application together: shared state, request guard, routes, chat service and
 * the hooks that start and end the engine loop. The guard checks a request's Host, then its
 * Origin, then the token for paths under /api/. The worker executor is settled before the routes
 * and the chat service, which build on it. The hooks share one small task record, through which
 * shutdown can cancel what start-up spawned.
 */
#include "desktop_agent/studio_api/app.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <stdexcept>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/studio_api/agents_routes.hpp"
#include "desktop_agent/studio_api/chat_routes.hpp"
#include "desktop_agent/studio_api/deadline_routes.hpp"
#include "desktop_agent/studio_api/document_routes.hpp"
#include "desktop_agent/studio_api/engine_routes.hpp"
#include "desktop_agent/studio_api/error_answer.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;

namespace {

// The engine loop task of one application: started by the start-up hook, ended by the
// shutdown hook. Both run on the server's event loop.
struct EngineTask {
  // Emitting is not thread-safe in Asio, so the signal must be used on the loop that runs the
  // coroutine it cancels.
  asio::cancellation_signal cancel;
  bool started = false;
};

}  // namespace

std::string new_studio_token() { return base::crypto::random_token(32); }

std::string _hostname(std::string_view value) {
  std::string host = base::text::lower(base::text::trim(value));
  // An IPv6 address has colons of its own, so its brackets are dealt with before the port is cut:
  // "[::1]:8080" gives "[::1]", while "localhost:8080" gives "localhost" below. A missing closing
  // bracket leaves the value whole.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

net::HttpApp::Guard guard(std::string token) {
  return [token = std::move(token)](
             const net::ServerRequest& request) -> std::optional<net::ServerResponse> {
    std::string host = request.header("host").value_or("");
    std::string name = _hostname(host);
    // Applies to all paths, not just /api/. A missing Host header is looked up as an empty name.
    if (std::find(ALLOWED_HOSTNAMES.begin(), ALLOWED_HOSTNAMES.end(), name) ==
        ALLOWED_HOSTNAMES.end())
      return net::ServerResponse::error(403, "Nepovolený Host.");

    std::string origin = request.header("origin").value_or("");
    if (!origin.empty()) {
      auto scheme_end = origin.find("://");
      std::string_view origin_host = origin;
      if (scheme_end != std::string::npos) origin_host.remove_prefix(scheme_end + 3);
      if (origin_host != host)
        return net::ServerResponse::error(403, "Nepovolený původ požadavku.");
    }

    if (request.path.starts_with("/api/")) {
      std::string given = request.header(TOKEN_HEADER).value_or("");
      // The comparison takes the same time wherever the first difference lies, so the response
      // time does not tell how much of a token was right.
      if (!base::crypto::constant_time_equal(given, token))
        return net::ServerResponse::error(401, "Neplatný token studia.");
    }
    return std::nullopt;
  };
}

StudioApp create_studio_app(std::shared_ptr<EngineRunner> runner, const std::string& token,
                            bool run_engine, std::shared_ptr<chat::ChatService> chat) {
  // Checked before anything is built, so a short token leaves no half-made application behind.
  if (base::text::length(token) < 16)
    throw std::invalid_argument("Token studia musí mít aspoň 16 znaků.");

  StudioApp app;
  app.http = std::make_shared<net::HttpApp>();
  app.state = std::make_shared<StudioState>(StudioState{
      runner,
      runner->settings(),
      {},
      nullptr,
      // One cache for the application's life.
      [cache = std::make_shared<DocumentCountCache>()](const std::filesystem::path& folder) {
        return cache->count(folder);
      },
      nullptr});
  auto& state = *app.state;
  state.workers = state.runner->workers();
  // A runner without an executor gets a pool of two threads. The state owns the pool because an
  // executor does not keep its pool alive.
  if (!state.workers) {
    state.own_pool = std::make_shared<asio::thread_pool>(2);
    state.workers = state.own_pool->get_executor();
  }
  state.account = std::make_shared<AccountService>(AccountOptions{state.settings, state.runner});
  app.http->set_guard(guard(token));
  app.http->set_workers(state.workers);
  app.http->set_error_answer(error_answer);
  add_engine_routes(*app.http, app.state);
  add_agents_routes(*app.http, app.state);
  // A chat service passed in is used as it is. One made here shares the workers settled above and
  // takes its settings, agents and client from the same sources as the engine.
  if (!chat) {
    chat::ChatCollaborators collaborators;
    collaborators.load_settings = [settings = state.settings] { return settings->load(); };
    collaborators.load_agents = state.runner->agents_loader();
    collaborators.make_client = state.runner->ollama_factory();
    chat = std::make_shared<chat::ChatService>(state.workers, std::move(collaborators));
  }
  app.chat = chat;
  add_chat_routes(*app.http, app.state, chat);
  add_document_routes(*app.http, app.state);
  add_deadline_routes(*app.http, app.state);

  // Held by both hooks, as it has to outlive this function.
  auto task = std::make_shared<EngineTask>();
  std::shared_ptr<EngineRunner> engine = app.state->runner;
  app.http->on_startup([task, engine, run_engine](const asio::any_io_executor& loop) {
    if (!run_engine) return;
    task->started = true;
    auto cycling = engine->loop();
    asio::co_spawn(
        loop, std::move(cycling),
        asio::bind_cancellation_slot(task->cancel.slot(), [engine](std::exception_ptr failure) {
          // Cancellation is how shutdown ends the loop, so it is not logged as a failure.
          if (!failure || base::is_cancellation(failure)) return;
          base::log("Smyčka zpracování skončila chybou: " + base::describe(failure));
        }));
  });
  app.http->on_shutdown([task, engine] {
    // Without a started loop there is nothing to stop, as when run_engine is false.
    if (!task->started) return;
    engine->stop();
    task->cancel.emit(asio::cancellation_type::terminal);
  });
  return app;
}

}  // namespace desktop_agent::studio_api
