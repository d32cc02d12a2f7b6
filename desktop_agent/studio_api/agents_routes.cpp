/*
 * Answers the requests that read and replace the agents' definitions and list the templates. The
 * file work runs on the state's workers, so the event loop is free meanwhile. Each route holds the
 * shared state, and passes it on to the coroutine that answers.
 */
#include "desktop_agent/studio_api/agents_routes.hpp"

#include <string>

#include "base/async.hpp"
#include "desktop_agent/agents_file.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;
namespace json = boost::json;
using net::ServerRequest;
using net::ServerResponse;
using Answer = asio::awaitable<ServerResponse>;
using StatePtr = std::shared_ptr<StudioState>;

namespace {

Answer get_definitions(StatePtr state) {
  auto reading = base::run_on(state->workers, [] { return read_agents_file(); });
  co_return co_await std::move(reading);
}

Answer put_definitions(StatePtr state, ServerRequest& request) {
  // Replacing and reading back form one job, so the answer is what the file then holds, not an
  // echo of the body. If either throws, the co_await below passes the failure on and the runner is
  // not triggered.
  auto replace = [body = std::move(request.body)] {
    replace_agents_file(body);
    return read_agents_file();
  };
  auto replacing = base::run_on(state->workers, std::move(replace));
  json::object saved = co_await std::move(replacing);
  // The next cycle reads the new agents; it need not wait for the poll interval.
  state->runner->trigger();
  co_return saved;
}

Answer get_templates(StatePtr state) {
  auto reading = base::run_on(state->workers, [] { return agent_templates(); });
  co_return co_await std::move(reading);
}

}  // namespace

void add_agents_routes(net::HttpApp& http, const StatePtr& state) {
  http.route("GET", "/api/agents/definitions",
             [state](ServerRequest&) { return get_definitions(state); });
  http.route("PUT", "/api/agents/definitions",
             [state](ServerRequest& request) { return put_definitions(state, request); });
  http.route("GET", "/api/agents/templates",
             [state](ServerRequest&) { return get_templates(state); });
}

}  // namespace desktop_agent::studio_api
