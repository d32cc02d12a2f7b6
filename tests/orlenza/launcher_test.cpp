#include "orlenza/launcher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <thread>

#include "desktop_agent/config_paths.hpp"
#include "tests/orlenza/fake_shell_parts.hpp"
#include "tests/orlenza/shell_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CallLog;
using test_support::ChildProcess;
using test_support::eventually;

// A launcher over the real local server and engine, with recording stand-ins for the window,
// the tray icon and the heartbeat, run on a thread of its own like the main thread would.
struct LauncherFixture : ::testing::Test {
  test_support::TempAgentHome home;
  test_support::ShellServer server;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  test_support::FakeTrayIcon* icon = nullptr;
  test_support::FakeWindow* window = nullptr;
  std::mutex opened_mutex;
  std::vector<fs::path> opened;
  std::vector<std::thread::id> opened_on;
  bool server_up_at_destroy = false;
  std::unique_ptr<Launcher> launcher;
  std::thread main_thread;
  // Set before start(): the run gets recording reminders, and their notifier lands here.
  bool with_reminders = false;
  LauncherParts::Notifier notifier;

  void start(bool run_engine) {
    LauncherParts parts;
    parts.start_server = server.starter(run_engine);
    if (with_reminders)
      parts.make_reminders = [this](std::shared_ptr<desktop_agent::EngineRunner> runner,
                                    LauncherParts::Notifier notify) {
        EXPECT_NE(runner, nullptr);
        notifier = std::move(notify);
        return std::make_unique<test_support::FakeService>(log, "reminders");
      };
    parts.make_heartbeat = [this](std::shared_ptr<desktop_agent::EngineRunner> runner) {
      EXPECT_NE(runner, nullptr);
      return std::make_unique<test_support::FakeHeartbeat>(log);
    };
    parts.make_tray_icon = [this](const std::string&) {
      auto made = std::make_unique<test_support::FakeTrayIcon>(log);
      icon = made.get();
      return made;
    };
    parts.make_window = [this](const platform::WindowOptions& o) {
      EXPECT_EQ(o.title, "Orlenza — Tento počítač");
      EXPECT_EQ(o.url, launcher->target_url());
      EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height),
                std::make_tuple(1080, 740, 900, 600));
      EXPECT_EQ(o.background, "#0b1120");
      EXPECT_FALSE(o.text_select);
      auto made = std::make_unique<test_support::FakeWindow>(
          log, [this] { server_up_at_destroy = test_support::listening(launcher->handle()->url); });
      window = made.get();
      return made;
    };
    parts.open_folder = [this](const fs::path& p) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(p);
      opened_on.push_back(std::this_thread::get_id());
    };
    launcher = std::make_unique<Launcher>(std::move(parts));
    main_thread = std::thread([this] { launcher->run_windowed(); });
    ASSERT_TRUE(eventually([this] { return launcher->running(); }));
  }

  platform::TrayMenuItem& item(const std::string& label) {
    for (auto& i : icon->menu)
      if (i.label == label) return i;
    throw std::runtime_error("no menu item " + label);
  }

  ~LauncherFixture() override {
    if (launcher) launcher->quit();
    if (main_thread.joinable()) main_thread.join();
  }
};

TEST_F(LauncherFixture, QuitFromTheTrayStopsHeartbeatTrayWindowAndServerInOrder) {
  testing::internal::CaptureStdout();
  start(false);
  const std::string url = launcher->handle()->url;
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(launcher->target_url(), url + "/#token=" + launcher->handle()->token);

  item("Ukončit").action();
  main_thread.join();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(launcher->is_quitting());
  EXPECT_TRUE(server_up_at_destroy);
  EXPECT_FALSE(test_support::listening(url));
  auto calls = log->snapshot();
  std::vector<std::string> lifecycle;
  for (auto& c : calls)
    if (!c.starts_with("window.hide")) lifecycle.push_back(c);
  // The final block repeats the stops after the window loop returned; each is harmless.
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{"heartbeat.start", "tray.show", "heartbeat.stop",
                                      "tray.remove", "window.destroy", "heartbeat.stop"}));
  EXPECT_EQ(out, "[Orlenza] Místní server spuštěn: " + url +
                     "\n[Orlenza] Otevírám nativní okno...\n[Orlenza] Ukončeno.\n");
  EXPECT_EQ(out.find("#token="), std::string::npos);
  launcher->quit();
}

