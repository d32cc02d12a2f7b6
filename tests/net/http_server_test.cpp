/*
 * Exercises the HTTP server end to end over loopback sockets: routing, guard, field validation,
 * error answers, static files, connection handling, start-up and exit. A typical test fills an
 * HttpApp with routes, a guard or a static folder, hands it to Served, and compares status,
 * headers and body of real answers. Served runs the server on its own thread, while the test
 * thread sends requests through a blocking client, or as raw bytes where the exact wire text
 * matters. Handlers run on that server thread, so locals they capture by reference have to be
 * declared before the Served object and need atomics, a mutex or a finished request between write
 * and read.
 */
#include "net/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/json_io.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An application served on its own thread for the length of a test.
class Served {
 public:
  // The socket is bound before the thread exists and its port is read before the move, so port_ is
  // fixed by the time anyone asks for it. Waiting for the start here means that a test's first
  // call normally meets a running server.
  explicit Served(std::shared_ptr<net::HttpApp> app) : server_(std::move(app)) {
    auto socket = net::BoundSocket::loopback();
    port_ = socket.port();
    thread_ = std::thread(
        [this, socket = std::move(socket)]() mutable { server_.run(std::move(socket)); });
    server_.wait_started(test_support::PATIENCE);
  }
  // Joining here is required: destroying a std::thread that is still joinable ends the process,
  // and the thread uses server_ until run returns.
  ~Served() { stop(); }

