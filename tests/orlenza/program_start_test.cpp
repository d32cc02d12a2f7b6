// The program's own start-up as a desktop session or a crash leaves things: closed output
// streams, the log's access rights, and what an instance killed in mid-write left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::read_text;

struct ProgramHome {
  test_support::TempAgentHome home;
  ProgramHome() {
    fs::create_directories(home.home());
    test_support::write_text(home.home() / "config.json",
                             R"({"ollama_url": "http://127.0.0.1:9"})");
  }
  fs::path log() const { return home.root() / "state" / "zentadok" / "logs" / "studio.log"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZENTADOK_AGENT_HOME", home.home().string()},
            {"HOME", home.user_home().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()}};
  }
  std::string log_text() const {
    std::error_code ec;
    return fs::exists(log(), ec) ? read_text(log()) : std::string();
  }
};

// A desktop launcher may start the program with its streams closed rather than on the null
// device; the lines must reach the log either way.
// A log left by an older version under a looser umask is narrowed too.
TEST(ProgramStart, WithClosedOrDiscardedStreamsTheLinesReachThePrivateLog) {
  struct Case {
    const char* streams;
    bool older_log;
  };
  for (auto [streams, older_log] :
       {Case{">&- 2>&-", false}, Case{"<&- >&- 2>&-", true}, Case{">&-", false}, Case{"2>&-", true},
        Case{">/dev/null 2>/dev/null", false}}) {
    SCOPED_TRACE(streams);
    ProgramHome program;
    if (older_log) {
      fs::create_directories(program.log().parent_path());
      test_support::write_text(program.log(), "older\n");
      fs::permissions(program.log().parent_path(),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
      fs::permissions(program.log(), fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
    }
    ChildProcess p("/bin/sh",
                   {"-c", std::string("exec \"$0\" --no-window ") + streams, ORLENZA_EXE},
                   program.env());
    ASSERT_TRUE(test_support::eventually([&] {
      return program.log_text().find("[Orlenza] Místní server spuštěn: http://127.0.0.1:") !=
             std::string::npos;
    })) << program.log_text();
    p.send(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string text = program.log_text();
    EXPECT_TRUE(text.ends_with("\n[Orlenza] Ukončeno.\n")) << text;
    EXPECT_EQ(text.starts_with("older\n"), older_log) << text;
    EXPECT_EQ(text.find("#token="), std::string::npos) << text;
    EXPECT_EQ(fs::status(program.log()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(program.log().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
  }
}

// An uninstaller asks the running program to quit through the instance's own channel: it ends
// as after SIGTERM, with its last line, and gives up the instance lock.
TEST(ProgramStart, AQuitRequestEndsTheProgramCleanly) {
  ProgramHome program;
  ChildProcess p(ORLENZA_EXE, {"--no-window"}, program.env());
  ASSERT_TRUE(p.wait_for_line("[Orlenza] Místní server spuštěn: http://127.0.0.1:")) << p.output();
  // The listener starts just after that line.
  ASSERT_TRUE(test_support::eventually([&] {
    return platform::signal_instance(program.home.home(), platform::InstanceMessage::quit);
  }));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.output().ends_with("[Orlenza] Ukončeno.\n")) << p.output();
  EXPECT_FALSE(platform::instance_running(program.home.home()));
}

// A kill -9 in mid-write leaves temporary files behind; the next instance, holding the lock,
// removes them. A second start, which does not get the lock, touches nothing.
TEST(ProgramStart, TheInstanceRemovesTheTemporaryFilesOfAKilledOne) {
  ProgramHome program;
  const fs::path docs = program.home.root() / "docs";
  test_support::write_text(
      program.home.home() / "config.json",
      R"({"ollama_url": "http://127.0.0.1:9", "base_folder": ")" + docs.string() + R"("})");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto leave = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    test_support::write_text(path, "half");
    fs::last_write_time(path, long_ago);
    return path;
  };
  const std::vector<fs::path> left{leave(program.home.home() / ".0a1b2c3d.tmp"),
                                   leave(program.home.home() / "chat" / ".0a1b2c3d4e5f.tmp"),
                                   leave(docs / "Paragony" / ".9f8e7d6c5b4a3210.tmp"),
                                   leave(docs / "Ostatni" / ".abcd.tmp")};
  const fs::path foreign = leave(docs / "Paragony" / "poznamky.tmp");

  ChildProcess first(ORLENZA_EXE, {"--no-window"}, program.env());
  ASSERT_TRUE(first.wait_for_line("[Orlenza] Odstraněny dočasné soubory přerušených zápisů: 4"))
      << first.output();
  for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(foreign));

  const fs::path later = leave(program.home.home() / ".1234abcd.tmp");
  ChildProcess second(ORLENZA_EXE, {"--no-window"}, program.env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(fs::exists(later));
  first.send(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
