/*
 * Runs a heartbeat service against a fake web service and checks what it sends and what it
 * remembers of the answer. The fixture saves settings and a login token, then builds an engine
 * runner whose agents loader the test controls. A service reads its settings through a callback,
 * so a test can change the saved configuration between reports. Some tests call send_once or
 * build_payload directly, which keeps them free of timing; the last two drive the background loop
 * through start and stop and poll for its effects.
 */
#include "orlenza/heartbeat.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/json_io.hpp"
#include "desktop_agent/runner.hpp"
#include "net/run_blocking.hpp"
#include "orlenza/device.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace orlenza;
using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::eventually;
using test_support::FakeWeb;
using test_support::RecordedRequest;

namespace {

// Gives an empty string when n is zero or less.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An agent home logged in to a fake web service, settings secrets in memory, and agents whose
// folders the test fills. The agents loader can be told to fail or to hold the engine's cycle.
struct HeartbeatTest : ::testing::Test {
  test_support::TempAgentHome home;
  std::shared_ptr<test_support::MemoryCredentialStore> store =
      std::make_shared<test_support::MemoryCredentialStore>();
  // Built from store, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  TokenStore tokens{store, "heartbeat-test"};
  FakeWeb web;
  // The loader copies this vector on each call, so the heartbeat's count sees its content at that
  // moment.
  std::vector<AgentDefinition> agents;
  std::atomic<bool> agents_fail{false};
  // While set, the engine's cycle waits in the agents loader (the heartbeat's own calls pass).
  std::atomic<bool> hold_cycle{false};
  std::atomic<bool> cycle_held{false};
  // Declared last and so destroyed first: its destructor stops and joins the workers while the
  // flags, agents and fake service they may use still exist.
  boost::asio::thread_pool pool{2};

  HeartbeatTest() {
    web.accept_token("device-token");
    AppConfig cfg;
    cfg.server_url = web.url();
    cfg.session_token = "device-token";
    save_config(cfg, tokens);
    save_heartbeat_settings(true, "Kancelář 1");
    // These three files are the pending count of 3 that the expected bodies below contain.
    add_agent("uctenky", 3);
  }

  // The id serves as name and folder name too. The files are named 0.jpg, 1.jpg and so on, and
  // hold one byte, enough to be counted as waiting documents.
  void add_agent(std::string id, int pending) {
    AgentDefinition agent;
    agent.id = id;
    agent.name = id;
    agent.target_local_folder = (home.root() / "docs" / id).string();
    fs::create_directories(agent.target_local_folder);
    for (int i = 0; i < pending; ++i)
      test_support::write_text(fs::path(agent.target_local_folder) / (std::to_string(i) + ".jpg"),
                               "x");
    agents.push_back(std::move(agent));
  }

  // Loads, changes and saves the whole configuration, so fields that the change leaves alone keep
  // their values. A service made earlier by service() sees the result at its next read.
  void update(const std::function<void(AppConfig&)>& change) {
    AppConfig cfg = load_config(tokens);
    change(cfg);
    save_config(cfg, tokens);
  }

  // A given address is saved to the configuration and stays there for later runners; an empty one
  // keeps whatever was saved last. The loader captures the fixture, so the runner must not be used
  // after it.
  std::shared_ptr<EngineRunner> make_runner(std::string ollama_url = "") {
    if (!ollama_url.empty()) update([&](AppConfig& c) { c.ollama_url = ollama_url; });
    EngineRunner::Options options;
    options.workers = pool.get_executor();
    options.settings = std::make_shared<SettingsSource>(SettingsOptions{tokens, options.workers});
    options.agents_loader = [this] {
      if (agents_fail) throw std::runtime_error("agents");
      // The exchange takes the request to hold and clears it in one step, so one loader call stops
      // here and the following ones return at once. Without that, the heartbeat's own count would
      // wait too.
      if (hold_cycle.exchange(false)) {
        // The flag works both ways: true tells the test that the cycle has arrived, and the test
        // sets it back to false to let the cycle go on.
        cycle_held = true;
        while (cycle_held) std::this_thread::sleep_for(5ms);
      }
      return agents;
    };
    return std::make_shared<EngineRunner>(std::move(options));
  }