  // May be called more than once, as when a test stops the server itself and the destructor
  // follows. The joinable check keeps the second call from joining again.
  void stop() {
    server_.request_exit();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The target is appended as it stands, so it must begin with a slash and already be
  // percent-encoded.
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  // Blocks the calling thread until the whole answer is in, and throws net::TransportError when
  // the connection ends without one. Each call builds its own client and only reads port_, so
  // several threads may call it at once; the concurrency tests do so through std::async.
  net::Response call(std::string method, std::string_view target, std::string body = {},
                     net::Headers headers = {}) const {
    net::Request request;
    request.method = std::move(method);
    request.url = url(target);
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.timeouts = net::Timeouts::all(60s);
    net::HttpClient client;
    return net::run_blocking(client.send(std::move(request)));
  }

 private:
  net::HttpServer server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A handler that answers `value`.
net::HttpApp::Handler answering(json::value value) {
  // The value is captured by copy because the handler outlives this function. A coroutine lambda
  // reads its captures from the closure object and not from its own frame, so that closure must
  // stay alive until the coroutine has finished.
  return [value](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse(value);
  };
}

// Returns by value, since the parsed document is a temporary. A body that is not a JSON object, or
// has no "detail" member, throws and so fails the calling test.
json::value detail_of(const net::Response& response) {
  return base::json_io::parse(response.body).as_object().at("detail");
}

TEST(HttpServerRouting, LiteralSegmentsWinAndParametersAreDecoded) {
  auto app = std::make_shared<net::HttpApp>();
  // Builds handlers that report their own label and the decoded parameters, so that the body alone
  // shows which route was picked and what it captured.
  auto echo = [](std::string name) -> net::HttpApp::Handler {
    return [name](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
      json::object params;
      for (const auto& [k, v] : request.params) params[k] = v;
      co_return json::object{{"route", name}, {"params", params}};
    };
  };
  // The parameter routes come first, so only the rule (not the order) can pick the literal one.
  app->route("GET", "/items/{id}", echo("item"));
  // Shares its pattern with the GET route above. DELETE /items/special therefore has to land here
  // with id "special", although a literal path of that name exists for GET.
  app->route("DELETE", "/items/{id}", echo("delete"));
  app->route("GET", "/items/{id}/parts/{part}", echo("part"));
  app->route("GET", "/items/special", echo("special"));
  // Competes with the route registered after it for /items/special/x. Both have one parameter and
  // two literals, so counting literals could not settle it; the leftmost segment has to.
  app->route("GET", "/{any}/special/x", echo("any"));
  app->route("GET", "/items/{id}/x", echo("item-x"));
  Served served(app);

  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/items/special", 200, R"({"route":"special","params":{}})"},
      {"GET", "/items/a%20b%C3%A9", 200, R"({"route":"item","params":{"id":"a bé"}})"},
      {"GET", "/items/7?x=1", 200, R"({"route":"item","params":{"id":"7"}})"},
      {"DELETE", "/items/special", 200, R"({"route":"delete","params":{"id":"special"}})"},
      {"GET", "/items/3/parts/b", 200, R"({"route":"part","params":{"id":"3","part":"b"}})"},
      // The first segment where they differ decides: "items" is literal in the second route.
      {"GET", "/items/special/x", 200, R"({"route":"item-x","params":{"id":"special"}})"},
      {"GET", "/items/", 404, R"({"detail":"Nenalezeno."})"},
      {"GET", "/items/3/parts", 404, R"({"detail":"Nenalezeno."})"},
      {"GET", "/elsewhere", 404, R"({"detail":"Nenalezeno."})"},
      {"POST", "/items/3", 405, R"({"detail":"Metoda není povolena."})"},
  };
  // Bodies are compared as text, so the member order counts too: for /items/3/parts/b the
  // parameters must come out as id, then part, the order in which they stand in the pattern.
  for (const auto& c : cases) {
    auto response = served.call(std::string(c.method), c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(response.media_type(), "application/json") << c.target;
  }
  // A 405 has to name the methods the path does accept. /items/3 fits only the pattern
  // /items/{id}, which is registered for GET and DELETE.
  EXPECT_EQ(served.call("POST", "/items/3").header("Allow"), "GET, DELETE");

  // HEAD is answered by the GET route: the length of the body, but no body.
  auto head = served.call("HEAD", "/items/7");
  // The expected length is taken from the text a GET would return, 36 bytes here, so a
  // Content-Length of 0 for the omitted body would fail.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(std::string_view(R"({"route":"item","params":{"id":"7"}})").size()));
}

TEST(HttpServerRouting, MalformedPatternsAreRefused) {
  net::HttpApp app;
  // In turn: no leading slash, a brace that is not closed, and a parameter that fills only part of
  // its segment. The exception comes from route itself, so a bad pattern shows up at set-up and no
  // server is needed.
  for (auto pattern : {"items", "/items/{id", "/a{b}"})
    EXPECT_THROW(app.route("GET", pattern, answering(nullptr)), net::ServerSetupError) << pattern;
}

TEST(HttpServerAnswers, CompactJsonWithNonAsciiAsItIs) {
  auto app = std::make_shared<net::HttpApp>();
  app->route("GET", "/a", answering(json::parse(R"({"text": "Účtenka – 5 Kč", "n": [1, 2.5]})")));
  Served served(app);
  auto response = served.call("GET", "/a");
  EXPECT_EQ(response.body, R"({"text":"Účtenka – 5 Kč","n":[1,2.5]})");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
}

TEST(HttpServerGuard, RunsBeforeRoutesValidationStaticFilesAndUnknownPaths) {
  test_support::TempDir ui;
  test_support::write_text(ui.path() / "index.html", "<p>ok</p>");
  auto app = std::make_shared<net::HttpApp>();
  // Incremented on the server thread and read on the test thread, hence atomic.
  std::atomic<int> handled{0};
  app->route("POST", "/api/strict",
             [&handled](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
               ++handled;
               co_return json::object{{"ok", true}};
             },
             {.body = std::vector{net::Field::text("name").require()}});
  // An empty optional lets the request go on; a response ends it there. The header makes the
  // decision per request, so the same server can show both outcomes.
  app->set_guard([](const net::ServerRequest& request) -> std::optional<net::ServerResponse> {
    if (request.header("x-block")) return net::ServerResponse::error(403, "Zakázáno.");
    return std::nullopt;
  });
  app->serve_static(ui.path());
  Served served(app);

  // Without the guard these five would end in different ways: a validation error, the index page,
  // a file, a 404 and a 405. Getting 403 for all of them shows that the guard comes ahead of each
  // of those stages.
  for (auto [method, target] :
       std::initializer_list<std::pair<const char*, const char*>>{{"POST", "/api/strict"},
                                                                  {"GET", "/"},
                                                                  {"GET", "/index.html"},
                                                                  {"GET", "/nowhere"},
                                                                  {"DELETE", "/api/strict"}}) {
    auto refused = served.call(method, target, "not json", {{"x-block", "1"}});
    EXPECT_EQ(refused.status, 403) << method << " " << target;
    EXPECT_EQ(refused.body, R"({"detail":"Zakázáno."})") << target;
  }
  // The count must still be 0 here. The next POST fails validation with 422 before its handler, so
  // only the last, valid one raises it to 1.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(served.call("GET", "/").body, "<p>ok</p>");
  EXPECT_EQ(served.call("POST", "/api/strict", "not json").status, 422);
  EXPECT_EQ(served.call("POST", "/api/strict", R"({"name":"x"})").status, 200);
  EXPECT_EQ(handled, 1);
}

TEST(HttpServerValidation, EachFailingFieldIsOneEntryInCzech) {
  auto app = std::make_shared<net::HttpApp>();
  // Written by the handler and read by the test without a lock. That holds only because requests
  // go out one at a time and the handler stores its value before it answers, so it is read when no
  // request is running.
  json::object seen;
  app->route(
      "POST", "/check",
      [&seen](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
        seen = {{"body", request.body_fields}, {"query", request.query_fields}};
        co_return json::object{{"ok", true}};
      },
      {.body = std::vector{net::Field::text("name").require().length(2, 5),
                           net::Field::integer("count").range(10, 3600),
                           net::Field::boolean("flag"), net::Field::text("note").at_most(1)},
       .query = {net::Field::integer("limit").or_default(200), net::Field::boolean("full")}});
  Served served(app);

  struct Case {
    std::string_view target;
    std::string_view body;
    // Each failing field as "loc type", in order; empty: accepted.
    std::vector<std::string> failures;
  };
  // Lengths count characters and not bytes: "ěšč" is 3 characters but 6 bytes, and passes the
  // limit of 5. A whole number written as 3600.0 counts as an integer, while 10.5 and "10" do not.
  // 1e30 is reported as out of range and not as a wrong type. Null is accepted for the optional
  // note but is a type error for the required name. In the last case the query failures come
  // first, then the body fields in the order they were declared.
  const Case cases[] = {
      {"/check", R"({"name": "abc"})", {}},
      {"/check", R"({"name": "ěšč", "count": 10, "flag": true, "note": null, "other": [1]})", {}},
      {"/check", R"({"name": "ab", "count": 3600.0})", {}},
      {"/check?limit=-5&full=yes", R"({"name": "ab"})", {}},
      {"/check", "", {"body missing"}},
      {"/check", "{\"name\": ", {"body json_invalid"}},
      {"/check", "[1, 2]", {"body model_attributes_type"}},
      {"/check", "{}", {"body.name missing"}},
      {"/check", R"({"name": null})", {"body.name string_type"}},
      {"/check", R"({"name": 12})", {"body.name string_type"}},
      {"/check", R"({"name": "a"})", {"body.name string_too_short"}},
      {"/check", R"({"name": "abcdef"})", {"body.name string_too_long"}},
      {"/check", R"({"name": "ab", "count": 9})", {"body.count greater_than_equal"}},
      {"/check", R"({"name": "ab", "count": 3601})", {"body.count less_than_equal"}},
      {"/check", R"({"name": "ab", "count": 1e30})", {"body.count less_than_equal"}},
      {"/check", R"({"name": "ab", "count": 10.5})", {"body.count int_type"}},
      {"/check", R"({"name": "ab", "count": "10"})", {"body.count int_type"}},
      {"/check", R"({"name": "ab", "count": true})", {"body.count int_type"}},
      {"/check", R"({"name": "ab", "flag": 1})", {"body.flag bool_type"}},
      {"/check", R"({"name": "ab", "note": "xy"})", {"body.note string_too_long"}},
      {"/check?limit=abc", R"({"name": "ab"})", {"query.limit int_parsing"}},
      {"/check?full=maybe", R"({"name": "ab"})", {"query.full bool_parsing"}},
      {"/check?limit=1.5",
       R"({"count": 1, "flag": "x"})",
       {"query.limit int_parsing", "body.name missing", "body.count greater_than_equal",
        "body.flag bool_type"}},
  };
  for (const auto& c : cases) {
    auto response = served.call("POST", c.target, std::string(c.body));
    std::vector<std::string> failures;
    // Failures are gathered only from a 422; any other status has to be 200. A case that should
    // fail but is accepted leaves the list empty and is caught by the comparison below.
    if (response.status == 422) {
      auto detail = detail_of(response);
      for (const auto& e : detail.as_array()) {
        const auto& loc = e.at("loc").as_array();
        std::string where(loc.at(0).as_string());
        // A fault of the body as a whole has the one-element location ["body"] and becomes "body
        // missing"; a field has two elements, so ["body", "name"] becomes "body.name missing".
        if (loc.size() > 1) where.append(".").append(loc.at(1).as_string());
        failures.push_back(where + " " + std::string(e.at("type").as_string()));
        EXPECT_FALSE(e.at("msg").as_string().empty());
      }
    } else {
      EXPECT_EQ(response.status, 200) << c.body;
    }
    EXPECT_EQ(failures, c.failures) << c.target << " " << c.body;
  }

  // The handler sees the checked values: integers as integers, null and unknown members gone,
  // the default of an absent query parameter, the last of a repeated one.
  served.call("POST", "/check?full=0&full=1",
              R"({"name": "ab", "count": 12.0, "note": null, "other": 1})");
  // Comparing the written text pins the types as well: 12.0 must come out as 12 and "1" as true.
  // The defaulted limit stands ahead of full, as in the declaration, although the request did not
  // send it.
  EXPECT_EQ(base::json_io::write(seen),
            R"({"body":{"name":"ab","count":12},"query":{"limit":200,"full":true}})");
  // A number too large for 64 bits is clamped to the largest value and not refused as unparsable,
  // because every character is a digit and the field has no range.
  served.call("POST", "/check?limit=99999999999999999999999", R"({"name": "ab"})");
  EXPECT_EQ(seen.at("query").at("limit").as_int64(), INT64_MAX);

  // The messages name the bound in Czech, with the plural that fits.
  struct Message {
    std::string_view body;
    std::string_view msg;
  };
  // Each input breaks exactly one rule, so the first entry of the detail is the one under test.
  // The bounds 2, 5 and 1 call for three different Czech forms: znaky, znaků and znak.
  for (auto [body, msg] : std::initializer_list<Message>{
           {"{}", "Povinná položka chybí."},
           {R"({"name": "a"})", "Text musí mít aspoň 2 znaky."},
           {R"({"name": "abcdef"})", "Text smí mít nejvýše 5 znaků."},
           {R"({"name": "ab", "note": "xy"})", "Text smí mít nejvýše 1 znak."},
           {R"({"name": "ab", "count": 9})", "Hodnota musí být aspoň 10."},
           {R"({"name": "ab", "count": 3601})", "Hodnota smí být nejvýše 3600."},
           {R"({"name": 1})", "Hodnota musí být text."},
           {R"({"name": "ab", "count": "x"})", "Hodnota musí být celé číslo."},
           {"nic", "Tělo požadavku není platný JSON."},
       }) {
    auto response = served.call("POST", "/check", std::string(body));
    EXPECT_EQ(std::string(detail_of(response).as_array().at(0).at("msg").as_string()), msg) << body;
  }
}

TEST(HttpServerErrors, ErrorsBecomeDetailAnswersInOnePlace) {
  auto app = std::make_shared<net::HttpApp>();
  app->route("GET", "/busy", [](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the plain call that creates the awaitable, and not the awaiting
    // of it.
    throw net::HttpError(409, "Obsazeno.");
    co_return net::ServerResponse();
  });
  app->route("GET", "/list", [](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    // The detail need not be text: a JSON array must arrive in the answer as an array, not as a
    // string.
    throw net::HttpError(422, json::array{"a", "b"});
    co_return net::ServerResponse();
  });
  app->route("GET", "/broken", [](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    // For an exception that is not an HttpError the client gets the kind of error only. The exact
    // body comparison below would fail if this message text appeared in the answer.
    throw std::runtime_error("secret internals");
    co_return net::ServerResponse();
  });
  Served served(app);
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  for (auto [target, status, body] : std::initializer_list<Case>{
           {"/busy", 409, R"({"detail":"Obsazeno."})"},
           {"/list", 422, R"({"detail":["a","b"]})"},
           {"/broken", 500, R"({"detail":"Neočekávaná chyba: RuntimeError"})"},
       }) {
    auto response = served.call("GET", target);
    EXPECT_EQ(response.status, status) << target;
    EXPECT_EQ(response.body, body) << target;
    EXPECT_EQ(response.media_type(), "application/json");
  }
}

TEST(HttpServerConcurrency, AWaitingHandlerDoesNotHoldUpOthers) {
  auto app = std::make_shared<net::HttpApp>();
  // The slow handler waits (without blocking the loop) until the test lets it answer.
  std::atomic<bool> slow_began{false}, slow_may_answer{false};
  // The reference captures are sound because both flags are declared before served, and so outlive
  // the server thread that runs this coroutine.
  app->route("GET", "/slow", [&](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    slow_began = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Each round gives the loop back for 5 ms. A blocking sleep here would occupy the server
    // thread, and the fast request could not be answered meanwhile.
    while (!slow_may_answer) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return json::value("slow");
  });
  app->route("GET", "/fast", answering("fast"));
  Served served(app);
  // call blocks until its answer arrives, so the slow request needs a thread of its own. The check
  // that follows waits until its handler is really running; otherwise the fast request might
  // simply have come first.
  auto slow = std::async(std::launch::async, [&] { return served.call("GET", "/slow"); });
  ASSERT_TRUE(test_support::eventually([&] { return slow_began.load(); }));
  EXPECT_EQ(served.call("GET", "/fast").body, R"("fast")");
  // The slow one is still waiting when the fast one has been answered.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  // Released only after the timeout check above, which would prove nothing if the slow handler
  // were already free to answer.
  slow_may_answer = true;
  EXPECT_EQ(slow.get().body, R"("slow")");
}

TEST(HttpServerStaticFiles, ServesTheFolderOnlyWithIndexPages) {
  test_support::TempDir dir;
  auto ui = dir.path() / "ui";
  std::filesystem::create_directories(ui / "sub");
  std::filesystem::create_directories(ui / "empty");
  test_support::write_text(ui / "index.html", "<p>root</p>");
  test_support::write_text(ui / "app.js", "let a = 1;");
  test_support::write_text(ui / "style.css", "p {}");
  test_support::write_text(ui / "sub" / "index.html", "<p>sub</p>");
  test_support::write_text(dir.path() / "secret.txt", "secret");
  // The name begins with "ui", so a check that compared paths as plain text prefixes would take
  // this file for one inside the folder.
  test_support::write_text(dir.path() / "ui-other.txt", "secret");
  std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "link.txt");
  // A link is judged by where it leads: this one stays inside the folder and is served, while
  // link.txt above leads out and must look like a missing file.
  std::filesystem::create_symlink(ui / "app.js", ui / "inner-link.js");
  // Folders whose index page is a link out of the folder, and one whose link stays inside.
  std::filesystem::create_directories(ui / "out");
  std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "out" / "index.html");
  std::filesystem::create_directories(ui / "in");
  std::filesystem::create_symlink(ui / "sub" / "index.html", ui / "in" / "index.html");

