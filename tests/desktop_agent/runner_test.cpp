/*
 * Drives EngineRunner through single cycles and through its repeating loop, with a fake model
 * server, a fake web service and settings kept in the fixture. Single cycles go through
 * net::run_blocking on the test's thread, while LoopThread runs loop() on a thread of its own and
 * can cancel it. The runner reads settings and agents through callbacks into the fixture, so a
 * test that changes them between cycles changes what the next cycle sees. Results are read back
 * through events, state, health, progress and the current wait. Loop tests first wait until the
 * runner reports that it is waiting, because a wake-up sent earlier has no effect.
 */
#include "desktop_agent/runner.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/engine_health.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/hanging_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::eventually;
using test_support::FakeOllama;

namespace {

// Uses at(), which throws when an event has no message, so a malformed event fails the test
// instead of being passed over.
std::vector<std::string> messages_of(const std::vector<json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::string(e.at("message").as_string()));
  return out;
}

// The id and folder are pasted into the JSON text unescaped, so they must hold no quotes or
// backslashes. The one rule fires above 100: a model reply of 250 raises a high alert, a reply of
// 5 raises none.
AgentDefinition agent(const std::string& id, const std::string& folder) {
  return AgentDefinition::from_json(base::json_io::parse(
      R"({"id": ")" + id + R"(", "name": "A", "target_local_folder": ")" + folder +
      R"(", "system_prompt": "x", "extraction_schema": [{"name": "amount", "type": "number"}],
          "alert_rules": [{"field": "amount", "op": "gt", "value": 100, "level": "high"}]})"));
}

// A runner over a fake model server and settings held in memory.
struct RunnerTest : ::testing::Test {
  // Members are destroyed in reverse order, so the home declared first outlives the model server
  // and the pool.
  test_support::TempAgentHome home;
  FakeOllama ollama;
  asio::thread_pool pool{2};
  // Held by the settings loader while it looks at settings_broken and copies settings.
  std::mutex mutex;
  AppConfig settings;
  // Called through the fixture at load time, not copied into the runner, so a test may replace it
  // even after the runner has been built.
  std::function<std::vector<AgentDefinition>()> agents = [] {
    return std::vector<AgentDefinition>{};
  };
  // Counts calls of agents_loader, not of run_cycle(): a cycle that is skipped or fails before its
  // agents are loaded leaves it unchanged.
  std::atomic<int> cycles{0};
  // Makes the settings loader throw a parse error, as a damaged settings file would; setting it
  // back to false mends the next load.
  bool settings_broken = false;

  // Agent folders are relative to base_folder, so a target folder "P" is docs/P under the
  // temporary home. The single listed model is the one a cycle picks when the settings name none.
  RunnerTest() {
    settings.ollama_url = ollama.url();
    settings.base_folder = (home.root() / "docs").string();
    ollama.set_models({"qwen2.5vl:7b"});
  }

  // Settings held in memory, no credential store.
  std::shared_ptr<SettingsSource> source(std::function<AppConfig()> read_file,
                                         asio::any_io_executor workers,
                                         std::chrono::milliseconds wait = CREDENTIAL_WAIT) {
    // The wait bounds how long a settings load may take; a test with a hanging loader shortens it
    // so that the timeout comes quickly.
    return std::make_shared<SettingsSource>(SettingsOptions{
        TokenStore(nullptr, "runner-test"), std::move(workers), wait, std::move(read_file)});
  }

  // The callbacks capture the fixture itself, so a runner built from these options must not call
  // them after the fixture is gone. Tests may still change the returned options before building
  // the runner.
  EngineRunner::Options options() {
    EngineRunner::Options o;
    o.settings = source(
        [this] {
          std::lock_guard lock(mutex);
          if (settings_broken)
            throw base::JsonParseError("Text není platný JSON (chyba u znaku 1).");
          return settings;
        },
        pool.get_executor());
    o.agents_loader = [this] {
      // Counted before the agents are produced, so a loader that throws is counted as well.
      ++cycles;
      return agents();
    };
    o.workers = pool.get_executor();
    return o;
  }
};

TEST_F(RunnerTest, EventRingIdsCapacityAndSelection) {
  EngineRunner runner(options());
  // The extra fields follow the five fixed ones in the order they were given; the key comparison
  // below would fail if they were sorted.
  auto first = runner.emit("info", "sync", "první", {{"count", 3}, {"agent", "paragon"}});
  EXPECT_EQ(first.at("id").as_int64(), 1);
  std::vector<std::string> keys;
  for (const auto& m : first) keys.push_back(std::string(m.key()));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "ts", "level", "kind", "message", "count", "agent"}));
  // The time itself differs from run to run, so just its length is checked.
  EXPECT_EQ(first.at("ts").as_string().size(), 25u);
  // Together with the first event this makes 501, one more than the ring holds, so id 1 is dropped
  // and id 2 becomes the oldest.
  for (int i = 2; i <= 501; ++i) runner.emit("info", "engine", std::to_string(i));
  auto all = runner.events_since(0, 1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().at("id").as_int64(), 2);
  // A limit keeps the newest events, still in ascending order: 200 out of ids up to 501 start at
  // 501 - 200 + 1 = 302.
  auto recent = runner.events_since(0, 200);
  ASSERT_EQ(recent.size(), 200u);
  EXPECT_EQ(recent.front().at("id").as_int64(), 302);
  EXPECT_EQ(recent.back().at("id").as_int64(), 501);
  // The given id is excluded: after 501 nothing is left, and after 499 come 500 and 501.
  EXPECT_TRUE(runner.events_since(501).empty());
  EXPECT_EQ(runner.events_since(499).size(), 2u);
  // A limit of zero is raised to one instead of returning nothing or everything.
  EXPECT_EQ(runner.events_since(0, 0).size(), 1u);
}