  // Passes a settings callback over the fixture's token store, evaluated at each read. Without a
  // runner the service has no engine to ask and falls back to defaults.
  HeartbeatService service(std::shared_ptr<EngineRunner> runner = nullptr,
                           std::chrono::duration<double> interval = HEARTBEAT_INTERVAL_SECONDS) {
    return HeartbeatService(runner, interval, [this] { return load_config(tokens); });
  }

  // Returns the reports received so far as a list of its own, so tests compare its size before and
  // after or take its last element.
  std::vector<RecordedRequest> reports() const {
    return web.requests_to("POST", "/api/studio/heartbeat");
  }
};

// Builds the expected body as text. Comparing whole strings means that an extra, missing or
// reordered field fails the test, not just a wrong value. The device name is the one saved by the
// fixture's constructor.
std::string body_for(const std::string& device_id, std::string_view state, bool ollama,
                     std::string_view mode, const json::value& model, std::int64_t pending) {
  return base::json_io::write(json::object{{"device_id", device_id},
                                           {"device_name", "Kancelář 1"},
                                           {"app_version", "1.0.0"},
                                           {"state", state},
                                           {"ollama_running", ollama},
                                           {"source_mode", mode},
                                           {"model", model},
                                           {"pending", pending}});
}

TEST_F(HeartbeatTest, AReportCarriesExactlyTheEngineFactsForEachState) {
  test_support::FakeOllama ollama;
  ollama.set_models({"qwen2.5vl:7b"});
  test_support::RefusingPort no_ollama;
  auto run_cycle = [](EngineRunner& runner) { net::run_blocking(runner.run_cycle()); };
  // Here prepare brings a new runner into the wanted state before the report; the fields after it
  // are the values expected in the body.
  struct Case {
    std::string label;
    std::string ollama_url;
    std::function<void(EngineRunner&)> prepare;
    std::string state;
    bool ollama_running;
    json::value model;
    std::int64_t pending;
  };
  // Analysing: the report is made while a cycle is under way.
  {
    auto runner = make_runner(no_ollama.url());
    // Set before the cycle's thread starts, while the heartbeat reports only after cycle_held is
    // seen, so it is the cycle that gets held.
    hold_cycle = true;
    std::thread cycle([&] { run_cycle(*runner); });
    ASSERT_TRUE(eventually([&] { return cycle_held.load(); }));
    auto heartbeat = service(runner);
    EXPECT_EQ(heartbeat.send_once(), 200);
    // Releases the loader; the join then lets the cycle finish before the runner leaves the block.
    cycle_held = false;
    cycle.join();
    // The model server's address refuses connections, yet ollama_running is true: the held cycle
    // has not found that out yet.
    EXPECT_EQ(reports().back().body,
              body_for(heartbeat.device_id(), "analyzing", true, "local", nullptr, 3));
  }
  // The order matters. The refusing address saved by the block above is still in force for the
  // first three cases, which expect true because no cycle has got as far as the server. The
  // analysed case comes last because its sidecars stay on disk, and a later case would find 0
  // documents pending instead of 3.
  const std::vector<Case> cases{
      {"fresh", "", [](EngineRunner&) {}, "idle", true, nullptr, 3},
      {"paused", "", [](EngineRunner& r) { r.pause(); }, "paused", true, nullptr, 3},
      {"failed cycle", "",
       [&](EngineRunner& r) {
         // Stays set while the report is made, so the heartbeat's own count fails as well and 0 is
         // sent although three files wait.
         agents_fail = true;
         run_cycle(r);
       },
       "error", true, nullptr, 0},
      {"model server down", no_ollama.url(), run_cycle, "idle", false, nullptr, 3},
      // Analysed documents have their sidecars and wait no more.
      {"analysed", ollama.url(), run_cycle, "idle", true, "qwen2.5vl:7b", 0},
  };
  for (const auto& c : cases) {
    agents_fail = false;
    // A new runner for each case keeps a pause or an error from reaching the next one.
    auto runner = make_runner(c.ollama_url);
    c.prepare(*runner);
    auto heartbeat = service(runner);
    // The fake service collects reports across the cases, so the check is for one more than
    // before.
    std::size_t before = reports().size();
    EXPECT_EQ(heartbeat.send_once(), 200) << c.label;
    auto sent = reports();
    ASSERT_EQ(sent.size(), before + 1) << c.label;
    EXPECT_EQ(sent.back().body, body_for(heartbeat.device_id(), c.state, c.ollama_running, "local",
                                         c.model, c.pending))
        << c.label;
  }
}

TEST_F(HeartbeatTest, TheRequestGoesToOnePathWithTheBearerTokenAndNoDocumentContent) {
  update([&](AppConfig& c) {
    // The extra slashes must not reach the request: the target below has a single one at its
    // start.
    c.server_url = web.url() + "///";
    c.ollama_url = "http://192.168.1.10:11434";
  });
  auto heartbeat = service(make_runner());
  EXPECT_EQ(heartbeat.send_once(), 200);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/studio/heartbeat");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer device-token");
  EXPECT_EQ(sent[0].header("User-Agent"), "Zentadok-Studio/1.0.0");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_THAT(sent[0].body, ::testing::HasSubstr(R"("source_mode":"network")"));
  // This is the agent's id, name and folder name in one, so none of them may appear in the body.
  EXPECT_THAT(sent[0].body, ::testing::Not(::testing::HasSubstr("uctenky")));
  EXPECT_EQ(heartbeat.last_status_code(), 200);
  EXPECT_EQ(heartbeat.last_error(), std::nullopt);
}

