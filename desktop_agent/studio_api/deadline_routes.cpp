/*
 * Lists deadlines and marks them done or undone, with the file reading and the service calls on
 * the worker pool. Both handlers share one const Deadlines object made at registration, and each
 * request reads the settings file afresh, so a changed documents root counts from the next
 * request.
 */
#include "desktop_agent/studio_api/deadline_routes.hpp"

#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/time.hpp"
#include "desktop_agent/deadlines.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;
namespace json = boost::json;
using net::Field;
using net::ServerRequest;
using net::ServerResponse;

namespace {

using StatePtr = std::shared_ptr<StudioState>;
using DeadlinesPtr = std::shared_ptr<const Deadlines>;
using Answer = asio::awaitable<ServerResponse>;

// Both marking routes use these rules, so mark can read the two texts without checking that they
// are there.
const std::vector<Field> MARK{Field::text("id").require().length(1, 100),
                              Field::text("field").require().length(1, 100)};

// {"today", "items"}: the days of each item count from the same local date.
// Only the settings file is read: the documents root needs no secrets, so the deadlines show
// also while the credential store does not answer.
Answer list(StatePtr state, DeadlinesPtr deadlines) {
  // Only the settings source and the service are captured; the closure needs nothing else of the
  // state.
  auto work = [settings = state->settings, deadlines] {
    const AppConfig cfg = settings->read_file();
    const auto today = platform::local_today();
    json::array items;
    for (const auto& d : deadlines->list(cfg)) items.emplace_back(d.to_json(today));
    return json::object{{"today", base::date_text(today)}, {"items", std::move(items)}};
  };
  auto listing = base::run_on(state->workers, std::move(work));
  co_return ServerResponse(co_await std::move(listing));
}

Answer mark(StatePtr state, DeadlinesPtr deadlines, ServerRequest& request, bool done) {
  std::string id(request.body_fields.at("id").as_string());
  std::string field(request.body_fields.at("field").as_string());
  // The id and field are copied, not moved, because the answer repeats them after the work is
  // done.
  auto work = [settings = state->settings, deadlines, id, field, done] {
    deadlines->mark(settings->read_file(), id, field, done);
  };
  auto marking = base::run_on(state->workers, std::move(work));
  // The answer is built only after this await returns; an exception from it skips the "ok".
  co_await std::move(marking);
  co_return ServerResponse(
      json::object{{"ok", true}, {"id", id}, {"field", field}, {"done", done}});
}

}  // namespace

void add_deadline_routes(net::HttpApp& http, const StatePtr& state) {
  auto deadlines =
      std::make_shared<const Deadlines>(Deadlines::Collaborators{state->runner->agents_loader()});
  http.route("GET", "/api/deadlines",
             [state, deadlines](ServerRequest&) { return list(state, deadlines); });
  // One pass for each direction: true registers /done, false registers /undone. The flag is
  // captured by value, so each route keeps its own.
  for (const bool done : {true, false})
    http.route("POST", done ? "/api/deadlines/done" : "/api/deadlines/undone",
               [state, deadlines, done](ServerRequest& request) {
                 return mark(state, deadlines, request, done);
               },
               {.body = MARK});
}

}  // namespace desktop_agent::studio_api