TEST_F(RunnerTest, ConstructionTouchesNothing) {
  test_support::TempAgentHome fresh;
  // Built with default options, not the fixture's, since the point is that building a runner
  // creates no home directory. The check comes before the getters are called, so it covers
  // construction alone.
  EngineRunner runner;
  EXPECT_FALSE(fs::exists(fresh.home()));
  EXPECT_EQ(runner.state(), "idle");
  EXPECT_EQ(runner.public_state(), "idle");
  EXPECT_FALSE(runner.last_error());
  EXPECT_FALSE(runner.ollama_ok());
}

TEST_F(RunnerTest, NotLoggedInWarnsOnceWhileTheModelServerWorks) {
  EngineRunner runner(options());
  // A warning equal to the last one given is not repeated, so three cycles leave one event,
  // although the state is set again each time.
  for (int i = 0; i < 3; ++i) {
    auto result = net::run_blocking(runner.run_cycle());
    // Without a login the sync step yields null, but the analysis step still runs and names the
    // model it chose. Its agent list is empty because the default loader returns none.
    EXPECT_TRUE(result.at("synced").is_null());
    EXPECT_EQ(base::json_io::write(result.at("analyzed")),
              R"({"model":"qwen2.5vl:7b","agents":[]})");
    EXPECT_EQ(runner.state(), "login_required");
  }
  EXPECT_EQ(
      messages_of(runner.events_since()),
      std::vector<std::string>{"Nejste přihlášen k webu Zentadok. Přihlaste se v nastavení."});
  // The internal state login_required is shown to the outside as idle: a missing login is not an
  // error.
  EXPECT_EQ(runner.public_state(), "idle");
  EXPECT_EQ(runner.ollama_ok(), true);
  EXPECT_EQ(runner.model_used(), "qwen2.5vl:7b");
  EXPECT_TRUE(runner.last_analyze());
  EXPECT_FALSE(runner.last_error());
}

TEST_F(RunnerTest, AlternatingWarningsAreEmittedEveryCycle) {
  // A model that cannot read images makes the analysis step warn too, so each cycle gives two
  // different warnings.
  ollama.set_models({"llama3.1:8b"});
  EngineRunner runner(options());
  for (int i = 0; i < 2; ++i) net::run_blocking(runner.run_cycle());
  const std::string login = "Nejste přihlášen k webu Zentadok. Přihlaste se v nastavení.";
  const std::string model =
      "Není nainstalovaný žádný obrazový model. Např.: ollama pull qwen2.5vl:7b";
  // A warning is compared with the last one only. Login and model warnings displace each other, so
  // neither is held back in the second cycle.
  EXPECT_EQ(messages_of(runner.events_since()),
            (std::vector<std::string>{login, model, login, model}));
  for (const auto& e : runner.events_since()) EXPECT_EQ(e.at("level").as_string(), "warn");
  EXPECT_EQ(runner.events_since()[1].at("kind").as_string(), "ollama");
  // The server answered, so it counts as working; the missing model is the last error.
  EXPECT_EQ(runner.ollama_ok(), true);
  EXPECT_EQ(runner.last_error(), model);
  EXPECT_EQ(runner.state(), "login_required");
  // The state still tells of the missing login, while the public state becomes error because of
  // the missing model.
  EXPECT_EQ(runner.public_state(), "error");
  EXPECT_FALSE(runner.model_used());

  // A refusal is different from a missing model: the list could not be read at all, so the server
  // no longer counts as working.
  ollama.set_tags_answer(Answer::text("no", 401));
  net::run_blocking(runner.run_cycle());
  EXPECT_EQ(runner.ollama_ok(), false);
}

