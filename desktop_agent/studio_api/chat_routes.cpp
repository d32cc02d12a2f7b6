/*
 * Serves recent results, the document chat and the help texts while keeping blocking work off the
 * event loop. A handler puts such work into a closure that owns its inputs, base::run_on runs it
 * on state->workers, and the coroutine resumes with the result. The chat handlers share one
 * ChatService: post_chat asks it, and the conversation handlers go to its store. add_chat_routes
 * ties the handlers to their paths and field rules, which is why they read required fields without
 * checking for them.
 */
#include "desktop_agent/studio_api/chat_routes.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <optional>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/processor.hpp"
#include "platform/files.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using net::Field;
using net::ServerRequest;
using net::ServerResponse;

namespace {

using ChatPtr = std::shared_ptr<chat::ChatService>;
using StatePtr = std::shared_ptr<StudioState>;

asio::awaitable<ServerResponse> get_results(std::shared_ptr<StudioState> state,
                                            ServerRequest& request) {
  // The awaitable gets a name before it is awaited, for the compiler reason given in post_chat;
  // keep this form in new handlers.
  auto loading = state->settings->load();
  AppConfig cfg = co_await std::move(loading);
  // The limit is read after the settings were awaited, so the request must outlive that
  // suspension. The closure takes its own copies and does not touch the request on the worker
  // thread.
  auto collect = [state, cfg, limit = request.query_fields.at("limit").as_int64()] {
    return to_json(state->overview().recent_results(cfg, limit));
  };
  auto collecting = base::run_on(state->workers, std::move(collect));
  co_return ServerResponse(co_await std::move(collecting));
}

asio::awaitable<ServerResponse> post_chat(StatePtr state, ChatPtr chat, ServerRequest& request) {
  const auto& body = request.body_fields;
  std::optional<std::string> message(std::string(body.at("message").as_string()));
  std::optional<std::string> session;
  if (const auto* id = body.if_contains("session_id"); id && id->is_string())
    session = std::string(id->get_string());
  // The answer itself is 200 even when it says "ok": false. Named first: GCC 12 may destroy
  // temporaries of a co_await expression twice.
  auto asking = chat->ask(std::move(message), std::move(session));
  json::object answer = co_await std::move(asking);
  // An answer may carry thousands of sources: written out (and freed) on the pool.
  auto write = [answer = std::move(answer)] { return ServerResponse(answer); };
  auto writing = base::run_on(state->workers, std::move(write));
  co_return co_await std::move(writing);
}

asio::awaitable<ServerResponse> get_sessions(StatePtr state, ChatPtr chat) {
  auto list = [chat] { return chat->store().list(); };
  auto listing = base::run_on(state->workers, std::move(list));
  json::array sessions;
  // The co_await in the loop header runs once, before the first pass, and its result lives until
  // the loop ends. An empty store gives {"sessions": []}.
  for (auto& s : co_await std::move(listing)) sessions.emplace_back(std::move(s));
  co_return ServerResponse(json::object{{"sessions", std::move(sessions)}});
}

asio::awaitable<ServerResponse> get_session(StatePtr state, ChatPtr chat, ServerRequest& request) {
  // A conversation may hold megabytes of sources: read and written out on the pool.
  auto read = [chat, id = request.params.at("session_id")] {
    return ServerResponse(chat->store().show(id));
  };
  auto reading = base::run_on(state->workers, std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<ServerResponse> delete_session(StatePtr state, ChatPtr chat,
                                               ServerRequest& request) {
  auto remove = [chat, id = request.params.at("session_id")] { return chat->store().remove(id); };
  auto removing = base::run_on(state->workers, std::move(remove));
  // False from the store is reported as {"ok": false} in a normal answer, not as an error.
  const bool deleted = co_await std::move(removing);
  co_return ServerResponse(json::object{{"ok", deleted}});
}

asio::awaitable<ServerResponse> get_help(StatePtr state) {
  auto read = [] { return help_content(resource_dir() / "desktop_agent" / "help_content.json"); };
  auto reading = base::run_on(state->workers, std::move(read));
  co_return ServerResponse(co_await std::move(reading));
}

}  // namespace

json::value help_content(const fs::path& file) {
  // The overload with an error code does not throw: a path that cannot be checked counts as a
  // missing file and gives the empty topics too.
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object{{"topics", json::array()}};
  return base::json_io::parse(platform::read_file(file));
}

void add_chat_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state, ChatPtr chat) {
  // The lambdas only forward to coroutine functions, which copy the shared pointers into their own
  // frames. A lambda that was itself a coroutine would lose its captures once the lambda object
  // was gone.
  http.route("GET", "/api/results",
             [state](ServerRequest& request) { return get_results(state, request); },
             {.query = {Field::integer("limit").or_default(50)}});
  http.route("POST", "/api/chat",
             [state, chat](ServerRequest& request) { return post_chat(state, chat, request); },
             {.body = std::vector{Field::text("message").require().length(1, chat::MAX_QUESTION),
                                  Field::text("session_id").at_most(64)}});
  // The literal path is registered before the {session_id} pattern, which "sessions" would also
  // fit.
  http.route("GET", "/api/chat/sessions",
             [state, chat](ServerRequest&) { return get_sessions(state, chat); });
  http.route("GET", "/api/chat/{session_id}",
             [state, chat](ServerRequest& request) { return get_session(state, chat, request); });
  http.route("DELETE", "/api/chat/{session_id}", [state, chat](ServerRequest& request) {
    return delete_session(state, chat, request);
  });
  http.route("GET", "/api/help", [state](ServerRequest&) { return get_help(state); });
}

}  // namespace desktop_agent::studio_api
