#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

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
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, TargetNamesUpToTheLongestAllowed) {
  test_support::TempDir dir;
  for (std::size_t length : {1u, 5u, 9u, 10u, 200u, 255u}) {
    auto target = dir.path() / std::string(length, 'n');
    base::replace_file(target, "x");
    EXPECT_EQ(base::read_file(target), "x") << length;
    std::filesystem::remove(target);
    EXPECT_TRUE(entries(dir.path()).empty()) << length;
  }
}

TEST(ReplaceFile, NeverWritesThroughWhatLiesAtTheOldTemporaryNames) {
  test_support::TempDir dir;
  auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  auto secret = outside / "secret";
  test_support::write_text(secret, "keep");
  auto folder = dir.path() / "home";
  std::filesystem::create_directories(folder);
  // Links and a folder at every name an earlier version used for its temporary files.
  std::filesystem::create_symlink(secret, folder / "config.json.tmp");
  std::filesystem::create_hard_link(secret, folder / "state.tmp");
  std::filesystem::create_directories(folder / "a.jpg.zentadok.json.tmp");
  base::replace_file(folder / "config.json", "one",
                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  base::replace_file(folder / "state.json", "two");
  base::replace_file(folder / "a.jpg.zentadok.json", "three");
  EXPECT_EQ(base::read_file(secret), "keep");
  EXPECT_EQ(base::read_file(folder / "config.json"), "one");
  EXPECT_EQ(base::read_file(folder / "state.json"), "two");
  EXPECT_EQ(base::read_file(folder / "a.jpg.zentadok.json"), "three");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "config.json"));
  struct stat st {};
  ASSERT_EQ(stat((folder / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{
                                 "a.jpg.zentadok.json", "a.jpg.zentadok.json.tmp", "config.json",
                                 "config.json.tmp", "state.json", "state.tmp"}));
}

TEST(ReplaceFile, TemporaryNamesAreShortUniqueAndLikeNoDocument) {
  for (const std::string& target : std::vector<std::string>{
           "config.json", "state.json", "device_id", std::string(241, 'a') + ".zentadok.json"}) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto name = base::temp_name_for(target);
      EXPECT_LE(name.size(), target.size()) << name;
      EXPECT_TRUE(base::is_temp_name(name)) << name;
      EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp")) << name;
      seen.insert(name);
    }
    EXPECT_GT(seen.size(), 40u) << target;
  }
  for (auto name : {"a.tmp", ".tmp", "config.json", ".abcd.tmp.jpg", "..tmp", ".ab_d.tmp"})
    EXPECT_FALSE(base::is_temp_name(name)) << name;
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