TEST_F(RunnerTest, AnalysisEventsCarryAgentCountFileAndSeverity) {
  auto folder = home.root() / "docs" / "P";
  test_support::write_text(folder / "a.jpg", test_support::make_raster({30, 20}));
  // Plain text under an image name, so one of the two documents fails while the other is analysed.
  test_support::write_text(folder / "b.jpg", "broken");
  agents = [] { return std::vector<AgentDefinition>{agent("paragon", "P")}; };
  ollama.on_chat([](const json::object& body, int) {
    // Matches the request for b.jpg by its image data and answers with an error; the other
    // document gets an amount of 250, above the limit of 100.
    if (body.at("messages").at(1).at("images").at(0).as_string() == "YnJva2Vu")
      return Answer::text("bad image", 500);
    return FakeOllama::chat_answer(R"({"amount": 250})");
  });
  settings.session_token = "";
  EngineRunner runner(options());
  // Both documents are counted before any cycle has run, so the count comes from the folder and
  // not from an earlier pass.
  EXPECT_EQ(runner.pending_counts(), (json::object{{"paragon", 2}}));
  net::run_blocking(runner.run_cycle());
  auto events = runner.events_since(1);  // after the login warning
  ASSERT_EQ(events.size(), 3u);
  // Without id and ts. (Erasing from a json::object would reorder it.)
  auto strip = [](const json::object& e) {
    json::object rest;
    for (const auto& m : e)
      if (m.key() != "id" && m.key() != "ts") rest[m.key()] = m.value();
    return base::json_io::write(rest);
  };
  EXPECT_EQ(
      strip(events[0]),
      R"({"level":"info","kind":"analyze","message":"Agent paragon: zpracováno 1.","agent":"paragon","count":1})");
  EXPECT_EQ(
      strip(events[1]),
      R"({"level":"warn","kind":"analyze","message":"Zpracování selhalo: b.jpg: Ollama vrátila chybu 500: „bad image“","agent":"paragon"})");
  // Events come in the order count, failures, alerts. The amount is printed as a floating-point
  // number, hence 250.0 although the model sent 250.
  EXPECT_EQ(
      strip(events[2]),
      R"({"level":"alert","kind":"alert","message":"amount: 250.0","agent":"paragon","file":"a.jpg","severity":"high"})");
  // The failed document stays pending, so a later pass can try it again; the analysed one is gone
  // from the count.
  EXPECT_EQ(runner.pending_counts(), (json::object{{"paragon", 1}}));
}

TEST_F(RunnerTest, UnexpectedErrorsEndTheCycleAndLastErrorStays) {
  // Throws while the agents are loaded, which happens before the sync step: that is why both
  // results are null and no login warning appears among the events.
  agents = []() -> std::vector<AgentDefinition> {
    throw base::ValidationError("Neplatný agent 'x': id: chybí povinná hodnota.");
  };
  EngineRunner runner(options());
  auto result = net::run_blocking(runner.run_cycle());
  EXPECT_EQ(base::json_io::write(result), R"({"synced":null,"analyzed":null})");
  EXPECT_EQ(runner.state(), "error");
  EXPECT_EQ(runner.public_state(), "error");
  // The last error has the type and the full text, whereas the event names the type alone.
  EXPECT_EQ(runner.last_error(), "ValidationError: Neplatný agent 'x': id: chybí povinná hodnota.");
  EXPECT_EQ(messages_of(runner.events_since()),
            std::vector<std::string>{"Neočekávaná chyba: ValidationError"});
  EXPECT_EQ(runner.events_since()[0].at("level").as_string(), "error");
  // The agents still cannot be loaded here; the count comes back empty instead of throwing.
  EXPECT_TRUE(runner.pending_counts().empty());

  agents = [] { return std::vector<AgentDefinition>{}; };
  settings.session_token = "token";  // a web that cannot be reached: the sync fails, the pass runs
  settings.user_id = 1;
  settings.server_url = "http://localhost:1";
  net::run_blocking(runner.run_cycle());
  // A failed sync does not fail the cycle: the state goes back to idle, but last_error keeps the
  // reason.
  EXPECT_EQ(runner.state(), "idle");
  EXPECT_EQ(runner.public_state(), "idle");
  EXPECT_EQ(runner.last_error(), "Web není dostupný (ConnectError).");
  EXPECT_EQ(runner.events_since().back().at("message").as_string(),
            "Web teď není dostupný, zkusím to znovu (Web není dostupný (ConnectError).).");

  settings.server_url = "http://server.example";  // not allowed: a validation error escapes
  net::run_blocking(runner.run_cycle());
  // Unlike an unreachable web, a refused address is not handled inside the sync step. It ends the
  // whole cycle, so the state is error and not idle.
  EXPECT_EQ(runner.state(), "error");
  EXPECT_EQ(runner.events_since().back().at("message").as_string(),
            "Neočekávaná chyba: ValidationError");
}

// Logged in against a fake web service.
struct LoggedInTest : RunnerTest {
  test_support::FakeWeb web;
  // The token in the settings is the one the fake web accepts, so a test gets an expired login
  // just by changing the token in the settings.
  LoggedInTest() {
    settings.server_url = web.url();
    settings.session_token = "tok";
    settings.user_id = 7;
    web.accept_token("tok");
  }
  // Documents share user 7, the logged-in user, and the same original file name, so just the id
  // and the served content tell them apart.
  void add(std::int64_t id, Answer file) {
    web.add_document(json::object{{"id", id},
                                  {"user_id", 7},
                                  {"category_name", "Účtenka"},
                                  {"original_filename", "foto.jpg"},
                                  {"created_at", "2025-01-31T10:00:00"}},
                     std::move(file));
  }
};

