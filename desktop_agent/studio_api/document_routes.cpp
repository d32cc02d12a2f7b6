/*
 * Translates document requests into calls of one shared Documents service. Input is checked first,
 * in the plain lambdas and query_of, so a bad query or body ends in 422 before settings are
 * loaded. Then on_pool loads the settings and runs the service step on a worker; only the listing
 * goes its own way, through list_documents. Steps that give the engine new work trigger the runner
 * after the service call has returned.
 */
#include "desktop_agent/studio_api/document_routes.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "desktop_agent/documents.hpp"
#include "platform/opener.hpp"

namespace desktop_agent::studio_api {

namespace asio = boost::asio;
namespace json = boost::json;
using net::Field;
using net::HttpError;
using net::ServerRequest;
using net::ServerResponse;

namespace {

using StatePtr = std::shared_ptr<StudioState>;
using DocsPtr = std::shared_ptr<Documents>;
using Answer = asio::awaitable<ServerResponse>;

// Shared by the listing and the CSV export, so both accept the same filters. Ten characters are
// enough for a date as YYYY-MM-DD, four for "desc". The defaults of offset and limit let query_of
// read them with at().
const std::vector<Field> QUERY{Field::text("agent").at_most(100),
                               Field::text("q").at_most(500),
                               Field::text("from").at_most(10),
                               Field::text("to").at_most(10),
                               Field::text("state").at_most(20),
                               Field::text("sort").at_most(20),
                               Field::text("order").at_most(4),
                               Field::integer("offset").range(0, 1'000'000'000).or_default(0),
                               Field::integer("limit").range(1, MAX_PAGE).or_default(50)};

// One entry of the 422 answer: "loc" tells the window which query parameter to mark, "type" is the
// machine-readable kind.
json::object problem(std::string_view name, std::string msg, std::string_view type) {
  return {{"loc", json::array{"query", name}}, {"msg", std::move(msg)}, {"type", type}};
}

// The query parameters as the service takes them, or 422 naming each bad one.
DocumentQuery query_of(const ServerRequest& request) {
  const auto& q = request.query_fields;
  // A parameter that is missing or not a string becomes an empty text, which the checks below
  // treat as not given.
  auto text = [&q](std::string_view name) {
    const auto* v = q.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  json::array problems;
  DocumentQuery out;
  out.agent = text("agent");
  out.q = text("q");
  // Each name is paired with the address of the field it fills. A text that does not parse leaves
  // the field empty and adds a problem; the loop goes on, so two bad dates are both reported.
  for (auto [name, into] : {std::pair{"from", &out.from}, std::pair{"to", &out.to}}) {
    const std::string given = text(name);
    if (given.empty()) continue;
    *into = base::parse_date_text(given);
    if (!*into) problems.emplace_back(problem(name, "Datum musí mít tvar RRRR-MM-DD.", "date"));
  }
  // An empty parameter leaves the target as it was, so the defaults of DocumentQuery, and "desc"
  // for the order, stay in force. A value outside the list is not stored, and the message names
  // the allowed ones.
  auto one_of = [&](std::string_view name, const auto& allowed, std::string& into) {
    const std::string given = text(name);
    if (given.empty()) return;
    if (std::find(allowed.begin(), allowed.end(), given) == allowed.end()) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      problems.emplace_back(problem(name, "Povolené hodnoty: " + list + ".", "enum"));
      return;
    }
    into = given;
  };
  one_of("state", STATE_FILTERS, out.state);
  one_of("sort", DOCUMENT_SORTS, out.sort);
  std::string order = "desc";
  one_of("order", std::array<std::string_view, 2>{"asc", "desc"}, order);
  out.descending = order == "desc";
  // Compared only when both dates parsed, so a malformed date is not reported twice. From
  // 2024-05-02 to 2024-05-01 is refused; the same day at both ends passes as a period of one day.
  if (out.from && out.to && *out.from > *out.to)
    problems.emplace_back(problem("to", "Konec období je dřív než jeho začátek.", "date_range"));
  out.offset = q.at("offset").as_int64();
  out.limit = q.at("limit").as_int64();
  // Thrown only after all checks, so one answer names each problem found.
  if (!problems.empty()) throw HttpError(422, json::value(std::move(problems)));
  return out;
}

// Runs one step of the service on the pool with the settings. The service's refusals carry
// their kinds, which the application's one table answers.
template <class F>
Answer on_pool(StatePtr state, F step) {
  // Parameters are taken by value because they must live in the coroutine frame across both
  // awaits. A step gets the settings by reference, valid only while it runs.
  auto loading = state->settings->load();
  AppConfig cfg = co_await std::move(loading);
  // Settings and step move into the closure, which owns them on the worker thread. The stated
  // return type makes the steps agree on ServerResponse.
  auto work = [cfg = std::move(cfg), step = std::move(step)]() mutable -> ServerResponse {
    return step(cfg);
  };
  auto working = base::run_on(state->workers, std::move(work));
  co_return co_await std::move(working);
}

// The listing awaits on its own: it spreads the sidecars it reads over the pool.
Answer list_documents(StatePtr state, DocsPtr docs, DocumentQuery query) {
  auto loading = state->settings->load();
  AppConfig cfg = co_await std::move(loading);
  // The pool's executor is handed over instead of wrapping the call in run_on, since the service
  // divides the work itself.
  auto listing = docs->list(std::move(cfg), std::move(query), state->workers);
  DocumentPage page = co_await std::move(listing);
  co_return ServerResponse(page.to_json());
}

// The common form of the binary and CSV answers. "nosniff" keeps the browser to the declared type,
// and "no-store" keeps document contents out of its cache. Callers add their own headers
// afterwards.
ServerResponse bytes(std::string body, std::string type) {
  ServerResponse r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Three outcomes: true, false, or nullopt for a malformed body. An empty body, {} and a null value
// all mean false; {"discard_corrections": "yes"}, an array or broken JSON give nullopt, which the
// route turns into 422.
std::optional<bool> discard_of(const ServerRequest& request) {
  if (request.body.empty()) return false;
  json::value body;
  try {
    body = base::json_io::parse(request.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  const auto* v = body.get_object().if_contains("discard_corrections");
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace

void add_document_routes(net::HttpApp& http, const StatePtr& state) {
  Documents::Collaborators collaborators;
  collaborators.load_agents = state->runner->agents_loader();
  // Each handler holds this pointer, so the service lives as long as the routes do, and its
  // methods are called from several worker threads.
  auto docs = std::make_shared<Documents>(std::move(collaborators));
  // Returns a copy of the id, so the steps on the pool do not depend on the request.
  auto id_of = [](const ServerRequest& request) { return request.params.at("id"); };

  http.route("GET", "/api/documents",
             [state, docs](ServerRequest& request) {
               return list_documents(state, docs, query_of(request));
             },
             {.query = QUERY});
  http.route("GET", "/api/documents/export.csv",
             [state, docs](ServerRequest& request) {
               // query_of runs while the capture is being made, on the caller's side, so a bad
               // filter is refused before the pool is involved.
               return on_pool(state, [docs, query = query_of(request)](const AppConfig& cfg) {
                 auto csv = docs->export_csv(cfg, query);
                 auto r = bytes(std::move(csv.text), "text/csv; charset=utf-8");
                 r.headers.emplace_back("Content-Disposition",
                                        "attachment; filename=\"" + csv.file_name + "\"");
                 return r;
               });
             },
             {.query = QUERY});
  http.route("GET", "/api/documents/{id}/preview",
             [state, docs, id_of](ServerRequest& request) {
               const int page = static_cast<int>(request.query_fields.at("page").as_int64());
               return on_pool(state, [docs, id = id_of(request), page](const AppConfig& cfg) {
                 Preview p = docs->preview(cfg, id, page);
                 auto r = bytes(std::move(p.jpeg), "image/jpeg");
                 // The body is the JPEG alone, so the page count travels in a header.
                 r.headers.emplace_back("X-Page-Count", std::to_string(p.page_count));
                 return r;
               });
             },
             {.query = {Field::integer("page").range(1, MAX_PDF_PAGES).or_default(1)}});
  http.route("GET", "/api/documents/{id}/file", [state, docs, id_of](ServerRequest& request) {
    return on_pool(state, [docs, id = id_of(request)](const AppConfig& cfg) {
      DocumentFile f = docs->file(cfg, id);
      return bytes(std::move(f.bytes), std::move(f.content_type));
    });
  });
  http.route("PUT", "/api/documents/{id}", [state, docs, id_of](ServerRequest& request) {
    // A parse failure leaves this value null, which is no object, so broken JSON ends in the same
    // 422 as a missing "data".
    json::value body;
    try {
      body = base::json_io::parse(request.body);
    } catch (const std::exception&) {
    }
    const auto* data = body.is_object() ? body.get_object().if_contains("data") : nullptr;
    if (!data || !data->is_object())
      throw HttpError(
          422,
          json::value(json::array{json::object{{"loc", json::array{"body", "data"}},
                                               {"msg", "Pošlete hodnoty polí jako objekt „data“."},
                                               {"type", "object_type"}}}));
    // The data object is copied into the step, because the parsed body is a local that ends with
    // this lambda.
    return on_pool(
        state, [state, docs, id = id_of(request), data = data->get_object()](const AppConfig& cfg) {
          DocumentItem item = docs->correct(cfg, id, data);
          // Emitted after the correction returned, so a refused one leaves no event.
          state->runner->emit("info", "correction", "Opraveny údaje dokladu " + item.file + ".",
                              {{"agent", item.agent}, {"file", item.file}, {"document", item.id}});
          return ServerResponse(item.to_json());
        });
  });
  http.route("POST", "/api/documents/{id}/confirm", [state, docs, id_of](ServerRequest& request) {
    return on_pool(state, [docs, id = id_of(request)](const AppConfig& cfg) {
      return ServerResponse(docs->confirm(cfg, id).to_json());
    });
  });
  http.route("POST", "/api/documents/{id}/reanalyze", [state, docs, id_of](ServerRequest& request) {
    // The test below asks whether there is a value, not whether it is true: an answer of false
    // passes and keeps the corrections.
    auto discard = discard_of(request);
    if (!discard)
      throw HttpError(
          422,
          json::value(json::array{json::object{{"loc", json::array{"body", "discard_corrections"}},
                                               {"msg", "Hodnota musí být true, nebo false."},
                                               {"type", "bool_type"}}}));
    return on_pool(state,
                   [state, docs, id = id_of(request), discard = *discard](const AppConfig& cfg) {
                     auto item = docs->reanalyze(cfg, id, discard);
                     // After the service call on purpose: a refusal throws first and starts no
                     // run. It is the same call that POST /api/run makes.
                     state->runner->trigger();
                     return ServerResponse(item.to_json());
                   });
  });
  http.route("POST", "/api/documents/{id}/retry", [state, docs, id_of](ServerRequest& request) {
    return on_pool(state, [state, docs, id = id_of(request)](const AppConfig& cfg) {
      auto item = docs->retry(cfg, id);
      state->runner->trigger();
      return ServerResponse(item.to_json());
    });
  });
  http.route("POST", "/api/documents/{id}/open", [state, docs, id_of](ServerRequest& request) {
    return on_pool(state, [docs, id = id_of(request)](const AppConfig& cfg) {
      auto path = docs->path(cfg, id);
      // The document opens on the computer where this program runs; nothing of it is sent in the
      // answer. Any result but "opened" becomes 502.
      if (platform::open_with_default_app(base::to_utf8(path)) != platform::OpenResult::opened)
        throw HttpError(502, "Doklad se nepodařilo otevřít.");
      return ServerResponse(json::object{{"ok", true}});
    });
  });
}

}  // namespace desktop_agent::studio_api
