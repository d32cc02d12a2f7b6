/*
 * Checks where the program's log file lies, when it is rotated, and how output written to the
 * process's streams ends up in it. The first tests work inside this process: they set environment
 * variables through scoped guards, or drive a SafeRotatingLogger on a temporary folder and read
 * the files back. The last two need a separate process, since they take over or do without the
 * standard streams: one forks a child, the other runs the real executable.
 */
#include "orlenza/log_redirect.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

TEST(LogPath, FollowsXdgStateHomeAndFallsBackToTheHomeFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv home("HOME", dir.path().string());
  struct Case {
    std::optional<std::string> state;
    fs::path expected;
  };
  for (const auto& [state, expected] :
       std::vector<Case>{{std::nullopt, dir.path() / ".local/state/zentadok/logs/studio.log"},
                         {"", dir.path() / ".local/state/zentadok/logs/studio.log"},
                         {"/var/tmp/st", "/var/tmp/st/zentadok/logs/studio.log"}}) {
    test_support::ScopedEnv xdg("XDG_STATE_HOME", state);
    EXPECT_EQ(log_path(), expected) << state.value_or("(unset)");
  }
}

// The limit is exclusive: a file of exactly 1,000,000 bytes is still appended to, one byte more
// moves it to studio.log.1. That file exists beforehand with "older", so the test also shows that
// rotation replaces the previous copy and that plain appending leaves it alone.
TEST(SafeRotatingLogger, RotatesOnlyAFileLargerThanAMillionBytes) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  for (auto [size, rotated] : {Case{1'000'000, false}, Case{1'000'001, true}}) {
    test_support::TempDir dir;
    const fs::path log = dir.path() / "logs" / "studio.log";
    fs::create_directories(log.parent_path());
    write_text(log, std::string(size, 'a'));
    write_text(dir.path() / "logs" / "studio.log.1", "older");
    {
      SafeRotatingLogger writer(log);
      writer.write("next\n");
      // An empty write must add nothing; the size expected below is the old one plus the 5 bytes
      // of "next\n".
      writer.write("");
      writer.flush();
      EXPECT_FALSE(writer.isatty());
    }
    if (rotated) {
      EXPECT_EQ(read_text(log), "next\n") << size;
      EXPECT_EQ(fs::file_size(dir.path() / "logs" / "studio.log.1"), size);
    } else {
      EXPECT_EQ(fs::file_size(log), size + 5) << size;
      EXPECT_EQ(read_text(dir.path() / "logs" / "studio.log.1"), "older");
    }
  }
}

// The size is checked before a write, not after it. The million bytes sit exactly at the limit, so
// "b" is still appended and makes 1,000,001; "c" then finds the file too large, moves it away and
// starts a new one. The files are read while the writer is open and without a flush, so each write
// must reach the file at once.
TEST(SafeRotatingLogger, RotatesBetweenWritesWhenTheFileGrowsPastTheLimit) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "studio.log";
  SafeRotatingLogger writer(log);
  writer.write(std::string(1'000'000, 'a'));
  writer.write("b");
  writer.write("c");
  EXPECT_EQ(read_text(log), "c");
  EXPECT_EQ(fs::file_size(dir.path() / "studio.log.1"), 1'000'001u);
}

TEST(SafeRotatingLogger, AFolderThatCannotBeCreatedDiscardsTheTextSilently) {
  test_support::TempDir dir;
  write_text(dir.path() / "plain-file", "x");
  // The parent is a regular file, so creating "logs" under it fails; neither the constructor nor
  // the writes may throw.
  const fs::path log = dir.path() / "plain-file" / "logs" / "studio.log";
  SafeRotatingLogger writer(log);
  writer.write("lost\n");
  writer.flush();
  EXPECT_FALSE(fs::exists(log));
}

TEST(LogRedirect, LibrariesWritingToTheDescriptorsLandInTheLogInOrder) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "logs" / "studio.log";
  // In a child of its own, so that this test binary keeps its streams.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // The inner scope ends the redirect before _exit, which runs no destructors. _exit itself
      // keeps the child from running the test binary's inherited exit handlers.
      auto redirect = redirect_output_to(log);
      // Each line takes another route: C++ stream, raw descriptor, C stdio, error stream. The
      // buffered ones are flushed at once, otherwise their text could land after that of a later
      // route.
      std::cout << "one " << std::flush;
      (void)!::write(STDERR_FILENO, "two ", 4);
      std::fprintf(stdout, "three ");
      std::fflush(stdout);
      std::cerr << "four\n";
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_text(log), "one two three four\n");
}

TEST(LogRedirect, TheProgramWithoutConsoleStreamsWritesItsLinesToTheLog) {
  test_support::TempAgentHome home;
  test_support::ScopedEnv state("XDG_STATE_HOME", (home.root() / "state").string());
  // Both streams of the child are the null device, as for a start from a desktop menu.
  auto result = platform::run_process(ORLENZA_EXE, {"--check-formats"},
                                      {.timeout = std::chrono::seconds(60), .max_output = 0});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_text(home.root() / "state" / "zentadok" / "logs" / "studio.log"),
            "[CHECK] can_read(.heic) = True\n[CHECK] can_read(.pdf) = True\n");
}

}  // namespace
}  // namespace orlenza
