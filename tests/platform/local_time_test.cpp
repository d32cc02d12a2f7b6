// The local date: the zone from TZ when set (on Windows the C runtime's rule), the system's
// zone otherwise. One body for Linux and Windows.
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace std::chrono;

// Half an hour before midnight in UTC is already the next day, and year, east of Greenwich.
TEST(LocalTime, DateInTheZoneOfTz) {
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

// Before the C runtime's epoch (which Windows' runtime refuses): the date rather than a failure.
TEST(LocalTime, DatesBeforeTheEpoch) {
  test_support::ScopedEnv tz("TZ", "UTC0");
  ::tzset();
  EXPECT_EQ(platform::local_date(sys_days{1960y / May / 1} + 12h), 1960y / May / 1);
}

#ifdef _WIN32
// Without TZ the system's own zone, as its clock shows it.
TEST(LocalTime, TodayIsTheSystemsLocalDate) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const auto today = platform::local_today();
  SYSTEMTIME after{};
  GetLocalTime(&after);
  auto date_of = [](const SYSTEMTIME& s) {
    return year_month_day(year(s.wYear), month(s.wMonth), day(s.wDay));
  };
  EXPECT_TRUE(today == date_of(before) || today == date_of(after));
}
#endif

}  // namespace
