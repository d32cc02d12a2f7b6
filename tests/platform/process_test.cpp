#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/opener.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ProcessOptions;
using platform::run_process;

void write_script(const std::filesystem::path& path, const std::string& body) {
  test_support::write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(RunProcess, ExitCodeOutputAndArgumentsAsTheyAre) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  for (const auto& [program, args, exit_code, output] : std::vector<Case>{
           {"sh", {"-c", "exit 3"}, 3, ""},
           {"true", {}, 0, ""},
           // No shell between us and the program: separators and substitutions stay text.
           {"printf", {"%s|", "a;b", "$(id)", "`id`", "x > y", ""}, 0, "a;b|$(id)|`id`|x > y||"},
       }) {
    auto result = run_process(program, args);
    EXPECT_TRUE(result.started) << program;
    EXPECT_FALSE(result.timed_out) << program;
    EXPECT_EQ(result.exit_code, exit_code) << program;
    EXPECT_EQ(result.output, output) << program;
  }
}

TEST(RunProcess, AMissingProgramIsNotStarted) {
  for (std::string program : {"no-such-program-zk", "/no/such/file", ""}) {
    auto result = run_process(program, {});
    EXPECT_FALSE(result.started) << program;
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

TEST(RunProcess, OutputIsBoundedAndTheChildStillEnds) {
  ProcessOptions options;
  options.max_output = 1000;
  auto result = run_process("head", {"-c", "5000000", "/dev/zero"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output.size(), 1000u);
  EXPECT_TRUE(result.output_truncated);

  options.max_output = 0;
  result = run_process("printf", {"hidden"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
}

TEST(RunProcess, SearchPathIsTheOneGivenAndSkipsEmptyEntries) {
  test_support::TempDir dir;
  write_script(dir.path() / "tool-zk", "echo found \"$1\"");
  test_support::write_text(dir.path() / "plain-zk", "not executable");
  std::string path = ":" + dir.path().string() + ":/usr/bin";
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

}  // namespace
