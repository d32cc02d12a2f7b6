// The local date under Wine: the zone from TZ when set (the C runtime's rule), the system's
// zone otherwise, both agreeing with the system's own clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/local_time.hpp"

namespace {

using namespace std::chrono;

// Half an hour before midnight in UTC is already the next day, and year, east of Greenwich.
TEST(WindowsLocalTime, DateInTheZoneOfTz) {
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
    _putenv_s("TZ", zone.c_str());
    _tzset();
    EXPECT_EQ(platform::local_date(t), date) << zone;
  }
  _putenv_s("TZ", "");
  _tzset();
}

TEST(WindowsLocalTime, TodayIsTheSystemsLocalDate) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const auto today = platform::local_today();
  SYSTEMTIME after{};
  GetLocalTime(&after);
  auto date_of = [](const SYSTEMTIME& s) {
    return year_month_day(year(s.wYear), month(s.wMonth), day(s.wDay));
  };
  EXPECT_TRUE(today == date_of(before) || today == date_of(after));
  // Before the runtime's epoch: the UTC date rather than a failure.
  EXPECT_EQ(platform::local_date(sys_days{1960y / May / 1} + 12h), 1960y / May / 1);
}

}  // namespace
