// The calendar in the system's local time zone: day-based alert rules, the chat's periods and
// the names of downloaded documents count from the local date.
#pragma once

#include <chrono>

namespace platform {

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point t);
std::chrono::year_month_day local_today();

}  // namespace platform
