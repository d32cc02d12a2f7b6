/*
 * Runs the whole local API on a loopback port and checks its guards, status, settings, login and
 * engine commands as the window would use them. The fixture prepares settings that point at a fake
 * model server and a fake web service, but each test calls `start` itself, so it can place files
 * or handlers first. Requests then go over real HTTP, and their effect is checked in the answer,
 * in the settings loaded again from disk, in the runner's events, or in the requests the fakes
 * received.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/json_io.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/studio_api/app.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"
#include "zentadok_version.hpp"

using namespace desktop_agent;
using namespace desktop_agent::studio_api;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::FakeOllama;
using test_support::FakeWeb;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A local API started for real on loopback, over a fake model server and a fake web service,
// with the settings' secrets in an in-memory credential store.
struct StudioApiTest : ::testing::Test {
  // Declared first because the references below are bound to its members; `home`, `store`,
  // `tokens`, `runner` and `handle` are other names for the same objects, not copies.
  test_support::LocalApi api{"studio-test"};
  test_support::TempAgentHome& home = api.home;
  std::shared_ptr<test_support::MemoryCredentialStore>& store = api.store;
  TokenStore& tokens = api.tokens;
  FakeOllama ollama;
  FakeWeb web;
  test_support::TempDir ui;
  std::shared_ptr<EngineRunner>& runner = api.runner;
  std::optional<StudioHandle>& handle = api.handle;

  // The body runs before any member is destroyed, so the server stops while the fake services and
  // the window's folder still exist. The handle is empty in tests that never call `start`.
  ~StudioApiTest() override {
    if (handle) handle->stop();
  }

  // Saves the settings but starts nothing. The account's session and its password are fixed words
  // that later tests look for in the answers.
  StudioApiTest() {
    ollama.set_models({"qwen2.5vl:7b"});
    web.add_account("jana", "heslo", json::object{{"id", 7}, {"display_name", "Jana N."}},
                    "session-SECRET");
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    cfg.server_url = web.url();
    save_config(cfg, tokens);
    test_support::write_text(ui.path() / "index.html", "<p>okno</p>");
  }

  // `max_events` limits how many events the runner keeps. `groups` lets a test reach into the app
  // while it is being set up.
  void start(bool run_engine = false, std::size_t max_events = 500,
             std::vector<RouteGroup> groups = {}) {
    auto options = api.runner_options();
    options.max_events = max_events;
    api.start({.static_dir = ui.path(), .run_engine = run_engine, .route_groups = groups},
              std::move(options));
  }

  std::uint16_t port() const {
    // Searches from the end, because the first colon belongs to `http:`.
    return static_cast<std::uint16_t>(std::stoi(handle->url.substr(handle->url.rfind(':') + 1)));
  }

  // A request with the studio token, unless `headers` names the token header itself.
  net::Response call(std::string method, std::string target, std::string body = {},
                     net::Headers headers = {}, bool with_token = true) const {
    return test_support::studio_call(*handle, std::move(method), std::move(target), std::move(body),
                                     std::move(headers), with_token);
  }
  json::value call_json(std::string method, std::string target, std::string body = {}) const {
    // A status other than 200 is reported, but the body is still parsed and returned.
    auto response = call(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(response.status, 200) << response.body;
    return base::json_io::parse(response.body);
  }

  // Loads the settings from the file and the credential store again, so it shows what was saved
  // and not what an answer claimed.
  AppConfig saved() const { return load_config(tokens); }
  // Each detection of the model server asks it for `/api/tags`, so this count tells a fresh
  // detection from a reused one.
  std::size_t tag_requests() const {
    std::size_t n = 0;
    for (const auto& r : ollama.requests()) n += r.path() == "/api/tags";
    return n;
  }
  std::vector<std::string> event_messages() const {
    std::vector<std::string> out;
    // Starts from event 0 and takes up to 500, oldest first.
    for (const auto& e : runner->events_since(0, 500))
      out.push_back(std::string(e.at("message").as_string()));
    return out;
  }
};

// Returns the detail as JSON text, so a plain message keeps its quotation marks and a list of
// field errors can be searched as a string.
std::string detail(const net::Response& response) {
  return base::json_io::write(base::json_io::parse(response.body).as_object().at("detail"));
}

TEST(StudioToken, HasFortyThreeUrlSafeCharactersAndASixteenCharacterFloor) {
  std::regex form("^[A-Za-z0-9_-]{43}$");
  auto a = new_studio_token(), b = new_studio_token();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);

  test_support::TempAgentHome home;
  TokenStore tokens(std::make_shared<test_support::MemoryCredentialStore>(), "t");
  // The app needs a runner with settings, but no server is started: the token is checked while the
  // app is being created.
  EngineRunner::Options options;
  options.settings = std::make_shared<SettingsSource>(SettingsOptions{tokens, {}});
  auto runner = std::make_shared<EngineRunner>(std::move(options));
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string token;
    bool accepted;
  };
  // Characters count, not bytes: eight two-byte letters are sixteen bytes but too short.
  for (const auto& c : std::vector<Case>{{repeat("x", 15), false},
                                         {repeat("x", 16), true},
                                         {repeat("é", 8), false},
                                         {repeat("é", 15), false},
                                         {repeat("é", 16), true}}) {
    try {
      // Reaching the next line means the token was accepted; a refusal jumps to the handler. Each
      // case is therefore checked on exactly one of the two paths.
      create_studio_app(runner, c.token, false);
      EXPECT_TRUE(c.accepted) << c.token;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.accepted) << c.token;
      EXPECT_STREQ(e.what(), "Token studia musí mít aspoň 16 znaků.");
    }
  }
}

TEST_F(StudioApiTest, HandleNamesTheChosenPortAndTwoStartsHaveTwoTokens) {
  start();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(handle->url, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)$)")));
  EXPECT_NE(std::stoi(m[1]), 0);
  EXPECT_EQ(call("GET", "/api/status").status, 200);
  // Runs beside the first server, so the two need different ports as well as different tokens.
  auto other = start_studio_server({.run_engine = false, .tokens = tokens});
  EXPECT_NE(other.token, handle->token);
  EXPECT_NE(other.url, handle->url);
}

TEST_F(StudioApiTest, HostCheckAcceptsLoopbackNamesOnly) {
  start();
  auto p = std::to_string(port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost:" + p, 200},
      {"LOCALHOST", 200},
      {"127.0.0.1:" + p, 200},
      {"[::1]:" + p, 200},
      {" localhost ", 200},
      {"::1", 403},
      {"127.0.0.2:" + p, 403},
      {"0.0.0.0:" + p, 403},
      {"example.com", 403},
      {"localhost.example.com", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto response = call("GET", "/api/status", {}, {{"Host", c.host}});
    EXPECT_EQ(response.status, c.status) << "Host: " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(detail(response), R"("Nepovolený Host.")") << c.host;
    }
  }
  // A request without any Host header, the token notwithstanding.
  auto bytes = test_support::raw_http(port(), "GET /api/status HTTP/1.1\r\nx-studio-token: " +
                                                  handle->token + "\r\nConnection: close\r\n\r\n");
  // Written by hand above because an HTTP client adds the Host header by itself.
  auto answers = test_support::split_answers(bytes);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 403);
  EXPECT_EQ(answers[0].body, R"({"detail":"Nepovolený Host."})");

  // The Host check comes before the token check.
  EXPECT_EQ(call("GET", "/api/status", {}, {{"Host", "evil.example"}}, false).status, 403);
}

TEST_F(StudioApiTest, OriginMustNameTheHostExactly) {
  start();
  auto p = std::to_string(port());
  struct Case {
    std::string origin;
    std::string host;
    int status;
  };
  // The part of the origin after `://` must equal the Host value character for character. So
  // `LOCALHOST` is refused here, although the Host check would take it, and so is an address
  // without its port. Every Host in the table is an accepted one, which means that each 403 comes
  // from the origin.
  const Case cases[] = {
      {"http://127.0.0.1:" + p, "127.0.0.1:" + p, 200},
      {"http://localhost:" + p, "localhost:" + p, 200},
      {"127.0.0.1:" + p, "127.0.0.1:" + p, 200},  // no "://": the whole value counts
      {"", "127.0.0.1:" + p, 200},
      {"http://127.0.0.1:" + p, "localhost:" + p, 403},
      {"null", "127.0.0.1:" + p, 403},
      {"http://LOCALHOST:" + p, "localhost:" + p, 403},
      {"http://127.0.0.1", "127.0.0.1:" + p, 403},
      {"http://evil.example", "127.0.0.1:" + p, 403},
  };
  for (const auto& c : cases) {
    net::Headers headers{{"Host", c.host}};
    // An empty origin in the table stands for a request without the header, as a program other
    // than a browser would send it.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto response = call("GET", "/api/status", {}, headers);
    EXPECT_EQ(response.status, c.status) << "Origin: " << c.origin << ", Host: " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(detail(response), R"("Nepovolený původ požadavku.")");
    }
  }
}

TEST_F(StudioApiTest, TokenGuardsEveryApiPathButNotTheWindowFiles) {
  start();
  // The page itself loads without a token; only the paths under `/api/` ask for one.
  EXPECT_EQ(call("GET", "/", {}, {}, false).body, "<p>okno</p>");
  EXPECT_EQ(call("GET", "/index.html", {}, {}, false).status, 200);
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> token;
    int status;
  };
  // An unknown API path gives 401 without the token and 404 with it, so the token is checked
  // before the route is looked up. The right token with one more character is refused as well.
  const Case cases[] = {
      {"GET", "/api/status", std::nullopt, 401},
      {"GET", "/api/status", "wrong", 401},
      {"GET", "/api/status", "", 401},
      {"GET", "/api/status", handle->token + "x", 401},
      {"GET", "/api/nowhere", std::nullopt, 401},
      {"POST", "/api/pause", std::nullopt, 401},
      {"GET", "/api/nowhere", handle->token, 404},
      // No documentation pages: these fall to the static files.
      {"GET", "/docs", std::nullopt, 404},
      {"GET", "/openapi.json", std::nullopt, 404},
      {"GET", "/redoc", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    net::Headers headers;
    // No value sends no header at all, while an empty string sends an empty header; both are
    // refused. The helper is told not to add the real token on its own.
    if (c.token) headers.emplace_back("x-studio-token", *c.token);
    auto response = call(c.method, c.path, {}, headers, false);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(detail(response), R"("Neplatný token studia.")");
    }
  }
  // The refused pause request did not reach the engine, or its event would be here.
  EXPECT_THAT(event_messages(), Not(::testing::Contains("Zpracování pozastaveno.")));

  // Nothing beside the user interface folder is served.
  test_support::write_text(ui.path().parent_path() / "outside.txt", "secret");
  // Sent as raw bytes so that no client can tidy the `..` away before the server sees it.
  auto bytes = test_support::raw_http(
      port(), "GET /../outside.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(bytes, HasSubstr("404 Not Found"));
  EXPECT_THAT(bytes, Not(HasSubstr("secret")));
}

// The folder is checked when the server starts, so a wrong path shows up there and not as a 404 on
// the first page.
TEST_F(StudioApiTest, AMissingUserInterfaceFolderStopsTheStart) {
  EXPECT_THROW(start_studio_server({.static_dir = ui.path() / "missing", .tokens = tokens}),
               net::ServerSetupError);
}

TEST_F(StudioApiTest, StatusReusesTheDetectionForFiveSecondsOllamaNever) {
  start();
  auto status = call_json("GET", "/api/status").as_object();
  // The window gets the members in this order; Boost.JSON keeps the order it parsed.
  std::vector<std::string> keys;
  for (const auto& member : status) keys.push_back(std::string(member.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "engine", "ollama", "web", "folders",
                                            "storage", "problem"}));
  // The program's one version, the one `orlenza --version` prints.
  EXPECT_EQ(status.at("version").as_string(), base::PROGRAM_VERSION);
  EXPECT_EQ(base::json_io::write(status.at("engine")),
            R"({"state":"idle","paused":false,"last_sync":null,"last_analyze":null,)"
            R"("last_error":null,"progress":null,"colour":"green"})");
  EXPECT_EQ(base::json_io::write(status.at("ollama")),
            R"({"running":true,"models":["qwen2.5vl:7b"],"vision_model":"qwen2.5vl:7b",)"
            R"("message":null,"url":")" +
                ollama.url() + R"(","mode":"local"})");
  EXPECT_EQ(base::json_io::write(status.at("web")),
            R"({"server_url":")" + web.url() + R"(","logged_in":false,"username":""})");
  EXPECT_EQ(status.at("storage"), (json::object{{"secure_token_store", true}}));
  EXPECT_EQ(status.at("problem"), nullptr);
  // The first status has to ask the model server once.
  EXPECT_EQ(tag_requests(), 1u);

  call_json("GET", "/api/status");
  // Still one: the second status, coming right after, used the remembered detection.
  EXPECT_EQ(tag_requests(), 1u);
  call_json("GET", "/api/ollama");
  call_json("GET", "/api/ollama");
  // `/api/ollama` asks anew each time, so its two calls bring the count from 1 to 3.
  EXPECT_EQ(tag_requests(), 3u);
  // A change of settings empties the cache.
  call_json("PUT", "/api/settings", "{}");
  call_json("GET", "/api/status");
  // The empty update changed no value, yet it was enough to make the next status ask again.
  EXPECT_EQ(tag_requests(), 4u);

  // A failing detection is a record, not an error.
  ollama.set_tags_answer(Answer::text("nope", 500));
  // A 500 from the model server still gives a 200 answer here, with `running` false and the reason
  // in `message`.
  auto record = call_json("GET", "/api/ollama").as_object();
  EXPECT_EQ(record.at("running"), false);
  EXPECT_EQ(record.at("models"), json::array{});
  EXPECT_EQ(record.at("vision_model"), nullptr);
  EXPECT_TRUE(record.at("message").is_string());
  // The state of the credential store is shown at once, so it is not part of what the status
  // reuses.
  store->present = false;
  EXPECT_EQ(call_json("GET", "/api/status").at("storage").at("secure_token_store"), false);
}

TEST_F(StudioApiTest, AgentRowsCountPendingDocumentsPerFolder) {
  start();
  auto cfg = saved();
  auto folder = agent_folder(cfg, &load_agents().front());
  fs::create_directories(folder);
  // The first agent's folder gets one document of each sort: `a.jpg` waits, `b.png` has a sidecar
  // and counts as done whatever its content, and `notes.txt` is of a type the agent does not read.
  // Only the first makes up the pending count of 1.
  test_support::write_text(folder / "a.jpg", test_support::make_raster({20, 10}));
  test_support::write_text(folder / "b.png", "x");
  test_support::write_text(folder / "b.png.zentadok.json", "{}");
  test_support::write_text(folder / "notes.txt", "x");
  auto rows = call_json("GET", "/api/agents").as_array();
  ASSERT_EQ(rows.size(), load_agents().size());
  const auto& first = rows.at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& member : first) keys.push_back(std::string(member.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "folder", "fields", "pending",
                                            "unsupported"}));
  EXPECT_EQ(first.at("id"), json::value(load_agents().front().id));
  EXPECT_EQ(first.at("folder"), json::value(folder.string()));
  EXPECT_EQ(first.at("fields").as_int64(),
            static_cast<std::int64_t>(load_agents().front().extraction_schema.size()));
  EXPECT_EQ(first.at("pending"), 1);
  // The second agent's folder holds no documents, or may not exist at all, and counts as zero.
  EXPECT_EQ(rows.at(1).at("pending"), 0);
  auto status = call_json("GET", "/api/status");
  // The status carries the same rows as the agents endpoint, so the two views cannot disagree.
  EXPECT_EQ(status.at("folders").at("agents"), json::value(rows));
  EXPECT_EQ(status.at("folders").at("base"), json::value(cfg.base_path().string()));
}

// A folder scan that hangs (a slow disk, a network share) holds up neither the events nor the
// engine commands: it waits on the worker pool, not on the event loop.
TEST_F(StudioApiTest, ASlowFolderScanHoldsUpNoOtherRequest) {
  std::promise<void> entered;
  // The scan runs once per agent folder, but a promise can be fulfilled only once; a second
  // `set_value` would throw. The atomic exchange lets just the first scan signal.
  std::atomic<bool> first{true};
  std::promise<void> release;
  // Shared, because several scans wait for the same release, possibly on different threads.
  std::shared_future<void> released = release.get_future().share();
  auto slow_scan = [&](const fs::path& folder) {
    if (first.exchange(false)) entered.set_value();
    released.wait();
    return count_documents(folder);
  };
  // The route group receives the app during setup, which is the moment to swap the folder scan for
  // the slow one.
  start(false, 500, {[&](StudioApp& app) { app.state->count_folder = slow_scan; }});
  auto agents = std::async(std::launch::async, [&] { return call("GET", "/api/agents"); });
  // Waits until a scan is really hanging; without this the requests below might be answered before
  // the scan begins and prove nothing.
  entered.get_future().wait();
  // These checks do not end the test on failure. An early return would skip the release, and the
  // destructor of `agents` would then wait for a request that is still held up.
  EXPECT_EQ(call("GET", "/api/events").status, 200);
  EXPECT_EQ(call("POST", "/api/pause").status, 200);
  EXPECT_EQ(call("GET", "/api/settings").status, 200);
  release.set_value();
  EXPECT_EQ(agents.get().status, 200);
}

TEST_F(StudioApiTest, EngineIsWorkingWhileACycleRunsAndTheApiStillAnswers) {
  auto cfg = saved();
  auto folder = agent_folder(cfg, &load_agents().front());
  fs::create_directories(folder);
  test_support::write_text(folder / "a.jpg", test_support::make_raster({20, 10}));
  std::promise<void> asked;
  // The model may be asked more than once, while the promise takes a single signal.
  std::atomic<bool> once{false};
  // The model answers only once the test has looked.
  auto held = std::make_shared<test_support::Gate>();
  // The handler returns at once and the gate holds back only the answer, so the engine is kept in
  // the middle of its analysis for as long as the test needs.
  ollama.on_chat([&](const json::object&, int) {
    if (!once.exchange(true)) asked.set_value();
    Answer answer = FakeOllama::chat_answer("{}");
    answer.held_by = held;
    return answer;
  });
  // The picture is already in the folder, so the engine's first cycle finds it.
  start(/*run_engine=*/true);
  asked.get_future().wait();
  auto engine = call_json("GET", "/api/status").at("engine");
  // The API says "working" where the runner itself says "analyzing".
  EXPECT_EQ(engine.at("state"), "working");
  EXPECT_EQ(runner->public_state(), "analyzing");
  // The document being read is not yet counted as done, hence 0 of 1.
  EXPECT_EQ(engine.at("progress"), (json::object{{"done", 0}, {"total", 1}, {"file", "a.jpg"}}));
  EXPECT_EQ(engine.at("colour"), "amber");
  held->open();
  // Opening the gate only lets the answer go; the time of the last analysis is set once the engine
  // has dealt with it, and the progress is gone by then.
  ASSERT_TRUE(test_support::eventually([&] { return runner->last_analyze().has_value(); }));
  EXPECT_EQ(call_json("GET", "/api/status").at("engine").at("progress"), nullptr);
}

