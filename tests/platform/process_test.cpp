// Child processes: every argument reaches the child exactly as given (spaces, quotation marks,
// backslashes, shell characters, Czech text) with no shell between, the exit code and the output
// come back, a program that is not there is not started, a time-out ends the child, output
// beyond the limit is dropped, programs are looked for on the given search path only. One body
// for Linux and Windows; the children each system runs are in SYSTEM.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "platform/folders.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/opener.hpp"
#include "tests/support/eventually.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::run_process;

struct Child {
  std::string program;
  std::vector<std::string> args;
};

struct System {
  // Writes each argument after `args` in square brackets on a line of its own, exits with 3.
  Child echo;
  // Sleeps far beyond any time-out of these tests.
  Child sleeper;
  // Writes 100,000 times "x" and exits with 0.
  Child flood;
  // A path where no program lies.
  std::string absent;
};

#ifdef _WIN32
// zk_child, built beside the test programs (tests/windows/child_main.cpp).
const System SYSTEM{{"zk_child", {"echo"}},
                    {"zk_child", {"sleep"}},
                    {"zk_child", {"flood"}},
                    "C:\\no\\such\\file.exe"};
#else
const System SYSTEM{{"sh", {"-c", R"(for a in "$@"; do printf '[%s]\n' "$a"; done; exit 3)", "sh"}},
                    {"sh", {"-c", "sleep 600"}},
                    {"sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' x"}},
                    "/no/such/file"};
#endif

// Where the child program lies on Windows; on Linux the system's PATH finds sh.
ProcessOptions options() {
  ProcessOptions o;
#ifdef _WIN32
  o.search_path = base::to_utf8(platform::program_path().parent_path());
#endif
  return o;
}

platform::ProcessResult run(const Child& child, std::vector<std::string> more = {},
                            ProcessOptions o = options()) {
  std::vector<std::string> args = child.args;
  args.insert(args.end(), more.begin(), more.end());
  return run_process(child.program, args, o);
}

TEST(RunProcess, ArgumentsReachTheChildAsGiven) {
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\",     "two\\\\\"",     "",         "a;b",
      "$(id)", "`id`",       "x > y",         "a&b|c>d %PATH%", "žluťoučký kůň", "tab\there"};
  auto result = run(SYSTEM.echo, args);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(result.output, expected);
}

TEST(RunProcess, AMissingProgramIsNotStarted) {
  for (std::string program : {std::string("no-such-program-zk"), SYSTEM.absent, std::string()}) {
    auto result = run_process(program, {}, options());
    EXPECT_FALSE(result.started) << program;
  }
}

TEST(RunProcess, TimeOutEndsTheChild) {
  auto o = options();
  o.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto result = run(SYSTEM.sleeper, {}, o);
  // Far less than the child's sleep: run_process did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(RunProcess, OutputIsBoundedAndTheChildStillEnds) {
  auto o = options();
  o.max_output = 1000;
  auto result = run(SYSTEM.flood, {}, o);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(1000, 'x'));
  EXPECT_TRUE(result.output_truncated);
  o.max_output = 0;
  result = run(SYSTEM.flood, {}, o);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
}

#ifdef _WIN32

TEST(RunProcess, FindsProgramsOnTheSearchPathOnly) {
  const std::string own = base::to_utf8(platform::program_path().parent_path());
  EXPECT_TRUE(platform::find_program("zk_child", own).has_value());
  EXPECT_TRUE(platform::find_program("zk_child.exe", own).has_value());
  EXPECT_FALSE(platform::find_program("zk_child", std::string("C:\\nowhere")).has_value());
}

#else

void write_script(const std::filesystem::path& path, const std::string& body) {
  test_support::write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(RunProcess, ExitCodesOfShellCommands) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
  };
  for (const auto& [program, args, exit_code] :
       std::vector<Case>{{"sh", {"-c", "exit 3"}, 3}, {"true", {}, 0}}) {
    auto result = run_process(program, args);
    EXPECT_TRUE(result.started) << program;
    EXPECT_EQ(result.exit_code, exit_code) << program;
    EXPECT_EQ(result.output, "") << program;
  }
}

