#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(ReplaceFile, WritesThroughTemporaryWithModeAndLeavesNoTemporary) {
  test_support::TempDir dir;
  auto target = dir.path() / "config.json";
  test_support::write_text(target, "old");
  base::replace_file(target, "new",
                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(base::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::replace_file(target, "named", std::nullopt, dir.path() / "state.tmp");
  EXPECT_EQ(base::read_file(target), "named");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state.tmp"));
}

TEST(ReplaceFile, FailureKeepsTheOldFile) {
  test_support::TempDir dir;
  auto target = dir.path() / "x.json";
  EXPECT_THROW(base::replace_file(dir.path() / "missing" / "x.json", "a"),
               std::filesystem::filesystem_error);
  // A folder where the target is: the rename fails, the temporary file goes.
  std::filesystem::create_directories(target / "inner");
  EXPECT_THROW(base::replace_file(target, "a"), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json.tmp"));
  try {
    base::read_file(dir.path() / "nope");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(base::file_error_kind(e.code()), "FileNotFound");
  }
}

TEST(Time, IsoStampsAndDateTexts) {
  using namespace std::chrono;
  auto t = sys_days{2025y / January / 5} + 10h + 4min + 9s + 999ms;
  EXPECT_EQ(base::iso_utc(t), "2025-01-05T10:04:09+00:00");
  EXPECT_EQ(base::now_iso().size(), 25u);
  EXPECT_EQ(base::date_text(2025y / March / 7), "2025-03-07");
  EXPECT_EQ(base::parse_date_text("2024-02-29"), 2024y / February / 29);
  for (auto bad : {"2025-02-29", "2025-1-05", "2025-01-05T", "abcd-01-01", ""})
    EXPECT_FALSE(base::parse_date_text(bad)) << bad;
}

}  // namespace