TEST_F(LoggedInTest, DownloadsFailuresAndModelWarningsEveryCycle) {
  add(1, test_support::FakeWeb::file(test_support::make_raster({20, 20}), "image/jpeg"));
  // An HTML page in place of an image is counted as a failed download, not stored as a document.
  add(2, test_support::FakeWeb::file("<html>", "text/html"));
  ollama.set_tags_answer(Answer::text("no", 403));
  EngineRunner runner(options());
  auto first = net::run_blocking(runner.run_cycle());
  EXPECT_EQ(first.at("synced").at("new").as_int64(), 1);
  EXPECT_EQ(first.at("synced").at("failed").as_int64(), 1);
  EXPECT_TRUE(first.at("analyzed").is_null());
  // The second cycle has no new document to report, because the first was already stored. The
  // failed one is tried again and fails again.
  net::run_blocking(runner.run_cycle());
  const std::string key =
      "Sdílená Ollama odmítla váš klíč. Požádejte správce o nový (connect-ollama).";
  // Three messages come from the first cycle and two from the second. The failure and key warnings
  // alternate, so neither is suppressed as a repeat.
  EXPECT_EQ(messages_of(runner.events_since()),
            (std::vector<std::string>{"Staženo nových dokumentů: 1.",
                                      "Některé dokumenty se nepodařilo stáhnout: 1.", key,
                                      "Některé dokumenty se nepodařilo stáhnout: 1.", key}));
  EXPECT_EQ(runner.events_since()[0].at("count").as_int64(), 1);
  EXPECT_EQ(runner.state(), "idle");
  EXPECT_EQ(runner.ollama_ok(), false);
  // One failed document does not spoil the sync, so its time is recorded. The analysis never got a
  // model list, so it has no time.
  EXPECT_TRUE(runner.last_sync());
  EXPECT_FALSE(runner.last_analyze());
  EXPECT_EQ(runner.public_state(), "idle");
}

TEST_F(LoggedInTest, ExpiredLoginWarnsOnceAndKeepsTheError) {
  settings.session_token = "old";
  EngineRunner runner(options());
  // Both cycles meet the same refusal, but the second adds no event because its warning equals the
  // last one.
  for (int i = 0; i < 2; ++i) {
    auto result = net::run_blocking(runner.run_cycle());
    EXPECT_TRUE(result.at("synced").is_null());
    EXPECT_FALSE(result.at("analyzed").is_null());  // the pass runs all the same
    EXPECT_EQ(runner.state(), "idle");
  }
  EXPECT_EQ(messages_of(runner.events_since()),
            std::vector<std::string>{"Přihlášení vypršelo. Přihlaste se znovu."});
  EXPECT_EQ(runner.events_since()[0].at("kind").as_string(), "login");
  ASSERT_TRUE(runner.last_error());
  // The stored error is longer than the event and must name the command that logs the user in
  // again.
  EXPECT_NE(runner.last_error()->find("orlenza login"), std::string::npos) << *runner.last_error();
  // A refused login is not a completed sync, so no sync time is recorded.
  EXPECT_FALSE(runner.last_sync());
}

TEST_F(RunnerTest, WaitIntervalHasAFloorAndAFallback) {
  EngineRunner runner(options());
  // Values below ten seconds, negative ones included, are raised to ten: 5 and -3 both give 10,
  // while 60 stays. The settings are read again on each call, so one runner serves the whole
  // table.
  for (auto [poll, wait] :
       std::initializer_list<std::pair<int, int>>{{5, 10}, {10, 10}, {60, 60}, {-3, 10}}) {
    settings.poll_seconds = poll;
    EXPECT_EQ(runner.wait_interval(), std::chrono::seconds(wait)) << poll;
  }
  // With unreadable settings the interval falls back to 120 seconds instead of throwing, so the
  // loop can keep waiting.
  settings_broken = true;
  EXPECT_EQ(runner.wait_interval(), std::chrono::seconds(120));
}

TEST_F(RunnerTest, CycleDuringACycleIsSkipped) {
  Answer slow = Answer::json(R"({"models": [{"name": "qwen2.5vl:7b"}]})");
  // The delayed model list keeps the first cycle suspended long enough for the second to start on
  // the same io_context.
  slow.head_delay = 300ms;
  ollama.set_tags_answer(slow);
  EngineRunner runner(options());
  asio::io_context io;
  json::object first, second;
  // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured references,
  // alive while the coroutine is suspended.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await runner.run_cycle(); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second = co_await runner.run_cycle(); }, asio::detached);
  io.run();
  EXPECT_FALSE(first.contains("skipped"));
  // A skipped call returns at once with this marker and does not wait for the running cycle; the
  // count below shows that it did not load the agents either.
  EXPECT_EQ(base::json_io::write(second), R"({"skipped":true})");
  EXPECT_EQ(cycles.load(), 1);
  // Once the first cycle has ended the runner accepts a new one, so the mark of a running cycle
  // does not stick.
  EXPECT_FALSE(net::run_blocking(runner.run_cycle()).contains("skipped"));
}

// Runs the loop on its own thread; cancel() cancels the task as the server's shutdown does.
struct LoopThread {
  asio::io_context io;
  asio::cancellation_signal cancel_signal;
  // Set on the loop's thread when loop() ends for whatever reason, and polled by the test's
  // thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread thread;

