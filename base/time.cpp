/*
 * Turns UTC time points and calendar dates into zero-padded text, and reads such a date back
 * strictly, giving nothing for a malformed or impossible one.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace base {

std::string iso_utc(std::chrono::system_clock::time_point t) {
  // Floor rounds down even before 1970, so the time of day stays non-negative: half a second
  // before the epoch gives 1969-12-31T23:59:59.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string now_iso() { return iso_utc(std::chrono::system_clock::now()); }

std::string date_text(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::optional<std::chrono::year_month_day> parse_date_text(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  // A non-digit makes `num` return -1; year 0000 is refused here too, while month or day 00 passes
  // on to `ok()`.
  if (y < 1 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                  std::chrono::day(unsigned(d))};
  // Refuses days the month lacks: 2025-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace base