TEST_F(LauncherFixture, RemindersStartOnceTheTrayIsUpAndStopWithTheHeartbeat) {
  with_reminders = true;
  start(false);
  ASSERT_TRUE(notifier);
  launcher->quit();
  main_thread.join();
  std::vector<std::string> lifecycle;
  for (auto& c : log->snapshot())
    if (!c.starts_with("window.hide")) lifecycle.push_back(c);
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{"heartbeat.start", "tray.show", "reminders.start",
                                      "heartbeat.stop", "reminders.stop", "tray.remove",
                                      "window.destroy", "heartbeat.stop", "reminders.stop"}));
}

TEST_F(LauncherFixture, MenuCallbacksActOnTheRealRunner) {
  start(true);
  auto runner = launcher->handle()->runner;
  // The first cycle has run and the loop waits (its wait read the settings once more); a
  // wake-up reaches only a loop that waits.
  ASSERT_TRUE(eventually([&] { return runner->waiting() && *server.config_loads >= 2; }));

  item("Pozastavit / Pokračovat").action();
  EXPECT_TRUE(runner->paused());
  EXPECT_EQ(runner->public_state(), "paused");
  item("Pozastavit / Pokračovat").action();
  EXPECT_FALSE(runner->paused());
  std::vector<std::string> control;
  for (auto& e : runner->events_since(0, 500))
    if (e.at("kind") == "control") control.emplace_back(e.at("message").as_string());
  EXPECT_EQ(control,
            (std::vector<std::string>{"Zpracování pozastaveno.", "Zpracování pokračuje."}));

  // Resume woke the loop for a cycle; once it waits again, run-now starts one more.
  ASSERT_TRUE(eventually([&] { return runner->waiting() && *server.config_loads >= 4; }));
  const int before = *server.config_loads;
  item("Spustit teď").action();
  EXPECT_TRUE(eventually([&] { return *server.config_loads >= before + 2; }));

  // The documents root is opened only when it exists, and the settings are read on the worker
  // pool, never on the thread of the tray's menu (a hung disk would freeze tray and window).
  const fs::path root = desktop_agent::load_config(server.tokens).base_path();
  item("Otevřít složku s doklady").action();
  fs::create_directories(root);
  item("Otevřít složku s doklady").action();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(opened_mutex);
    return !opened.empty();
  }));
  {
    std::lock_guard lock(opened_mutex);
    // The first click may have come to the folder after it was made.
    EXPECT_LE(opened.size(), 2u);
    for (std::size_t i = 0; i < opened.size(); ++i) {
      EXPECT_EQ(opened[i], root);
      EXPECT_NE(opened_on[i], std::this_thread::get_id());
    }
  }

  item("Otevřít Orlenza").action();
  auto calls = log->snapshot();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"window.restore", "window.show"}));
}

TEST_F(LauncherFixture, ClosingHidesUntilQuittingAndNotifiesOnlyOnce) {
  start(false);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(window->closing());
  EXPECT_EQ(log->count("window.hide"), 3u);
  EXPECT_EQ(log->count("notify:Orlenza běží dál|Aplikace zůstává aktivní v systémové liště."), 1u);
  EXPECT_FALSE(launcher->is_quitting());
  launcher->quit();
  EXPECT_TRUE(window->closing());
}

