// Child processes under Wine: every argument reaches the child exactly as given (spaces,
// quotation marks, backslashes, shell characters, Czech text), the exit code and the output
// come back, a time-out ends the child, output beyond the limit is dropped.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

namespace {

// The child program is built beside this test.
std::string own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return platform::windows::narrow(folder.substr(0, folder.find_last_of(L'\\')));
}

platform::ProcessOptions options() {
  platform::ProcessOptions o;
  o.search_path = own_folder();
  return o;
}

TEST(WindowsProcess, ArgumentsReachTheChildAsGiven) {
  const std::vector<std::string> args = {"plain",          "with space",    "quote\"inside",
                                         "trailing\\",     "two\\\\\"",     "",
                                         "a&b|c>d %PATH%", "žluťoučký kůň", "tab\there"};
  std::vector<std::string> all = {"echo"};
  all.insert(all.end(), args.begin(), args.end());
  auto result = platform::run_process("zk_child", all, options());
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(result.output, expected);
}

TEST(WindowsProcess, FindsProgramsOnTheSearchPathOnly) {
  EXPECT_TRUE(platform::find_program("zk_child", own_folder()).has_value());
  EXPECT_TRUE(platform::find_program("zk_child.exe", own_folder()).has_value());
  EXPECT_FALSE(platform::find_program("zk_child", std::string("C:\\nowhere")).has_value());
  auto result = platform::run_process("no-such-program", {}, options());
  EXPECT_FALSE(result.started);
}

TEST(WindowsProcess, TimeOutEndsTheChild) {
  auto o = options();
  o.timeout = std::chrono::milliseconds(300);
  auto result = platform::run_process("zk_child", {"sleep"}, o);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(WindowsProcess, OutputBeyondTheLimitIsDropped) {
  auto o = options();
  o.max_output = 1000;
  auto result = platform::run_process("zk_child", {"flood"}, o);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(1000, 'x'));
  EXPECT_TRUE(result.output_truncated);
  o.max_output = 0;
  result = platform::run_process("zk_child", {"flood"}, o);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
}

}  // namespace