// The login token lies in the engine's credential store only: found through its settings.
TEST_F(HeartbeatTest, WithARunnerTheSettingsComeFromItsSource) {
  // Unlike service(), this passes no settings callback, so the token can come only by way of the
  // runner.
  HeartbeatService heartbeat(make_runner());
  EXPECT_EQ(heartbeat.send_once(), 200);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer device-token");
}

TEST_F(HeartbeatTest, WithoutARunnerTheDefaultsAndTheSettingsModelAreSent) {
  struct Case {
    std::string model;
    json::value sent;
  };
  // The model from the settings is trimmed and cut to 100 characters: blanks alone become null,
  // and 150 letters are sent as 100. Pending is 0 despite the fixture's three files, since there
  // is no runner to count them.
  for (const auto& c : std::vector<Case>{{"", nullptr},
                                         {"   ", nullptr},
                                         {"  llava:7b  ", "llava:7b"},
                                         {repeat("m", 150), json::value(repeat("m", 100))}}) {
    update([&](AppConfig& cfg) { cfg.model = c.model; });
    auto heartbeat = service();
    EXPECT_EQ(base::json_io::write(heartbeat.build_payload()),
              body_for(heartbeat.device_id(), "idle", true, "local", c.sent, 0))
        << c.model;
  }
}

TEST_F(HeartbeatTest, PendingCountsAreCappedAtOneHundredThousand) {
  // A thousand agents sharing one folder of 101 documents: 101000 pending in all.
  agents.clear();
  add_agent("a0", 101);
  for (int i = 1; i < 1000; ++i) {
    // Copied before the push_back, which may move the vector's storage. The copy keeps the folder
    // of the first agent, so 101 files on disk count a thousand times.
    AgentDefinition copy = agents.front();
    copy.id = fmt::format("a{}", i);
    agents.push_back(std::move(copy));
  }
  EXPECT_EQ(service(make_runner()).build_payload().at("pending"), 100000);
}

