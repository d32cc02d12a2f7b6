// Clocks and date texts: UTC time stamps as written in files and events, and dates as texts.
// The local date is platform/local_time.hpp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// "2025-01-05T10:00:00+00:00": UTC, whole seconds, explicit offset.
std::string iso_utc(std::chrono::system_clock::time_point t);
std::string now_iso();

// "YYYY-MM-DD".
std::string date_text(std::chrono::year_month_day d);
// Exactly "YYYY-MM-DD" naming a real date; nothing otherwise.
std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text);

}  // namespace base