  explicit LoopThread(EngineRunner& runner) {
    // The task is queued before the thread starts; otherwise run() could find no work and return
    // at once. When the loop ends, run() runs out of work and the thread finishes.
    asio::co_spawn(io, runner.loop(),
                   asio::bind_cancellation_slot(cancel_signal.slot(),
                                                [this](std::exception_ptr) { done = true; }));
    thread = std::thread([this] { io.run(); });
  }
  void cancel() {
    // A cancellation_signal must not be used from two threads at once, so the signal is emitted on
    // the thread that runs the loop. After run() has returned the post just stays queued, so a
    // test and the destructor may both cancel.
    asio::post(io, [this] { cancel_signal.emit(asio::cancellation_type::terminal); });
  }
  // Lets the loop take every step already handed to it: a wake-up posted before, and the end
  // of the wait that it cancelled (queued only when the wake-up runs).
  void settle() {
    // One thread runs the context, so a fulfilled promise means the handlers queued before it have
    // run. The first round passes the wake-up, the second the ended wait which that wake-up
    // queued.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> reached;
      asio::post(io, [&] { reached.set_value(); });
      ASSERT_EQ(reached.get_future().wait_for(test_support::PATIENCE), std::future_status::ready);
    }
  }
  // Cancels first, since join() would otherwise wait for a loop that never ends. The runner must
  // be declared before this object, as the loop uses it until the join.
  ~LoopThread() {
    cancel();
    thread.join();
  }
};

TEST_F(RunnerTest, LoopWakesOnTriggerAndResumeButNotWhilePaused) {
  // An hour is far longer than the test, so a further cycle can only come from a wake-up and not
  // from the timer.
  settings.poll_seconds = 3600;
  EngineRunner runner(options());
  LoopThread loop(runner);
  ASSERT_TRUE(eventually([&] { return cycles == 1 && runner.state() == "login_required"; }));
  // A wake-up reaches only a loop that waits.
  ASSERT_TRUE(eventually([&] { return runner.waiting(); }));
  runner.trigger();
  ASSERT_TRUE(eventually([&] { return cycles == 2; }));
  ASSERT_TRUE(eventually([&] { return runner.waiting(); }));
  runner.pause();
  EXPECT_EQ(runner.public_state(), "paused");
  // Woken while paused, the loop goes round to its next wait without a cycle.
  const auto paused_wait = runner.current_wait();
  ASSERT_TRUE(paused_wait);
  // Waits are numbered, so a higher number shows that the loop really went round while paused; an
  // unchanged cycle count alone could also mean that it never woke.
  runner.trigger();
  ASSERT_TRUE(eventually([&] {
    auto wait = runner.current_wait();
    return wait && wait->number > paused_wait->number;
  }));
  EXPECT_EQ(cycles.load(), 2);
  runner.resume();
  ASSERT_TRUE(eventually([&] { return cycles == 3; }));
  // Skips the login warning, which has id 1. It does not come back after resuming: other kinds of
  // event in between do not reset the check for repeats.
  EXPECT_EQ(messages_of(runner.events_since(1)),
            (std::vector<std::string>{"Zpracování pozastaveno.", "Zpracování pokračuje."}));
  // Ends the loop without cancellation; it must leave its current wait instead of sitting out the
  // hour.
  runner.stop();
  ASSERT_TRUE(eventually([&] { return loop.done.load(); }));
}

// 10^10 seconds are 10^19 nanoseconds, more than the 9.22 * 10^18 a signed 64-bit count can hold,
// so the runner has to limit the value before it sets the timer.
TEST_F(RunnerTest, AHugePollIntervalStillWaits) {
  // Ten billion seconds do not fit the timer's nanoseconds.
  settings.poll_seconds = 10'000'000'000;
  EngineRunner runner(options());
  LoopThread loop(runner);
  ASSERT_TRUE(eventually([&] { return cycles == 1 && runner.waiting(); }));
  // Its timer is set far ahead, not overflowed into the past.
  const auto wait = runner.current_wait();
  ASSERT_TRUE(wait);
  // An end in the past would finish each wait at once and turn the loop into one cycle after
  // another. More than a year ahead shows that the value was limited, not wrapped.
  EXPECT_GT(wait->ends - std::chrono::steady_clock::now(), std::chrono::hours(24 * 365));
  EXPECT_EQ(cycles.load(), 1);
  // Even the longest wait can still be cut short.
  runner.trigger();
  ASSERT_TRUE(eventually([&] { return cycles == 2; }));
}

