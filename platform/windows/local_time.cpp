#include "platform/local_time.hpp"

#include <ctime>

namespace platform {

// The C runtime's local time: the system's time zone, or TZ when that is set.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point t) {
  const __time64_t when = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (_localtime64_s(&local, &when) != 0) {
    // Outside the runtime's range (before 1970): the UTC date is the best there is.
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  }
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(unsigned(local.tm_mon + 1)),
                                     std::chrono::day(unsigned(local.tm_mday)));
}

std::chrono::year_month_day local_today() { return local_date(std::chrono::system_clock::now()); }

}  // namespace platform