// The status never tells that all is well while the model server, the model or the web fails:
// it names the problem and what to do.
TEST_F(StudioApiTest, StatusNamesTheProblemAndWhatToDo) {
  struct Case {
    const char* what;
    std::function<void(AppConfig&)> arrange;
    const char* kind;
    const char* action_part;
  };
  // Holds a port where connections are refused, so a case fails quickly instead of waiting for a
  // time-out. It has to outlive all the cases that use its address.
  test_support::RefusingPort refusing;
  const std::string unserved = refusing.url();
  // Each system starts programs its own way.
#ifdef _WIN32
  const char* start_ollama = "z nabídky Start";
#else
  const char* start_ollama = "ollama serve";
#endif
  // Each case breaks one thing in otherwise working settings. The two web cases also set a session
  // and a user, since the address matters only to someone who is logged in. The first of them has
  // an address that refuses the connection; the second uses plain http to a host that is not this
  // computer, which is refused before any connection and shows up as a failed cycle.
  const Case cases[] = {
      {"the model server is down", [&](AppConfig& cfg) { cfg.ollama_url = unserved; },
       "ollama_unreachable", start_ollama},
      {"the chosen model is missing", [](AppConfig& cfg) { cfg.model = "llava:13b"; },
       "model_missing", "obrazovce Model"},
      {"the web cannot be reached",
       [&](AppConfig& cfg) {
         cfg.session_token = "session";
         cfg.user_id = 7;
         cfg.server_url = unserved;
       },
       "web_unreachable", "z telefonu počkají"},
      {"the cycle fails on a web address that is not allowed",
       [](AppConfig& cfg) {
         cfg.session_token = "session";
         cfg.user_id = 7;
         cfg.server_url = "http://server.example";
       },
       "cycle_failed", "Spustit teď"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Its own agent home for each case, over the same fake model server.
    test_support::LocalApi fresh{"studio-problem"};
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    cfg.server_url = web.url();
    // Writes the agent definitions into the new home before the engine reads them.
    ensure_default_agents();
    c.arrange(cfg);
    save_config(cfg, fresh.tokens);
    fresh.start({.static_dir = ui.path(), .run_engine = true});
    // Both conditions are needed: before the first cycle the state is not "working" either, and
    // only an event shows that a cycle has taken place.
    ASSERT_TRUE(test_support::eventually([&] {
      return !fresh.runner->events_since().empty() && fresh.runner->state() != "working";
    }));
    auto status = base::json_io::parse(fresh.call("GET", "/api/status").body);
    const auto& problem = status.at("problem");
    ASSERT_TRUE(problem.is_object()) << base::json_io::write(status);
    EXPECT_EQ(problem.at("kind"), c.kind);
    EXPECT_THAT(std::string(problem.at("action").as_string()), HasSubstr(c.action_part));
    EXPECT_FALSE(problem.at("message").as_string().empty());
    // Stops this case's server and engine before the next case sets up a home of its own.
    fresh.handle->stop();
  }
}

TEST_F(StudioApiTest, StoppingEndsTheEngineLoopAndASecondStopReturnsAtOnce) {
  start(/*run_engine=*/true);
  // Makes sure the stop meets an engine that is waiting, not one that has yet to begin its first
  // cycle.
  ASSERT_TRUE(test_support::eventually([&] { return runner->waiting(); }));
  // The engine now waits for its poll interval: only the shutdown hook's cancellation ends that
  // wait; without it the handle would give up on the event loop after 10 seconds and leave the
  // engine waiting.
  auto stopping = std::async(std::launch::async, [&] { handle->stop(); });
  ASSERT_EQ(stopping.wait_for(test_support::PATIENCE), std::future_status::ready);
  EXPECT_FALSE(runner->waiting());
  // The handle stays usable after a stop, and asking again does no harm.
  handle->stop();
  // Nothing listens on the port any more, so the client cannot connect.
  EXPECT_THROW(call("GET", "/api/status"), net::TransportError);
}

TEST_F(StudioApiTest, SettingsRangesAreCheckedBeforeAnythingIsSaved) {
  start();
  struct Case {
    std::string body;
    int status;
  };
  // Values on both sides of each limit: 10 to 3600 seconds and 1 to 100 MB. A number in quotes or
  // a word in place of true is refused and not converted. The model name of 201 characters is too
  // long, and the body has to be an object.
  const Case cases[] = {
      {R"({"poll_seconds": 9})", 422},
      {R"({"poll_seconds": 10})", 200},
      {R"({"poll_seconds": 3600})", 200},
      {R"({"poll_seconds": 3601})", 422},
      {R"({"max_download_mb": 0})", 422},
      {R"({"max_download_mb": 1})", 200},
      {R"({"max_download_mb": 100})", 200},
      {R"({"max_download_mb": 101})", 422},
      {R"({"poll_seconds": "60"})", 422},
      {R"({"model": ")" + std::string(201, 'm') + "\"}", 422},
      {R"({"mark_archived_on_server": "yes"})", 422},
      {"[]", 422},
  };
  for (const auto& c : cases) {
    // The file is read anew for each case, since the accepted cases before it have changed it.
    auto before = test_support::read_text(home.home() / "config.json");
    auto response = call("PUT", "/api/settings", c.body);
    EXPECT_EQ(response.status, c.status) << c.body << " " << response.body;
    if (c.status == 422) {
      EXPECT_EQ(test_support::read_text(home.home() / "config.json"), before) << c.body;
      // Range and type errors come as a list with one entry per field, while the base folder and
      // address errors in the tests below are a single text.
      EXPECT_TRUE(base::json_io::parse(response.body).at("detail").is_array()) << c.body;
    }
  }
  // The last accepted value of each setting remains, untouched by the refused ones that followed.
  EXPECT_EQ(saved().poll_seconds, 3600);
  EXPECT_EQ(saved().max_download_mb, 100);

  // Null and absent members change nothing; the answer is the public settings.
  auto answer = call_json("PUT", "/api/settings",
                          R"({"poll_seconds": null, "model": "  llava  ", "other": 1})")
                    .as_object();
  EXPECT_EQ(answer.at("poll_seconds"), 3600);
  // Surrounding spaces are trimmed, and the unknown member `other` was ignored without an error.
  EXPECT_EQ(answer.at("model"), "llava");
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.push_back(std::string(member.key()));
  // The secrets appear only as the flags `logged_in` and `has_gateway_key`, never as values.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"server_url", "base_folder", "poll_seconds", "model",
                                      "max_download_mb", "mark_archived_on_server", "ollama_url",
                                      "ollama_mode", "logged_in", "username", "has_gateway_key"}));
  EXPECT_EQ(call_json("GET", "/api/settings"), json::value(answer));
}