// Whether a process of that id still runs; a killed one whose new parent has not collected it
// yet (a zombie) counts as ended.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto state = text.find(") ");
  return state != std::string::npos && text.compare(state + 2, 1, "Z") != 0;
}

TEST(RunProcess, TimeOutKillsTheChildAndItsChildren) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The child starts a grandchild, says which, and both would sleep far beyond the time-out.
  write_script(dir.path() / "slow", "sleep 600 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                                        pid_file.string() + ".tmp' '" + pid_file.string() +
                                        "'; sleep 600");
  // The time-out must come after the grandchild has started for the test to mean anything: on
  // a busy machine the child may need longer to get there.
  std::optional<pid_t> grandchild;
  for (auto timeout : {200ms, 2000ms, 10000ms}) {
    ProcessOptions options;
    options.timeout = timeout;
    auto started = std::chrono::steady_clock::now();
    auto result = run_process((dir.path() / "slow").string(), {}, options);
    // Far less than the child's sleep: run_process did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + 60s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    if (std::filesystem::exists(pid_file)) {
      grandchild = std::stoi(test_support::read_text(pid_file));
      break;
    }
  }
  ASSERT_TRUE(grandchild) << "the child never started its grandchild";
  const bool ended = test_support::eventually([&] { return !process_runs(*grandchild); });
  EXPECT_TRUE(ended) << "the grandchild outlived the time-out";
  if (!ended) ::kill(*grandchild, SIGKILL);  // still that process: its id cannot be reused yet
}

TEST(RunProcess, SearchPathIsTheOneGivenAndSkipsEmptyEntries) {
  test_support::TempDir dir;
  write_script(dir.path() / "tool-zk", "echo found \"$1\"");
  test_support::write_text(dir.path() / "plain-zk", "not executable");
  std::string path = ":";
  path += dir.path().string();
  path += ":/usr/bin";
  EXPECT_EQ(platform::find_program("tool-zk", path), (dir.path() / "tool-zk").string());
  EXPECT_EQ(platform::find_program("plain-zk", path), std::nullopt);
  EXPECT_EQ(platform::find_program("tool-zk", std::string("/usr/bin")), std::nullopt);

  ProcessOptions options;
  options.search_path = path;
  auto result = run_process("tool-zk", {"a b"}, options);
  EXPECT_EQ(result.output, "found a b\n");
}

TEST(RunProcess, BlockedSignalsOfTheCallerAreNotInherited) {
  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, &old);
  ProcessOptions options;
  options.timeout = 5s;
  // A child that ignored SIGTERM would sleep on until the time-out.
  auto result = run_process("sh", {"-c", "kill -TERM $$; sleep 10"}, options);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(OpenWithDefaultApp, HandsTheTargetToXdgOpenAsOneArgument) {
  test_support::TempDir dir;
  auto record = dir.path() / "args";
  write_script(dir.path() / "xdg-open", "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
                                            record.string() +
                                            "'; done\n[ \"$1\" = fail ] && exit 4\nexit 0");
  test_support::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  using platform::OpenResult;
  EXPECT_EQ(platform::open_with_default_app("/tmp/Účtenky a; $(id)"), OpenResult::opened);
  EXPECT_EQ(platform::open_with_default_app("fail"), OpenResult::failed);
  EXPECT_EQ(platform::open_with_default_app("-x"), OpenResult::failed);
  EXPECT_EQ(test_support::read_text(record), "[/tmp/Účtenky a; $(id)][fail]");

  test_support::ScopedEnv no_path("PATH", dir.path().string() + "/none");
  EXPECT_EQ(platform::open_with_default_app("/tmp"), OpenResult::not_started);
}

#endif

}  // namespace