TEST_F(LauncherFixture, WatcherShowsTheEngineStateOnTheIcon) {
  start(false);
  launcher->handle()->runner->pause();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(icon->mutex);
    return icon->tooltip == "Orlenza — Zpracování pozastaveno";
  }));
  std::lock_guard lock(icon->mutex);
  EXPECT_EQ(icon->last_image.rgba, create_tray_icon_image("gray").rgba);
}

// The program itself, as a user starts it from a terminal.
struct ProgramFixture : ::testing::Test {
  test_support::TempAgentHome home;
  std::map<std::string, std::optional<std::string>> env_for(const fs::path& agent_home) {
    return {{"ZENTADOK_AGENT_HOME", agent_home.string()},
            {"HOME", home.user_home().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()}};
  }
  std::map<std::string, std::optional<std::string>> env() { return env_for(home.home()); }
  ProgramFixture() {
    for (auto h : {home.home(), home.root() / "other"}) {
      fs::create_directories(h);
      test_support::write_text(h / "config.json", R"({"ollama_url": "http://127.0.0.1:9"})");
    }
  }
};

TEST_F(ProgramFixture, CheckFormatsWithoutSamplesPrintsTwoLinesAndStartsNothing) {
  ChildProcess p(ORLENZA_EXE, {"--check-formats", "--no-window"}, env());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "[CHECK] can_read(.heic) = True\n[CHECK] can_read(.pdf) = True\n");
  EXPECT_FALSE(fs::exists(home.home() / "orlenza.lock"));
}

TEST_F(ProgramFixture, CheckFormatsWithAnUnreadableHeicSampleEndsWithAnError) {
  const fs::path dir = home.user_home() / "Dokumenty" / "Paragony";
  fs::create_directories(dir);
  test_support::write_text(dir / "test_doklad.heic", "this is no image");
  ChildProcess p(ORLENZA_EXE, {"--check-formats"}, env());
  EXPECT_EQ(p.wait(), 1);
  const std::string two = "[CHECK] can_read(.heic) = True\n[CHECK] can_read(.pdf) = True\n";
  EXPECT_TRUE(p.output().starts_with(two)) << p.output();
  EXPECT_NE(p.output().find("[Orlenza] ImagingError: ", two.size()), std::string::npos)
      << p.output();
}