// With the folder watch a document dropped into an agent folder ends the long wait once it has
// settled, and is analysed; a sidecar written by the pass wakes nothing.
TEST_F(RunnerTest, DocumentDroppedIntoAnAgentFolderEndsTheWait) {
  settings.poll_seconds = 3600;
  agents = [] { return std::vector<AgentDefinition>{agent("paragon", "Paragony")}; };
  fs::path folder = home.root() / "docs" / "Paragony";
  // The folder exists before the loop starts, so it can be watched from the first wait on.
  fs::create_directories(folder);
  ollama.set_content(R"({"vendor": "Lidl"})");
  // What the watch was shown and how often it woke the engine.
  std::mutex watched_mutex;
  // Written by the watch's filter and read by the test's polling, so both take watched_mutex. It
  // is declared before the runner and so outlives the watch that refers to it.
  std::vector<std::string> names_seen;
  std::atomic<int> arrivals{0};
  auto seen = [&](const std::string& name) {
    std::lock_guard lock(watched_mutex);
    return std::find(names_seen.begin(), names_seen.end(), name) != names_seen.end();
  };
  auto o = options();
  // Wraps the runner's own callback to count wake-ups before passing them on, and keeps a real
  // folder watch underneath.
  o.folder_watch = [&](std::function<void()> arrived) {
    return platform::make_folder_watch(
        [&, arrived = std::move(arrived)] {
          ++arrivals;
          arrived();
        },
        [&](std::string_view name) {
          // The filter records a name before judging it, so the test can tell a sidecar that was
          // seen and refused from one that was never reported. "a.jpg" passes;
          // "a.jpg.zentadok.json" does not, as it ends differently.
          std::lock_guard lock(watched_mutex);
          names_seen.emplace_back(name);
          return name.ends_with(".jpg");
        },
        std::chrono::milliseconds(200));
  };
  EngineRunner runner(std::move(o));
  LoopThread loop(runner);
  // The photo is dropped only after the first cycle, while the loop waits; dropped earlier, it
  // could be analysed by the first cycle and prove nothing about the watch.
  ASSERT_TRUE(eventually([&] { return cycles == 1 && runner.waiting(); }));
  test_support::write_text(folder / "a.jpg", test_support::make_raster({30, 20}));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "a.jpg.zentadok.json"); }));
  // The watch has seen the sidecar and let it pass: no arrival after the document's, and the
  // loop rests for its whole interval.
  ASSERT_TRUE(eventually([&] { return seen("a.jpg.zentadok.json") && runner.waiting(); }));
  // One arrival and two cycles: the first cycle found an empty folder, the second was started by
  // the photo.
  EXPECT_EQ(arrivals.load(), 1);
  EXPECT_EQ(cycles.load(), 2);
  const auto wait = runner.current_wait();
  ASSERT_TRUE(wait);
  // More than 30 of the 60 minutes remain, so this is a full new wait.
  EXPECT_GT(wait->ends - std::chrono::steady_clock::now(), std::chrono::minutes(30));
}

TEST_F(RunnerTest, TriggerDuringACycleCausesNoSecondCycle) {
  settings.poll_seconds = 3600;
  // The cycle waits for the model list until the wake-up has been sent.
  auto held = std::make_shared<test_support::Gate>();
  Answer slow = Answer::json(R"({"models": [{"name": "qwen2.5vl:7b"}]})");
  slow.held_by = held;
  ollama.set_tags_answer(slow);
  EngineRunner runner(options());
  LoopThread loop(runner);
  // A request at the model server proves that the cycle is under way and held at the gate, so the
  // trigger falls inside it.
  ASSERT_TRUE(eventually([&] { return !ollama.requests().empty(); }));
  runner.trigger();
  // Opened only after the trigger; the other order would let the cycle finish first and the
  // trigger would end a wait instead.
  held->open();
  ASSERT_TRUE(eventually([&] { return runner.waiting(); }));
  // A wake-up kept from the cycle would end this first wait once the loop takes its next steps.
  loop.settle();
  const auto wait = runner.current_wait();
  ASSERT_TRUE(wait);
  // Numbering starts at one, so this is still the first wait and the trigger was dropped, not
  // saved up.
  EXPECT_EQ(wait->number, 1u);
  EXPECT_GT(wait->ends - std::chrono::steady_clock::now(), std::chrono::minutes(30));
  EXPECT_EQ(cycles.load(), 1);
}

TEST_F(RunnerTest, CancellationEndsCycleOrWaitSilentlyAndFreesTheLock) {
  settings.poll_seconds = 3600;
  Answer never;
  // The model server accepts the request but never answers, so only cancellation can end this
  // cycle.
  never.never = true;
  ollama.set_tags_answer(never);
  EngineRunner runner(options());
  {
    LoopThread loop(runner);
    // The cycle waits for the model list, which never comes.
    ASSERT_TRUE(eventually([&] { return !ollama.requests().empty(); }));
    loop.cancel();
    ASSERT_TRUE(eventually([&] { return loop.done.load(); }));
  }
  auto warnings = runner.events_since();
  // The login warning came before the cancellation, which itself adds no event.
  EXPECT_EQ(
      messages_of(warnings),
      std::vector<std::string>{"Nejste přihlášen k webu Zentadok. Přihlaste se v nastavení."});
  ollama.set_models({"qwen2.5vl:7b"});
  ollama.set_tags_answer(Answer::json(R"({"models": []})"));
  // A cancelled cycle must give up its lock, or this call and every later one would be skipped.
  EXPECT_FALSE(net::run_blocking(runner.run_cycle()).contains("skipped"));

  // Cancelled while waiting.
  ollama.set_tags_answer(Answer::json(R"({"models": [{"name": "qwen2.5vl:7b"}]})"));
  {
    LoopThread loop(runner);
    // The cancelled cycle and the direct call above have each loaded the agents once, so a count
    // of three means this loop has finished a cycle of its own.
    ASSERT_TRUE(eventually([&] { return cycles >= 3 && runner.waiting(); }));
    auto before = runner.events_since().size();
    loop.cancel();
    ASSERT_TRUE(eventually([&] { return loop.done.load(); }));
    EXPECT_EQ(runner.events_since().size(), before);
  }
}