TEST_F(StudioApiTest, BaseFolderMustBeAbsoluteAfterHomeExpansionAndIsCreated) {
  start();
  // Two changes in one request, one valid and one not: an update is saved as a whole or not at
  // all.
  auto relative = call("PUT", "/api/settings", R"({"base_folder": "Doklady", "poll_seconds": 30})");
  EXPECT_EQ(relative.status, 422);
  EXPECT_EQ(detail(relative), R"("Složka musí být zadána celou cestou.")");
  EXPECT_EQ(saved().poll_seconds, 120);  // the valid change was not saved either

  auto expanded = call_json("PUT", "/api/settings", R"({"base_folder": " ~/Doklady/2025 "})");
  // `~` stands for the user's home and the surrounding spaces are dropped. Both levels, `Doklady`
  // and `2025`, are created.
  auto wanted = home.user_home() / "Doklady" / "2025";
  EXPECT_EQ(expanded.at("base_folder"), json::value(wanted.string()));
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(saved().base_folder, wanted.string());

  test_support::write_text(home.root() / "a-file", "x");
  auto before = test_support::read_text(home.home() / "config.json");
  for (const auto& unwritable :
       {(home.root() / "a-file" / "sub").string(), (home.root() / "cut").string() + "\\u0000off"}) {
    auto blocked = call("PUT", "/api/settings", R"({"base_folder": ")" + unwritable + "\"}");
    EXPECT_EQ(blocked.status, 422) << unwritable;
    EXPECT_EQ(detail(blocked), R"("Do této složky nelze zapisovat.")") << unwritable;
  }
  EXPECT_FALSE(fs::exists(home.root() / "cut"));
  EXPECT_EQ(test_support::read_text(home.home() / "config.json"), before);

  auto reset = call_json("PUT", "/api/settings", R"({"base_folder": ""})");
  // The answer shows the folder that will be used, while the saved value stays empty, so it keeps
  // meaning the default.
  EXPECT_EQ(reset.at("base_folder"), json::value((home.user_home() / "Zentadok").string()));
  EXPECT_EQ(saved().base_folder, "");
}

