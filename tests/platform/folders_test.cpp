#include "platform/folders.hpp"
#include "platform/log_folder.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Folders, HomeStateAndProgram) {
  test_support::TempDir dir;
  {
    test_support::ScopedEnv home("HOME", dir.path().string());
    test_support::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(platform::home_folder(), dir.path());
    EXPECT_EQ(platform::log_folder(platform::home_folder()),
              dir.path() / ".local" / "state" / "zentadok" / "logs");
  }
  {
    // Without HOME the user database answers.
    test_support::ScopedEnv home("HOME", std::nullopt);
    test_support::ScopedEnv state("XDG_STATE_HOME", (dir.path() / "st").string());
    EXPECT_EQ(platform::home_folder(), fs::path(::getpwuid(::getuid())->pw_dir));
    EXPECT_EQ(platform::log_folder(platform::home_folder()),
              dir.path() / "st" / "zentadok" / "logs");
  }
  EXPECT_EQ(platform::home_folder_of("root"), fs::path("/root"));
  EXPECT_EQ(platform::home_folder_of("no-such-user-zk"), std::nullopt);
  EXPECT_EQ(platform::program_path().filename(), "platform_tests");
}

}  // namespace