  auto app = std::make_shared<net::HttpApp>();
  app->route("GET", "/api/x", answering("route"));
  // Shares its path with a real file in the folder. The expected JSON body shows that routes are
  // tried before files; the file's own text is still reachable through inner-link.js.
  app->route("GET", "/app.js", answering("route wins"));
  app->serve_static(ui);
  Served served(app);

  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", 200, "<p>root</p>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<p>root</p>", "text/html; charset=utf-8"},
      {"/style.css", 200, "p {}", "text/css; charset=utf-8"},
      {"/sub", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"/app.js", 200, R"("route wins")", "application/json"},
      {"/inner-link.js", 200, "let a = 1;", "text/javascript; charset=utf-8"},
      {"/api/x", 200, R"("route")", "application/json"},
      {"/empty/", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/missing.js", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/../secret.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/sub/../../secret.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/%2e%2e/secret.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/..%2fsecret.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/../ui-other.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/link.txt", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/out/", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/out", 404, R"({"detail":"Nenalezeno."})", "application/json"},
      {"/in/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
      {"//etc/passwd", 404, R"({"detail":"Nenalezeno."})", "application/json"},
  };
  for (const auto& c : cases) {
    // Written by hand, so that no client tidies the path first.
    auto bytes = test_support::raw_http(
        served.port(),
        "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answers = test_support::split_answers(bytes);
    // Connection: close asks the server to end the connection after this answer, and exactly one
    // answer is expected, even for paths that climb out of the folder.
    ASSERT_EQ(answers.size(), 1u) << c.target;
    EXPECT_EQ(answers[0].status, c.status) << c.target;
    EXPECT_EQ(answers[0].body, c.body) << c.target;
    EXPECT_THAT(answers[0].head, HasSubstr("Content-Type: " + std::string(c.type))) << c.target;
  }
  // Files take part in the method check: a POST to an existing file is 405, since the path exists
  // for GET, while a POST to a missing one stays 404.
  EXPECT_EQ(served.call("POST", "/style.css").status, 405);
  EXPECT_EQ(served.call("POST", "/missing.css").status, 404);

  net::HttpApp other;
  // Both a missing folder and a plain file are refused at set-up, before any request could run
  // into them.
  EXPECT_THROW(other.serve_static(dir.path() / "none"), net::ServerSetupError);
  EXPECT_THROW(other.serve_static(dir.path() / "secret.txt"), net::ServerSetupError);
}

// Read on the worker pool, every file goes with no-cache and an ETag; a repeat that names the
// tag gets 304 without a body until the file changes.
TEST(HttpServerStaticFiles, ETagRoundTripOnThePool) {
  test_support::TempDir ui;
  test_support::write_text(ui.path() / "app.js", "let a = 1;");
  // Declared before app and served, so it is destroyed after them and the server has stopped by
  // the time the pool goes away.
  boost::asio::thread_pool pool(1);
  auto app = std::make_shared<net::HttpApp>();
  app->set_workers(pool.get_executor());
  app->serve_static(ui.path());
  Served served(app);

  auto first = served.call("GET", "/app.js");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "let a = 1;");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  EXPECT_EQ(first.header("Content-Type"), "text/javascript; charset=utf-8");
  // The header value is optional, and the tag keeps its surrounding double quotes. The cases below
  // rely on that when they put it into If-None-Match unchanged.
  auto tag = first.header("ETag");
  ASSERT_TRUE(tag && tag->size() > 2 && tag->front() == '"' && tag->back() == '"') << *tag;

