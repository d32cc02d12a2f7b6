// The time span a Czech question names in its own words ("minulý měsíc", "v říjnu", "za
// posledních 14 dní"), as a date range with a short Czech label. The planner lets it replace
// whatever dates the model proposed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace desktop_agent::chat {

struct Period {
  std::chrono::year_month_day from;  // inclusive
  std::chrono::year_month_day to;    // inclusive
  std::string label;                 // shown after "za období"
};

// The first of the recognised expressions found in the question, or nothing. `today` is the
// local calendar date the relative expressions count from.
std::optional<Period> resolve_period(std::string_view question, std::chrono::year_month_day today);

// First and last day of the month.
std::pair<std::chrono::year_month_day, std::chrono::year_month_day> _month_range(int year,
                                                                                 unsigned month);

}  // namespace desktop_agent::chat
