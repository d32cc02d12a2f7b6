/*
 * Converts a clock time to the calendar date in the system's local time zone.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace platform {

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point t) {
  std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&when, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 become January 2000.
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(unsigned(local.tm_mon + 1)),
                                     std::chrono::day(unsigned(local.tm_mday)));
}

std::chrono::year_month_day local_today() { return local_date(std::chrono::system_clock::now()); }

}  // namespace platform