  struct Case {
    std::string if_none_match;
    int status;
  };
  // The tag has to match alone, in its weak W/ form and as the second item of a list; the star
  // matches whatever the tag is. Only a list without the current tag brings the body again.
  for (const auto& c : std::vector<Case>{{*tag, 304},
                                         {"W/" + *tag, 304},
                                         {"\"other\", " + *tag, 304},
                                         {"*", 304},
                                         {"\"other\"", 200}}) {
    auto repeat = served.call("GET", "/app.js", {}, {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(repeat.status, c.status) << c.if_none_match;
    // Both the 304 and the 200 must repeat the tag and the caching rule, so that the client can go
    // on asking with the same tag.
    EXPECT_EQ(repeat.header("ETag"), tag) << c.if_none_match;
    EXPECT_EQ(repeat.header("Cache-Control"), "no-cache") << c.if_none_match;
    EXPECT_EQ(repeat.body, c.status == 304 ? "" : "let a = 1;") << c.if_none_match;
  }

  // An update gets a new tag, so the window never runs the old code.
  test_support::write_text(ui.path() / "app.js", "let a = 2;");
  // The new text has the same length as the old one, 10 bytes, so a tag built from the size alone
  // would not change and this request would wrongly get 304.
  auto updated = served.call("GET", "/app.js", {}, {{"If-None-Match", *tag}});
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "let a = 2;");
  EXPECT_NE(updated.header("ETag"), tag);
}

TEST(HttpServerStaticFiles, RootIndexLinkOutOfTheFolderIsNotServed) {
  test_support::TempDir dir;
  auto ui = dir.path() / "ui";
  std::filesystem::create_directories(ui);
  test_support::write_text(dir.path() / "secret.txt", "secret");
  std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "index.html");
  auto app = std::make_shared<net::HttpApp>();
  app->serve_static(ui);
  Served served(app);
  // The index page can be reached as the folder itself and by its name. Both ways have to refuse
  // the link, or one of them would give out the file it points to.
  for (auto target : {"/", "/index.html"}) {
    auto answer = served.call("GET", target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("secret"))) << target;
  }
}

