/*
 * Checks the names made for temporary files, and how times and dates are written and read as text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/time.hpp"

namespace {

TEST(ReplaceFile, TemporaryNamesAreShortUniqueAndLikeNoDocument) {
  // The last target has 255 characters, a common limit for file names, so a longer temporary name
  // could not be created beside it. "device_id" leaves only four characters between "." and
  // ".tmp".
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
    // Such short names may repeat by chance, so a few duplicates are allowed.
    EXPECT_GT(seen.size(), 40u) << target;
  }
  for (auto name : {"a.tmp", ".tmp", "config.json", ".abcd.tmp.jpg", "..tmp", ".ab_d.tmp",
                    ".abc.tmp", ".ABCD.tmp", ".0123456789abcdef0.tmp"})
    EXPECT_FALSE(base::is_temp_name(name)) << name;
}

TEST(Time, IsoStampsAndDateTexts) {
  using namespace std::chrono;
  // The 999 ms must be cut off, not rounded up to second 10.
  auto t = sys_days{2025y / January / 5} + 10h + 4min + 9s + 999ms;
  EXPECT_EQ(base::iso_utc(t), "2025-01-05T10:04:09+00:00");
  EXPECT_EQ(base::now_iso().size(), 25u);
  EXPECT_EQ(base::date_text(2025y / March / 7), "2025-03-07");
  EXPECT_EQ(base::parse_date_text("2024-02-29"), 2024y / February / 29);
  for (auto bad : {"2025-02-29", "2025-1-05", "2025-01-05T", "abcd-01-01", ""})
    EXPECT_FALSE(base::parse_date_text(bad)) << bad;
}

}  // namespace
