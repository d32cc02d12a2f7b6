#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono;

// Half an hour before midnight in UTC is already the next day, and year, east of Greenwich.
TEST(LocalTime, DateInTheSystemZone) {
  struct Case {
    std::string zone;
    year_month_day date;
  };
  const auto t = sys_days{2024y / December / 31} + 23h + 30min;
  for (const auto& [zone, date] : std::initializer_list<Case>{
           {"UTC0", 2024y / December / 31},
           {"CET-1", 2025y / January / 1},
           {"EST5", 2024y / December / 31},
       }) {
    test_support::ScopedEnv tz("TZ", zone);
    ::tzset();
    EXPECT_EQ(platform::local_date(t), date) << zone;
  }
  ::tzset();
}

}  // namespace