TEST_F(RunnerTest, CancellationWhilePreparingADocumentEndsQuietly) {
  auto folder = home.root() / "docs" / "P";
  // A photo of twelve million pixels takes noticeable time to prepare, which leaves room for the
  // cancellation to arrive meanwhile.
  test_support::write_text(folder / "big.jpg", test_support::make_raster({4000, 3000}));
  agents = [] { return std::vector<AgentDefinition>{agent("paragon", "P")}; };
  settings.poll_seconds = 3600;
  EngineRunner runner(options());
  {
    LoopThread loop(runner);
    // The model list has been read: the pass is now preparing the photo on the pool.
    ASSERT_TRUE(eventually([&] { return !ollama.requests().empty(); }));
    loop.cancel();
    ASSERT_TRUE(eventually([&] { return loop.done.load(); }));
  }
  // No chat request was sent, so the cancelled pass did not go on to the model with the prepared
  // photo.
  EXPECT_TRUE(ollama.chat_bodies().empty());
  EXPECT_FALSE(net::run_blocking(runner.run_cycle()).contains("skipped"));
}

TEST_F(RunnerTest, SafeUnderCallsFromSeveralThreads) {
  auto folder = home.root() / "docs" / "P";
  for (int i = 0; i < 5; ++i)
    test_support::write_text(folder / (std::to_string(i) + ".jpg"),
                             test_support::make_raster({20, 20}));
  agents = [] { return std::vector<AgentDefinition>{agent("paragon", "P")}; };
  ollama.set_content(R"({"amount": 5})");
  // Ten seconds is the shortest interval the runner allows, but the constant triggers wake the
  // loop long before that.
  settings.poll_seconds = 10;
  EngineRunner runner(options());
  LoopThread loop(runner);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      // Each thread mixes reads with triggers and new events, so the getters run against a ring
      // and a state that change under them.
      while (!stop) {
        (void)runner.public_state();
        (void)runner.pending_counts();
        (void)runner.events_since(0, 50);
        runner.trigger();
        runner.emit("info", "control", "x");
      }
    });
  // Reaching zero shows that the pass got through all five documents despite the load from the
  // other threads.
  ASSERT_TRUE(eventually([&] { return runner.pending_counts() == json::object{{"paragon", 0}}; }));
  stop = true;
  for (auto& t : threads) t.join();
  auto ids = runner.events_since(0, 500);
  // Ids must follow each other without gap or repeat, which holds only if taking an id and
  // appending the event happen as one step.
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(ids[i].at("id").as_int64(), ids[i - 1].at("id").as_int64() + 1);
}

// The wait interval's settings load is bounded; a loader that hangs beyond it may come back
// after the runner is gone, and must then find everything it uses still there.
TEST_F(RunnerTest, AHungIntervalLoadMayOutliveTheRunner) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // A pool of its own with one thread, so the hung load blocks no other work and the test can
  // choose when to join it.
  asio::thread_pool own_pool{1};
  auto o = options();
  o.workers = own_pool.get_executor();
  // Captures copies and shared pointers instead of the fixture, so a late return touches nothing
  // that the test has already destroyed.
  o.settings = source(
      [released, calls, cfg = settings] {
        ++*calls;
        released.wait();
        return cfg;
      },
      o.workers, 50ms);
  // Held by pointer so that it can be destroyed in the middle of the test, while the load still
  // hangs.
  auto runner = std::make_unique<EngineRunner>(std::move(o));
  // Paused: no cycle, so the loop's first settings load is the interval's.
  runner->pause();
  {
    LoopThread loop(*runner);
    ASSERT_TRUE(eventually([&] { return *calls == 1; }));
    // The bounded wait gives up and the loop goes on to wait with the fallback interval.
    ASSERT_TRUE(eventually([&] { return runner->waiting(); }, 30s));
    runner->stop();
    loop.cancel();
    ASSERT_TRUE(eventually([&] { return loop.done.load(); }, 30s));
  }
  // The runner is destroyed before the load is released, so the loader returns to a runner that no
  // longer exists. Releasing first would not test this.
  runner.reset();
  release.set_value();
  // Waits until the late load has run to its end, so a use of something already gone would show up
  // within this test. Joining before the release would block forever.
  own_pool.join();
}

// A credential store that hangs ends each cycle with its bounded error, at once once it is
// known to hang; the interval is no secret and still comes from the settings file.
TEST_F(RunnerTest, AHungCredentialStoreEndsTheCycleButNotItsInterval) {
  settings.poll_seconds = 3600;
  auto store = std::make_shared<test_support::HangingStore>();
  store->hang();
  asio::thread_pool own_pool{2};
  auto o = options();
  o.workers = own_pool.get_executor();
  // Built directly because the fixture's source() passes no credential store, and here the store
  // is what must hang.
  o.settings = std::make_shared<SettingsSource>(
      SettingsOptions{TokenStore(store, "runner-test"), o.workers, 50ms, [this] {
                        std::lock_guard lock(mutex);
                        return settings;
                      }});
  EngineRunner runner(std::move(o));
  {
    LoopThread loop(runner);
    ASSERT_TRUE(eventually([&] { return runner.waiting(); }, 30s));
    // The cycle ends with the timeout as its error, yet the loop carries on to its next wait.
    EXPECT_EQ(runner.state(), "error");
    EXPECT_EQ(runner.last_error(), "CredentialStoreTimeout: " + std::string(SETTINGS_LOAD_TIMEOUT));
    auto wait = runner.current_wait();
    ASSERT_TRUE(wait);
    // More than 30 minutes left shows that the hour came from the settings file; the fallback of
    // 120 seconds would fail here.
    EXPECT_GT(wait->ends - std::chrono::steady_clock::now(), std::chrono::minutes(30));
    // The next cycle is refused without asking the store again.
    runner.trigger();
    ASSERT_TRUE(eventually([&] {
      auto next = runner.current_wait();
      return next && next->number > wait->number;
    }));
    // Still one stalled call after two cycles: the second was refused without reaching the store.
    EXPECT_EQ(store->stalled(), 1);
    // The settings are loaded before the agents, so neither cycle got as far as the agent loader.
    EXPECT_EQ(cycles.load(), 0);
    // Unexpected errors are reported in each cycle, unlike warnings, where a repeat is held back.
    EXPECT_EQ(messages_of(runner.events_since()),
              (std::vector<std::string>{"Neočekávaná chyba: CredentialStoreTimeout",
                                        "Neočekávaná chyba: CredentialStoreTimeout"}));
  }
  // The stalled call still occupies a pool thread, so the store must let go before the join, which
  // would otherwise never return.
  store->let_go();
  own_pool.join();
}

}  // namespace

