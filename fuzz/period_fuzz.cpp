// Czech period expressions: any question text gives a period within the calendar or none.
#include <chrono>
#include <cstdlib>

#include "desktop_agent/chat/period.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the day the question is asked, across leap years and ends of
  // months.
  const int offset = data[0] | (data[1] << 8);
  const year_month_day today{sys_days{2020y / January / 1} + days(offset % 4000)};
  auto period = desktop_agent::chat::resolve_period(fuzz::as_text(data + 2, size - 2), today);
  if (period &&
      (!period->from.ok() || !period->to.ok() || sys_days(period->from) > sys_days(period->to)))
    std::abort();
  return 0;
}
