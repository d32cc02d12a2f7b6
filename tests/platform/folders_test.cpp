// The home folder from the environment (a Czech user name intact), else the user's account;
// the log folder below it or where its variable says; the home of a named account; the running
// program's own file. One body for Linux and Windows; what differs is in SYSTEM.
#include "platform/folders.hpp"
#include "platform/log_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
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
  // Whether the program the user starts hands on to a full program in lib/orlenza.
  bool two_programs;
};

#ifdef _WIN32
const System SYSTEM{"USERPROFILE",
                    "LOCALAPPDATA",
                    fs::path("Zentadok") / "logs",
                    fs::path("AppData") / "Local",
                    "folders_test.exe",
                    false};

std::string current_user() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size)) return {};
  return base::to_utf8(fs::path(name));
}
#else
const System SYSTEM{"HOME",
                    "XDG_STATE_HOME",
                    fs::path("zentadok") / "logs",
                    fs::path(".local") / "state",
                    "platform_tests",
                    true};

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
  // No program in lib/orlenza started this one.
  EXPECT_EQ(platform::started_program_path(), platform::program_path());
}

// Installed, the full program lies in lib/orlenza below the starter's prefix; in a build folder
// in lib/orlenza beside it. Only an executable file there counts.
TEST(Folders, TheFullProgramOfTheOneTheUserStarts) {
  struct Case {
    const char* starter;
    const char* full;
    bool executable;
    bool found;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"usr/bin/orlenza", "usr/lib/orlenza/orlenza", true, true},
           {"build/orlenza", "build/lib/orlenza/orlenza", true, true},
           {"usr/bin/orlenza", "usr/lib/orlenza/orlenza", false, false},
           {"usr/bin/orlenza", "usr/lib/zentadok/orlenza", true, false},
           {"usr/bin/orlenza", "usr/lib/orlenza/orlenza-other", true, false},
           {"opt/orlenza", "lib/orlenza/orlenza", true, false},
       }) {
    test_support::TempDir dir;
    const fs::path starter = dir.path() / c.starter;
    const fs::path full = dir.path() / c.full;
    fs::create_directories(starter.parent_path());
    fs::create_directories(full.parent_path());
    for (const auto& file : {starter, full}) {
      std::ofstream(file) << "#!/bin/sh\n";
      fs::permissions(
          file, c.executable || file == starter ? fs::perms::owner_all : fs::perms::owner_read);
    }
    const fs::path found = platform::full_program_for(starter);
    if (c.found && SYSTEM.two_programs)
      EXPECT_EQ(found, full) << c.starter << " " << c.full;
    else
      EXPECT_TRUE(found.empty()) << c.starter << " " << c.full << ": " << found;
  }
}

}  // namespace