TEST_F(ProgramFixture, SecondHeadlessStartSaysItRunsAndExitsZero) {
  ChildProcess first(ORLENZA_EXE, {"--no-window"}, env());
  ASSERT_TRUE(first.wait_for_line("[Orlenza] Místní server spuštěn: http://127.0.0.1:"))
      << first.output();
  ChildProcess second(ORLENZA_EXE, {"--no-window"}, env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.output(), "[Orlenza] Orlenza už pro tuto složku agenta běží.\n");
  first.send(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(first.output().find("[Orlenza] Ukončeno.\n"), std::string::npos);
  // A pipe is no terminal: the start URL with its token is not printed.
  EXPECT_EQ(first.output().find("#token="), std::string::npos);
}

TEST_F(ProgramFixture, InstanceKilledWithSigkillDoesNotBlockTheNextStart) {
  {
    ChildProcess killed(ORLENZA_EXE, {"--no-window"}, env());
    ASSERT_TRUE(killed.wait_for_line("[Orlenza] Místní server spuštěn")) << killed.output();
    // The show socket comes right after the address line.
    ASSERT_TRUE(eventually([&] { return fs::exists(home.home() / "orlenza.sock"); }));
    killed.send(SIGKILL);
    EXPECT_EQ(killed.wait(), -1);
  }
  EXPECT_TRUE(fs::exists(home.home() / "orlenza.sock"));
  EXPECT_TRUE(fs::exists(home.home() / "orlenza.lock"));
  ChildProcess next(ORLENZA_EXE, {"--no-window"}, env());
  ASSERT_TRUE(next.wait_for_line("[Orlenza] Místní server spuštěn")) << next.output();
  ChildProcess third(ORLENZA_EXE, {"--no-window"}, env());
  EXPECT_EQ(third.wait(), 0);
  EXPECT_NE(third.output().find("už pro tuto složku agenta běží"), std::string::npos);
  next.send(SIGINT);
  EXPECT_EQ(next.wait(), 0);
}

// The `orlenza` that the user starts hands every start it does not answer itself to the full
// program in lib/orlenza beside it: the same arguments, one by one, and the full program's exit
// code. Here the full program is a script that says what it got.
TEST_F(ProgramFixture, TheStartedProgramHandsOnItsArgumentsAndTheExitCode) {
  const fs::path folder = home.root() / "build";
  const fs::path full = folder / "lib" / "orlenza" / "orlenza";
  fs::create_directories(full.parent_path());
  fs::copy_file(ORLENZA_EXE, folder / "orlenza");
  test_support::write_text(full,
                           "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 7\n");
  fs::permissions(full, fs::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // Without arguments and without a running instance the window's start is handed on too.
  for (const auto& c :
       std::initializer_list<Case>{{{}, ""},
                                   {{"--version"}, "[--version]"},
                                   {{"login", "jan novák", ""}, "[login][jan novák][]"},
                                   {{"--no-window"}, "[--no-window]"}}) {
    ChildProcess p((folder / "orlenza").string(), c.args, env());
    EXPECT_EQ(p.wait(), 7) << c.output;
    EXPECT_EQ(p.output(), c.output);
  }
  fs::remove(full);
  ChildProcess missing((folder / "orlenza").string(), {}, env());
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.output(),
            "[Orlenza] Orlenzu nelze spustit: její hlavní program v lib/orlenza chybí nebo se nedá "
            "spustit.\n");
}

// An instance that holds the lock but does not listen yet (still starting): the window's start
// cannot be answered by the small program, and the full program ends it as before.
TEST_F(ProgramFixture, AWindowStartWhileTheRunningInstanceDoesNotListenEndsWithZero) {
  auto claim = platform::claim_single_instance(home.home(), false);
  ASSERT_EQ(claim.claim, platform::InstanceClaim::first);
  ChildProcess second(ORLENZA_EXE, {}, env());
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_EQ(second.output(), "[Orlenza] Orlenza už běží, zobrazuji její okno.\n");
}

TEST_F(ProgramFixture, TwoAgentHomesRunSideBySide) {
  ChildProcess a(ORLENZA_EXE, {"--no-window"}, env());
  ChildProcess b(ORLENZA_EXE, {"--no-window"}, env_for(home.root() / "other"));
  EXPECT_TRUE(a.wait_for_line("[Orlenza] Místní server spuštěn")) << a.output();
  EXPECT_TRUE(b.wait_for_line("[Orlenza] Místní server spuštěn")) << b.output();
  a.send(SIGTERM);
  b.send(SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
}

TEST_F(ProgramFixture, SigtermEndsTheWindowedProgramLikeTheQuitItem) {
  ChildProcess p(ORLENZA_EXE, {}, env());
  ASSERT_TRUE(p.wait_for_line("[Orlenza] Otevírám nativní okno...")) << p.output();
  p.send(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.output();
  const auto& out = p.output();
  const auto end = out.find("[Orlenza] Ukončeno.\n");
  EXPECT_NE(end, std::string::npos) << out;
  EXPECT_EQ(out.find("[Orlenza] Ukončeno.", end + 1), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home.home() / "orlenza.sock"));
}

TEST_F(ProgramFixture, WithoutADisplayTheWindowedStartRunsHeadless) {
  auto e = env();
  e["DISPLAY"] = std::nullopt;
  e["WAYLAND_DISPLAY"] = std::nullopt;
  ChildProcess p(ORLENZA_EXE, {}, e);
  ASSERT_TRUE(p.wait_for_line("[Orlenza] Místní server spuštěn")) << p.output();
  EXPECT_TRUE(
      p.output().starts_with("[Orlenza] Grafické prostředí není k dispozici, běžím bez okna.\n"))
      << p.output();
  p.send(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace orlenza