namespace {

// Each step's failure stays named until that step succeeds again; the tray's words follow.
TEST_F(RunnerTest, EachFailedStepIsKeptUntilItSucceedsAgain) {
  EngineRunner runner(options());
  // Steps build on one another: what arrange() changes stays in force until a later step changes
  // it again. The expected kinds are therefore running totals, and the order of the table matters.
  struct Step {
    const char* what;
    std::function<void()> arrange;
    const char* cycle;  // kind kept afterwards, "" for none
    const char* sync;
    const char* analysis;
  };
  // In the step with broken settings the cycle fails before sync and analysis run, so their
  // earlier failures must remain beside cycle_failed, neither cleared nor replaced.
  const Step steps[] = {
      {"all well, not logged in", [] {}, "", "", ""},
      {"model server refuses the list", [&] { ollama.set_tags_answer(Answer::text("no", 500)); },
       "", "", "ollama_unreachable"},
      {"the web cannot be reached either",
       [&] {
         settings.session_token = "token";
         settings.user_id = 1;
         settings.server_url = "http://localhost:1";
       },
       "", "web_unreachable", "ollama_unreachable"},
      {"the server answers without the chosen model",
       [&] {
         ollama.set_tags_answer(Answer::json(R"({"models": [{"name": "qwen2.5vl:7b"}]})"));
         settings.model = "llava:13b";
       },
       "", "web_unreachable", "model_missing"},
      {"the settings break", [&] { settings_broken = true; }, "cycle_failed", "web_unreachable",
       "model_missing"},
      {"all mended",
       [&] {
         settings_broken = false;
         settings.model = "";
         settings.session_token = "";
       },
       "", "", ""},
  };
  auto kind = [](const std::optional<EngineRunner::StepFailure>& f) {
    return f ? f->kind : std::string();
  };
  for (const auto& step : steps) {
    step.arrange();
    net::run_blocking(runner.run_cycle());
    // Read once after the cycle, so the kinds and the problem found below come from the same
    // snapshot.
    auto health = runner.health();
    EXPECT_EQ(kind(health.cycle), step.cycle) << step.what;
    EXPECT_EQ(kind(health.sync), step.sync) << step.what;
    EXPECT_EQ(kind(health.analysis), step.analysis) << step.what;
    auto words = engine_tooltip(runner);
    auto problem = find_problem(health);
    // The tooltip must appear exactly when a problem is found, and then carry that problem's
    // message, so the two can never tell the user different things.
    EXPECT_EQ(words.has_value(), problem.has_value()) << step.what;
    if (problem && words) {
      EXPECT_EQ(*words, problem->message) << step.what;
    }
  }
  EXPECT_FALSE(runner.progress());
}

// The pass tells how far it is, counting the documents of every folder, and nothing stays
// behind it.
TEST_F(RunnerTest, APassReportsItsProgressAcrossFoldersAndClearsIt) {
  for (const char* path : {"P/a.jpg", "P/b.jpg", "Q/c.jpg"})
    test_support::write_text(home.root() / "docs" / path, test_support::make_raster({20, 10}));
  agents = [] {
    // Two agents with folders of their own: the total of three must cover Q's document while P's
    // are still being worked on.
    return std::vector<AgentDefinition>{agent("paragon", "P"), agent("faktura", "Q")};
  };
  EngineRunner runner(options());
  // The chat handler is called by the fake server, not by the test body, so the list it fills is
  // locked.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  ollama.on_chat([&](const json::object&, int) {
    // Asked in the middle of a request, so the current document is named but not yet counted as
    // done: the first reads 0/3 and the last 2/3.
    auto progress = runner.progress();
    std::lock_guard lock(seen_mutex);
    seen.push_back(progress
                       ? fmt::format("{}/{} {}", progress->done, progress->total, progress->file)
                       : "none");
    return FakeOllama::chat_answer(R"({"amount": 5})");
  });
  auto result = net::run_blocking(runner.run_cycle());
  ASSERT_FALSE(result.at("analyzed").is_null());
  EXPECT_EQ(seen, (std::vector<std::string>{"0/3 a.jpg", "1/3 b.jpg", "2/3 c.jpg"}));
  // Progress has no value once the pass is over; a leftover one would look like work still going
  // on.
  EXPECT_FALSE(runner.progress());
  EXPECT_FALSE(engine_tooltip(runner));
}

}  // namespace
