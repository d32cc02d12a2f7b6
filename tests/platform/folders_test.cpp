// The home folder from the environment (a Czech user name intact), else the user's account;
// the log folder below it or where its variable says; the home of a named account; the running
// program's own file. One body for Linux and Windows; what differs is in SYSTEM.
#include "platform/folders.hpp"
#include "platform/log_folder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

struct System {
  const char* home_variable;
  const char* log_variable;
  // The log folder below the log variable's folder, and that folder's default below the home.
  fs::path log_below;
  fs::path log_default;
  // The program these tests run in.
  const char* program;
};

#ifdef _WIN32
const System SYSTEM{"USERPROFILE", "LOCALAPPDATA", fs::path("Zentadok") / "logs",
                    fs::path("AppData") / "Local", "folders_test.exe"};

std::string current_user() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size)) return {};
  return base::to_utf8(fs::path(name));
}
#else
const System SYSTEM{"HOME", "XDG_STATE_HOME", fs::path("zentadok") / "logs",
                    fs::path(".local") / "state", "platform_tests"};

std::string current_user() { return ::getpwuid(::getuid())->pw_name; }
#endif

TEST(Folders, HomeFromItsVariableWithTheLogFolderBelowIt) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / base::path_from_utf8("Uživatelé Jiří");
  test_support::ScopedEnv variable(SYSTEM.home_variable, base::to_utf8(home));
  EXPECT_EQ(platform::home_folder(), home);
  {
    test_support::ScopedEnv unset(SYSTEM.log_variable, std::nullopt);
    EXPECT_EQ(platform::log_folder(platform::home_folder()),
              home / SYSTEM.log_default / SYSTEM.log_below);
  }
  {
    test_support::ScopedEnv empty(SYSTEM.log_variable, "");
    EXPECT_EQ(platform::log_folder(platform::home_folder()),
              home / SYSTEM.log_default / SYSTEM.log_below);
  }
  const fs::path elsewhere = dir.path() / "st";
  test_support::ScopedEnv log(SYSTEM.log_variable, base::to_utf8(elsewhere));
  EXPECT_EQ(platform::log_folder(platform::home_folder()), elsewhere / SYSTEM.log_below);
}

TEST(Folders, WithoutTheVariableTheAccountsHome) {
  const auto account = platform::home_folder_of(current_user());
  ASSERT_TRUE(account.has_value()) << current_user();
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    test_support::ScopedEnv variable(SYSTEM.home_variable, value);
    EXPECT_EQ(platform::home_folder(), *account) << (value ? "empty" : "unset");
  }
  for (const std::string user : {"no-such-user-zk", ""})
    EXPECT_EQ(platform::home_folder_of(user), std::nullopt) << user;
}

TEST(Folders, ProgramPath) {
  EXPECT_EQ(platform::program_path().filename(), SYSTEM.program);
  EXPECT_TRUE(platform::program_path().is_absolute());
}

}  // namespace