TEST_F(StudioApiTest, AnotherWebAddressLogsOut) {
  start();
  call_json("POST", "/api/login", R"({"username": "jana", "password": "heslo"})");
  ASSERT_TRUE(saved().user_id);

  // The same address with spaces around it is no change, so the login survives.
  call_json("PUT", "/api/settings", R"({"server_url": "  )" + web.url() + R"(  "})");
  EXPECT_EQ(saved().session_token, "session-SECRET");

  // Plain http is accepted only for this computer, which is why the fake web service's own address
  // passes. The refused address leaves the login alone as well.
  auto refused = call("PUT", "/api/settings", R"({"server_url": "http://example.com"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(detail(refused), R"("Adresa webu musí používat https (výjimka jen localhost).")");
  EXPECT_EQ(saved().session_token, "session-SECRET");

  // A session belongs to the server that issued it, so a new address drops the token, the user id
  // and the name together.
  auto changed = call_json("PUT", "/api/settings", R"({"server_url": "https://zentadok.example"})");
  EXPECT_EQ(changed.at("logged_in"), false);
  auto cfg = saved();
  EXPECT_EQ(cfg.session_token, "");
  EXPECT_EQ(cfg.user_id, std::nullopt);
  EXPECT_EQ(cfg.username, "");
  EXPECT_EQ(cfg.server_url, "https://zentadok.example");
}

TEST_F(StudioApiTest, LoginTrimsTheNameAndAWrongPasswordKeepsTheStoredLogin) {
  start();
  auto answer = call_json("POST", "/api/login", R"({"username": "  jana ", "password": "heslo"})");
  EXPECT_EQ(base::json_io::write(answer),
            R"({"ok":true,"username":"jana","display_name":"Jana N."})");
  auto logins = web.requests_to("POST", "/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // The name reaches the web service already trimmed.
  EXPECT_EQ(base::json_io::parse(logins[0].body).at("username"), "jana");
  auto cfg = saved();
  EXPECT_EQ(cfg.session_token, "session-SECRET");
  // The token went to the credential store, under the service name the fixture was given.
  EXPECT_EQ(store->entries.at({"studio-test", "session_token"}), "session-SECRET");
  EXPECT_EQ(cfg.user_id, 7);
  EXPECT_THAT(event_messages(), ::testing::Contains("Přihlášen jako jana."));

  auto wrong = call("POST", "/api/login", R"({"username": "jana", "password": "spatne"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(detail(wrong), R"("Nesprávné uživatelské jméno nebo heslo.")");
  // The new login is saved only once the web has accepted it, so a typing error does not log the
  // user out.
  EXPECT_EQ(saved().session_token, "session-SECRET");
  EXPECT_EQ(saved().username, "jana");

  // An empty name, a missing password and an empty password are refused as bad input, not as a
  // wrong login.
  for (const auto& body : {R"({"username": "", "password": "x"})", R"({"username": "jana"})",
                           R"({"username": "jana", "password": ""})"})
    EXPECT_EQ(call("POST", "/api/login", body).status, 422) << body;

  // A web service that cannot be reached is a gateway failure with the web client's message.
  test_support::RefusingPort down;
  // Saving another address also ends the login, so the attempt below starts logged out.
  call_json("PUT", "/api/settings", R"({"server_url": ")" + down.url() + "\"}");
  auto unreachable = call("POST", "/api/login", R"({"username": "jana", "password": "heslo"})");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(detail(unreachable), R"("Web není dostupný (ConnectError).")");
}

TEST_F(StudioApiTest, LogoutAlwaysSavesAndTellsTheEvents) {
  start();
  // With no settings file and nobody logged in there is nothing to clear, but logout still writes
  // the settings.
  fs::remove(home.home() / "config.json");
  EXPECT_EQ(base::json_io::write(call_json("POST", "/api/logout")), R"({"ok":true})");
  EXPECT_TRUE(fs::exists(home.home() / "config.json"));
  EXPECT_THAT(event_messages(), ::testing::ElementsAre("Odhlášeno."));
  // Logging out is local: the web service is not told.
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(StudioApiTest, ConnectingAHomeModelServerSavesEvenWhenItIsOff) {
  start();
  // A public address is refused even with a key, and the saved address stays the one from the
  // fixture.
  auto public_address =
      call("POST", "/api/ollama/connect", R"({"url": "http://8.8.8.8:11434", "token": "k"})");
  EXPECT_EQ(public_address.status, 422);
  EXPECT_EQ(detail(public_address),
            R"("Adresa musí být v domácí síti (např. http://192.168.1.10:11435).")");
  EXPECT_EQ(saved().ollama_url, ollama.url());
  // An address from the home range, but the body names neither a port nor a token: refused too.
  EXPECT_EQ(call("POST", "/api/ollama/connect", R"({"url": "http://10.0.0.5"})").status, 422);

  // Nothing answers at this address. It is saved all the same, so a server that is switched off
  // can be set up in advance; `ok` says it was saved, `reachable` whether it answered. The spaces
  // around the address and the key are dropped.
  test_support::RefusingPort off;
  auto answer = call_json("POST", "/api/ollama/connect",
                          R"({"url": " )" + off.url() + R"( ", "token": " gw-SECRET "})");
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("reachable"), false);
  EXPECT_EQ(answer.at("message"),
            json::value("Ollama na " + off.url() + " neodpovídá (ConnectError)."));
  auto cfg = saved();
  EXPECT_EQ(cfg.ollama_url, off.url());
  EXPECT_EQ(cfg.ollama_token, "gw-SECRET");
  // Set together with the address; the return to the local server clears it again along with the
  // key.
  EXPECT_TRUE(cfg.allow_lan_ollama);
  EXPECT_THAT(event_messages(),
              ::testing::Contains("Sdílená Ollama nastavena (" + off.url() + ")."));
  EXPECT_EQ(call_json("GET", "/api/settings").at("has_gateway_key"), true);

  EXPECT_EQ(base::json_io::write(call_json("POST", "/api/ollama/local")), R"({"ok":true})");
  cfg = saved();
  EXPECT_EQ(cfg.ollama_url, DEFAULT_OLLAMA);
  EXPECT_EQ(cfg.ollama_token, "");
  EXPECT_FALSE(cfg.allow_lan_ollama);
  EXPECT_EQ(event_messages().back(), "Použije se Ollama na tomto počítači.");
}

TEST_F(StudioApiTest, EventsAreClampedToOneToFiveHundred) {
  // Keeps up to 1000 events, so none of the 600 below is dropped and the limit of 500 comes from
  // the request alone.
  start(false, 1000);
  for (int i = 0; i < 600; ++i) runner->emit("info", "control", fmt::format("e{}", i));
  struct Case {
    std::string query;
    std::size_t count;
    std::string first;
  };
  // Event ids start at 1, so `e598` has id 599. `since=598` leaves ids 599 and 600, which are
  // `e598` and `e599`. When more events match than the limit allows, the newest are kept:
  // `since=590` leaves ten, and a limit of 5 gives `e595` to `e599`. Without a limit there are
  // 200; 0 and -3 are raised to 1, and 1000 is lowered to 500.
  for (const auto& c : std::initializer_list<Case>{{"", 200, "e400"},
                                                   {"?limit=0", 1, "e599"},
                                                   {"?limit=-3", 1, "e599"},
                                                   {"?limit=1000", 500, "e100"},
                                                   {"?since=590&limit=5", 5, "e595"},
                                                   {"?since=598", 2, "e598"}}) {
    auto events = call_json("GET", "/api/events" + c.query).at("events").as_array();
    EXPECT_EQ(events.size(), c.count) << c.query;
    if (!events.empty()) {
      EXPECT_EQ(events.at(0).at("message"), json::value(c.first)) << c.query;
    }
  }
  // A number out of range is moved into it, but a text that is no number is an error.
  auto bad = call("GET", "/api/events?limit=abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_THAT(detail(bad), HasSubstr(R"("loc":["query","limit"])"));
}

TEST_F(StudioApiTest, EngineCommandsAnswerOkAndPauseTwiceGivesTwoEvents) {
  start();
  for (auto path : {"/api/pause", "/api/pause", "/api/resume", "/api/run"})
    EXPECT_EQ(base::json_io::write(call_json("POST", path)), R"({"ok":true})") << path;
  // Four commands, three events: the second pause is recorded although it changed nothing, and
  // `run` adds no event of its own.
  EXPECT_EQ(event_messages(),
            (std::vector<std::string>{"Zpracování pozastaveno.", "Zpracování pozastaveno.",
                                      "Zpracování pokračuje."}));
  // The path exists, but only for POST, hence 405 and not 404.
  EXPECT_EQ(call("GET", "/api/pause").status, 405);
}

TEST_F(StudioApiTest, NoAnswerCarriesASecret) {
  start();
  call_json("POST", "/api/login", R"({"username": "jana", "password": "heslo"})");
  // The login put a session into the settings; the gateway key is added by hand. Both contain the
  // word SECRET, so one search finds either.
  auto cfg = saved();
  cfg.ollama_token = "gw-SECRET";
  save_config(cfg, tokens);
  // The same without a credential store: the secrets then live in the settings file.
  for (bool keyring : {true, false}) {
    store->present = keyring;
    // Saved again only after the store has been switched off, because that is what moves the
    // secrets into the file.
    if (!keyring) save_config(cfg, tokens);
    for (auto [method, path, body] :
         std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"GET", "/api/status", ""},
             {"GET", "/api/settings", ""},
             {"PUT", "/api/settings", "{}"},
             {"GET", "/api/agents", ""},
             {"GET", "/api/ollama", ""},
             {"GET", "/api/events", ""},
             {"POST", "/api/login", R"({"username": "jana", "password": "heslo"})"},
         }) {
      auto response = call(method, path, body);
      EXPECT_EQ(response.status, 200) << path;
      EXPECT_THAT(response.body, Not(HasSubstr("SECRET"))) << method << " " << path;
      // The password was sent in the login request itself and must not come back in the answer or
      // in an event.
      EXPECT_THAT(response.body, Not(HasSubstr("heslo"))) << method << " " << path;
    }
  }
  // Both secrets are still in use at the end, so the searches above did not pass merely because
  // there was nothing to find.
  auto settings = call_json("GET", "/api/settings");
  EXPECT_EQ(settings.at("logged_in"), true);
  EXPECT_EQ(settings.at("has_gateway_key"), true);
}

TEST_F(StudioApiTest, ADamagedSettingsFileIsAnUntranslatedFailure) {
  start();
  test_support::write_text(home.home() / "config.json", "{ broken");
  auto response = call("GET", "/api/settings");
  EXPECT_EQ(response.status, 500);
  // Gives the kind of the error but nothing of the file's content.
  EXPECT_EQ(detail(response), R"("Neočekávaná chyba: JsonParseError")");
}

}  // namespace

namespace {

TEST_F(StudioApiTest, AgentDefinitionsAreReadCheckedAndReplacedDocumentsStay) {
  start();
  auto content = call_json("GET", "/api/agents/definitions").as_object();
  // The definitions endpoint returns the agents file as it is, with nothing added or left out.
  EXPECT_EQ(json::value(content), base::json_io::parse(test_support::read_text(agents_path())));
  // A reference into `content`, which is why the changes below are made on the copies `broken` and
  // `next`.
  auto& agents = content.at("agents").as_array();
  ASSERT_GE(agents.size(), 2u);

  // A broken rule: 422 with the agents file's own words, and the file as it was.
  const std::string before = test_support::read_text(agents_path());
  auto broken = content;
  // A field name with a capital letter breaks the naming rule, while the rest of the definitions
  // stays valid.
  broken["agents"].as_array()[0].as_object()["extraction_schema"].as_array().emplace_back(
      json::object{{"name", "Cena"}});
  auto refused = call("PUT", "/api/agents/definitions", base::json_io::write(broken));
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(detail(refused),
              HasSubstr("Název pole: malá písmena, číslice a podtržítko, začíná písmenem."));
  EXPECT_EQ(call("PUT", "/api/agents/definitions", "nic").status, 422);
  // Neither the broken rule nor the body that is not JSON touched the file.
  EXPECT_EQ(test_support::read_text(agents_path()), before);

  // Removing the first agent and adding a template: the next load reads it; the removed
  // agent's documents and results stay where they were.
  auto cfg = saved();
  auto removed = load_agents().front();
  // Computed while the agent still exists; after it is removed, its definition can no longer be
  // loaded to find the folder.
  auto folder = agent_folder(cfg, &removed);
  fs::create_directories(folder);
  test_support::write_text(folder / "a.jpg", "x");
  test_support::write_text(folder / "a.jpg.zentadok.json", "{}");
  auto templates = call_json("GET", "/api/agents/templates").as_array();
  ASSERT_FALSE(templates.empty());
  auto next = content;
  auto& list = next["agents"].as_array();
  list.erase(list.begin());
  // The new agent goes to the end, where the checks below look for it.
  list.emplace_back(templates.at(0));
  auto saved_content = call_json("PUT", "/api/agents/definitions", base::json_io::write(next));
  EXPECT_EQ(saved_content, json::value(next));
  auto loaded = load_agents();
  // One agent removed and one added, so the number is the same as before.
  EXPECT_EQ(loaded.size(), agents.size());
  EXPECT_EQ(loaded.back().id, std::string(templates.at(0).at("id").as_string()));
  EXPECT_TRUE(fs::exists(folder / "a.jpg"));
  EXPECT_TRUE(fs::exists(folder / "a.jpg.zentadok.json"));
  auto rows = call_json("GET", "/api/agents").as_array();
  // The running server shows the new list without a restart.
  EXPECT_EQ(rows.back().at("id"), templates.at(0).at("id"));
}

}  // namespace