// CPU time the thread has used so far.
std::chrono::nanoseconds cpu_time_of(std::thread& thread) {
  // The clock belongs to this one thread, so work done elsewhere in the process does not count.
  // The thread must not have been joined yet, because its native handle is used.
  clockid_t clock{};
  EXPECT_EQ(pthread_getcpuclockid(thread.native_handle(), &clock), 0);
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Out of descriptors, a waiting connection cannot be taken: the server must wait for
// descriptors to come free instead of asking again at once, and then take it.
TEST(HttpServerConnections, OutOfDescriptorsTheAcceptLoopWaitsAndRecovers) {
  auto app = std::make_shared<net::HttpApp>();
  app->route("GET", "/x", answering("x"));
  auto socket = net::BoundSocket::loopback();
  // Read now, because the server thread moves the socket away and this object must not be asked
  // for its port afterwards.
  const auto port = socket.port();
  net::HttpServer server(app);
  std::thread thread([&] { server.run(std::move(socket)); });
  ASSERT_TRUE(server.wait_started(test_support::PATIENCE));

  // One whole exchange first, so that everything the server creates once (and what the
  // sanitizers check about it, which needs descriptors of their own) exists before they run out.
  {
    auto bytes =
        test_support::raw_http(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_THAT(bytes, HasSubstr("200 OK"));
  }
  // The server's clean-up after that connection runs after the answer.
  std::this_thread::sleep_for(100ms);
  // The descriptor limit and the table it bounds belong to the whole process, which is how the
  // test thread can starve the server thread. The old limit is kept so that it can be put back.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The connection is made before the descriptors run out; the kernel completes it and it
  // waits in the listening queue.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> filler;
  {
    // Only the soft limit is lowered, so the process may raise it again later. The small value
    // keeps the number of descriptors to fill low.
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Each dup takes a free descriptor until none is left, and the check after the loop makes sure
    // that it stopped for that reason and no other.
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The last descriptor goes too: accept now fails with EMFILE.
    filler.push_back(::dup(0));
  }
  // A loop that retries at once would burn close to the full 300 ms of processor time, while one
  // that waits uses almost none. The bound of 100 ms lies between the two, with room for a slow
  // machine.
  auto before = cpu_time_of(thread);
  std::this_thread::sleep_for(300ms);
  auto used = cpu_time_of(thread) - before;
  // The descriptors have to come back before the request is sent, since the server needs one to
  // accept the waiting connection.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(used, 100ms) << "the accept loop kept asking";

  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // No second connection is made, so an answer here means that the server went back to the queued
  // one by itself once descriptors were free.
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string answer;
  char buf[4096];
  // Reads until recv returns 0, which happens when the server closes; the Connection: close header
  // in the request asks for that.
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(client);
  EXPECT_THAT(answer, HasSubstr("200 OK"));
  server.request_exit();
  thread.join();
}

TEST(HttpServerConnections, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // A soft limit above the hard one would be rejected, hence the minimum. With a hard limit of
  // 4096, the soft limit drops to 512 and must be back at 4096 after the call.
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  net::raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  // Put back because the limit is process-wide and would carry over into tests that run later in
  // the same process.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(HttpServerConnections, KeepAliveContinueAndBrokenRequests) {
  auto app = std::make_shared<net::HttpApp>();
  app->route("POST", "/echo",
             [](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
               co_return json::value(request.body);
             });
  Served served(app);

  // Two requests on one connection, answered in turn.
  auto two = test_support::split_answers(test_support::raw_http(
      served.port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo"));
  // Both requests are in one piece of text, so only the Content-Length of 3 tells the server where
  // the first body ends and the next request begins. The first has no Connection header and must
  // leave the connection open.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].body, R"("one")");
  EXPECT_EQ(two[1].body, R"("two")");

  // A client that waits for leave to send its body gets it.
  auto continued = test_support::split_answers(test_support::raw_http(
      served.port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\nhi"));
  // The interim 100 counts as an answer of its own, so the real one is at index 1. The 100 has to
  // be sent although the body already follows in the same bytes.
  ASSERT_EQ(continued.size(), 2u);
  EXPECT_EQ(continued[0].status, 100);
  EXPECT_EQ(continued[1].body, R"("hi")");

  auto broken =
      test_support::split_answers(test_support::raw_http(served.port(), "NONSENSE\r\n\r\n"));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].status, 400);

  // Refused on its head alone, before a byte of the body has come.
  auto huge = test_support::split_answers(test_support::raw_http(
      served.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"));
  // The head announces 2000000 bytes and none are sent, so a server that waited for the body
  // before checking its size would not give this answer.
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].status, 413);
}

TEST(HttpServerLifecycle, HooksRunAroundServingAndExitCancelsWaitingWork) {
  auto app = std::make_shared<net::HttpApp>();
  // The order of the entries is the point of this test. Hooks and handlers add to it from the
  // server thread while the test thread looks at it, so access is locked until the server has
  // stopped.
  std::vector<std::string> log;
  std::mutex log_mutex;
  auto note = [&](std::string s) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(s));
  };
  // A background task on the loop, started by the start-up hook and cancelled by the shutdown
  // hook, as an engine loop is.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  app->on_startup([&, cancel](const asio::any_io_executor& loop) {
    note("startup");
    // The lambda captures nothing and takes the executor as a parameter, because parameters are
    // copied into the coroutine frame. Captures would be left dangling once the start-up hook
    // returns and the closure is gone.
    auto task = [](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::steady_timer forever(ex, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    };
    auto job = task(loop);
    // Cancelling makes the timer wait throw inside the task, which arrives here as a non-null
    // exception pointer. A null one would mean that the hour had really passed.
    asio::co_spawn(loop, std::move(job),
                   asio::bind_cancellation_slot(cancel->slot(), [&](std::exception_ptr e) {
                     note(e ? "task cancelled" : "task ended");
                   }));
  });
  // Holds its own share of the signal, which must outlive the task because the task's cancellation
  // slot belongs to it.
  app->on_shutdown([&, cancel] {
    note("shutdown");
    cancel->emit(asio::cancellation_type::terminal);
  });
  app->route("GET", "/hang", [&](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
    note("hang");
    // An hour is far longer than the test, so only the server's own cancelling at exit can end
    // this handler.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return json::value("never");
  });
  app->route("GET", "/ok", answering("ok"));
  std::atomic<int> posts{0};
  // Used only to observe: it counts POST requests and lets everything pass. The guard runs before
  // the method check, so it also sees the POST to /ok, which has only a GET route and ends in 405.
  app->set_guard([&](const net::ServerRequest& request) -> std::optional<net::ServerResponse> {
    if (request.method == "POST") ++posts;
    return std::nullopt;
  });

  auto served = std::make_unique<Served>(app);
  EXPECT_EQ(served->call("GET", "/ok").body, R"("ok")");
  // Turns either outcome into a string, so the future holds "answered" or the kind of transport
  // error, and the test can compare it after the stop.
  auto hanging = std::async(std::launch::async, [&] {
    try {
      served->call("GET", "/hang");
      return std::string("answered");
    } catch (const net::TransportError& e) {
      return e.kind();
    }
  });
  // An idle kept-alive connection must not hold up the exit either.
  auto idle = std::async(std::launch::async, [port = served->port()] {
    return test_support::raw_http(port, "POST /ok HTTP/1.1\r\nHost: x\r\n\r\n", 30);
  });
  // Stopping earlier could reach the server before the request does, and then no handler would be
  // waiting for the exit to cancel.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), "hang") != log.end();
  }));
  // The idle connection's request has reached the server; its answer goes out in the same
  // turn of the loop.
  ASSERT_TRUE(test_support::eventually([&] { return posts == 1; }));
  served->stop();  // returns only once every connection and the task have ended
  // The hanging request is dropped and not answered: its client sees the connection close before
  // any response.
  EXPECT_EQ(hanging.get(), "RemoteProtocolError");
  EXPECT_THAT(idle.get(), HasSubstr("405"));
  // The lock is no longer needed, as the server thread has been joined. The exact list also rules
  // out a second run of a hook and a task that ended normally.
  EXPECT_EQ(log, (std::vector<std::string>{"startup", "hang", "shutdown", "task cancelled"}));

  // An exit asked for before serving ends the server as soon as it has started.
  net::HttpServer early(std::make_shared<net::HttpApp>());
  // Asked twice to show that repeating it does no harm. run is then called on the test thread
  // itself, so it must return by its own accord or the test would hang.
  early.request_exit();
  early.request_exit();
  early.run(net::BoundSocket::loopback());
  EXPECT_TRUE(early.started());
}

TEST(HttpServerLifecycle, BoundSocketNamesItsPortAndClosesWhenNotHandedOver) {
  std::uint16_t port;
  {
    auto socket = net::BoundSocket::loopback();
    port = socket.port();
    EXPECT_NE(port, 0);
    // After the move only the new object owns the socket. Both leave scope at the closing brace,
    // and the port has to be free from then on.
    auto moved = std::move(socket);
    EXPECT_EQ(moved.port(), port);
  }
  // Closed, so the port can be bound again.
  asio::io_context context;
  asio::ip::tcp::acceptor again(context);
  again.open(asio::ip::tcp::v4());
  boost::system::error_code ec;
  // The acceptor is opened and bound by hand, without the address reuse option, so the bind would
  // fail if the earlier socket were still open.
  again.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