TEST_F(HeartbeatTest, SwitchedOffOrLoggedOutNothingIsSent) {
  auto heartbeat = service(make_runner());
  // The service already exists at this point: the switch is read at each report, not once at
  // construction.
  save_heartbeat_settings(false, std::nullopt);
  EXPECT_EQ(heartbeat.send_once(), std::nullopt);
  EXPECT_TRUE(reports().empty());
  save_heartbeat_settings(true, std::nullopt);
  EXPECT_EQ(heartbeat.send_once(), 200);
  EXPECT_EQ(reports().size(), 1u);

  // A refused address leaves its error; logged out, nothing changes it and nothing is sent.
  update([](AppConfig& c) { c.server_url = "http://server.example"; });
  // No status comes back because the address is turned down for not using HTTPS.
  EXPECT_EQ(heartbeat.send_once(), std::nullopt);
  EXPECT_EQ(heartbeat.last_error(), "Server URL musí používat HTTPS.");
  update([](AppConfig& c) { c.session_token.clear(); });
  EXPECT_EQ(heartbeat.send_once(), std::nullopt);
  EXPECT_EQ(heartbeat.last_error(), "Server URL musí používat HTTPS.");
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HeartbeatTest, AnswersSetTheStatusAndA401DoesNotEndReporting) {
  // The handler reads this when it answers, so each case sets a new status without registering
  // another handler.
  std::atomic<int> status{200};
  web.on("POST", "/api/studio/heartbeat",
         [&](const RecordedRequest&) { return Answer::json(R"({"detail":"x"})", status); });
  auto heartbeat = service(make_runner());
  struct Case {
    int status;
    std::optional<std::string> error;
    bool expired;
  };
  // One service goes through the rows in order, and the order carries meaning: 401 marks the
  // session as expired, the four other failures leave that mark alone, and the 200 at the end
  // clears both mark and error. The 302 is reported as an error and not followed.
  for (const auto& c : std::vector<Case>{
           {401, "Přihlašovací relace vypršela (401).", true},
           // The login stays: the next report goes out with the same token.
           {429, "Překročen limit hlášení (429).", true},
           {409, "Dosažen limit počtu zařízení na účtu (409).", true},
           {503, "Chyba serveru (503).", true},
           {302, "Chyba serveru (302).", true},
           {200, std::nullopt, false},
       }) {
    status = c.status;
    EXPECT_EQ(heartbeat.send_once(), c.status);
    EXPECT_EQ(heartbeat.last_status_code(), c.status);
    EXPECT_EQ(heartbeat.last_error(), c.error) << c.status;
    EXPECT_EQ(heartbeat.session_expired(), c.expired) << c.status;
  }
  for (const auto& r : reports()) EXPECT_EQ(r.header("Authorization"), "Bearer device-token");
  // A 401 leaves the stored login in place too.
  EXPECT_EQ(load_config(tokens).session_token, "device-token");
}

TEST_F(HeartbeatTest, AnUnreachableServiceDoesNotEndTheLoop) {
  test_support::RefusingPort refusing;
  update([&](AppConfig& c) { c.server_url = refusing.url(); });
  // The short interval brings the next attempt soon after the address changes; the default would
  // keep the loop waiting for a minute.
  auto heartbeat = service(make_runner(), 50ms);
  heartbeat.start();
  ASSERT_TRUE(eventually([&] { return heartbeat.last_error().has_value(); }));
  EXPECT_EQ(heartbeat.last_error(), "Nelze kontaktovat server: ConnectError");
  // No answer arrived, so there is no status to show, only the error.
  EXPECT_EQ(heartbeat.last_status_code(), std::nullopt);

  // The same loop reports as soon as the service can be reached.
  update([&](AppConfig& c) { c.server_url = web.url(); });
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
  // Waited for separately: the fake service records the request before the client has handled the
  // answer, so the old error may still stand when the report is first seen.
  ASSERT_TRUE(eventually([&] { return !heartbeat.last_error().has_value(); }));
  heartbeat.stop();
}

TEST_F(HeartbeatTest, TheLoopReportsAtOnceAndStopCutsItsWaitShort) {
  // Far below the interval (60 s) and the report's own time limit: a stop that waited for either
  // would take longer, however busy the machine.
  static_assert(HEARTBEAT_TIMEOUT > 10s && HEARTBEAT_INTERVAL_SECONDS > 10s);
  constexpr auto CUT_SHORT = 10s;
  // With the default interval the loop sleeps after its first report, so the second one expected
  // below comes from the restart.
  auto heartbeat = service(make_runner());
  heartbeat.stop();  // before start: nothing to stop
  heartbeat.start();
  heartbeat.start();  // already running
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }));

  auto began = std::chrono::steady_clock::now();
  heartbeat.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, CUT_SHORT);
  heartbeat.stop();

  // A new loop after stop, and a stop while a report waits for a silent server.
  web.on("POST", "/api/studio/heartbeat", [](const RecordedRequest&) {
    // The server takes the request, which is why it is counted, but leaves it without an answer.
    // The stop then has to cancel a report in flight rather than a sleep.
    Answer silent;
    silent.never = true;
    return silent;
  });
  heartbeat.start();
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  began = std::chrono::steady_clock::now();
  heartbeat.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, CUT_SHORT);
  EXPECT_EQ(heartbeat.last_error(), std::nullopt) << "a cancelled report is no failure";
}

}  // namespace
