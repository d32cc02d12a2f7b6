/*
 * Checks how resolve_period turns Czech time expressions in a question into an inclusive date
 * range with a label. The day taken as today is an argument, so the expected dates are fixed and
 * do not depend on the clock. Tables of questions and expected texts run through shown, which
 * flattens the optional result into one string, and the question is printed when a case fails.
 * _month_range is checked directly for its month ends.
 */
#include "desktop_agent/chat/period.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

using namespace desktop_agent::chat;
using std::chrono::year;
using std::chrono::year_month_day;

namespace {

// Gives an absent period the text "none", so a table row can expect no match in the same way as a
// match; a hit reads like "2025-03-14..2025-03-14 včera".
std::string shown(const std::optional<Period>& p) {
  if (!p) return "none";
  return base::date_text(p->from) + ".." + base::date_text(p->to) + " " + p->label;
}

// The number of days is subtracted from today and today stays in the range, so 30 days give
// 2025-02-13 to 2025-03-15. The number is held between 1 and 3650, even when it has too many
// digits for an integer: 0 becomes 1, and 20 years start on 2015-03-18.
TEST(ResolvePeriod, ExpressionsCountedFromSaturdayFifteenthOfMarch) {
  const year_month_day today = year(2025) / 3 / 15;
  struct Case {
    std::string_view question;
    std::string period;
  };
  // A month without a year is the latest one already begun, so "v říjnu" falls in 2024 and "v
  // březnu" in 2025. A named month wins over "letos", and with January and February both in the
  // question January wins in either order.
  for (const auto& [question, period] : std::initializer_list<Case>{
           {"Kolik jsem utratil za posledních 30 dní?", "2025-02-13..2025-03-15 posledních 30 dní"},
           {"za poslední měsíc", "2025-02-13..2025-03-15 posledních 30 dní"},
           {"za poslední rok", "2024-03-15..2025-03-15 posledních 365 dní"},
           {"za poslední 2 týdny", "2025-03-01..2025-03-15 posledních 14 dní"},
           {"v posledních 3 dnech? ne: v posledních 3 dny",
            "2025-03-12..2025-03-15 posledních 3 dní"},
           {"za posledních 0 dní", "2025-03-14..2025-03-15 posledních 1 dní"},
           {"za posledních 20 let", "2015-03-18..2025-03-15 posledních 3650 dní"},
           {"za posledních 99999999999999999999 dní", "2015-03-18..2025-03-15 posledních 3650 dní"},
           {"ZA\u00A0POSLEDNÍCH  7\tDNÍ", "2025-03-08..2025-03-15 posledních 7 dní"},
           {"v posledním roce", "none"},
           {"za posledních7 dní", "none"},
           {"za posledních 7dní", "none"},
           {"v říjnu", "2024-10-01..2024-10-31 10. 2024"},
           {"v březnu", "2025-03-01..2025-03-31 3. 2025"},
           {"v únoru 2023", "2023-02-01..2023-02-28 2. 2023"},
           {"v únoru 2024", "2024-02-01..2024-02-29 2. 2024"},
           {"v lednu a v únoru", "2025-01-01..2025-01-31 1. 2025"},
           {"v únoru a v lednu", "2025-01-01..2025-01-31 1. 2025"},
           {"letos v dubnu", "2024-04-01..2024-04-30 4. 2024"},
           {"za září", "2024-09-01..2024-09-30 9. 2024"},
           {"v červenci", "2024-07-01..2024-07-31 7. 2024"},
           {"v červnu", "2024-06-01..2024-06-30 6. 2024"},
           {"zářijový nákup", "none"},
           {"dnes", "2025-03-15..2025-03-15 dnes"},
           {"DNEŠNÍ účtenka", "2025-03-15..2025-03-15 dnes"},
           {"včera", "2025-03-14..2025-03-14 včera"},
           {"předvčerejší nákup", "none"},
           {"łdnes", "none"},
           {"minulý týden", "2025-03-03..2025-03-09 minulý týden"},
           {"minule týdnu", "2025-03-03..2025-03-09 minulý týden"},
           {"tento týden", "2025-03-10..2025-03-16 tento týden"},
           {"tenhle týden", "2025-03-10..2025-03-16 tento týden"},
           {"minulý měsíc", "2025-02-01..2025-02-28 minulý měsíc"},
           {"minule měsíc", "none"},
           {"tento měsíc", "2025-03-01..2025-03-31 tento měsíc"},
           {"loni", "2024-01-01..2024-12-31 2024"},
           {"minulý rok", "2024-01-01..2024-12-31 2024"},
           {"v minulém roce", "2024-01-01..2024-12-31 2024"},
           {"minulý  rok", "none"},
           {"letos", "2025-01-01..2025-12-31 2025"},
           {"tohoto roku", "2025-01-01..2025-12-31 2025"},
           {"v roce 2023", "2023-01-01..2023-12-31 2023"},
           {"rok 2021", "2021-01-01..2021-12-31 2021"},
           {"2023", "none"},
           {"Kolik jsem utratil v Albertu?", "none"},
       })
    EXPECT_EQ(shown(resolve_period(question, today)), period) << question;
}

// Weeks run from Monday to Sunday. Wednesday 2025-01-01 lies in the week that began on 2024-12-30,
// so the week before it is 2024-12-23 to 2024-12-29.
TEST(ResolvePeriod, WeeksAndMonthsAcrossTheTurnOfTheYear) {
  struct Case {
    year_month_day today;
    std::string_view question;
    std::string period;
  };
  for (const auto& [today, question, period] : std::initializer_list<Case>{
           {year(2025) / 1 / 20, "minulý měsíc", "2024-12-01..2024-12-31 minulý měsíc"},
           {year(2025) / 1 / 1, "minulý týden", "2024-12-23..2024-12-29 minulý týden"},
           // A Sunday belongs to the week that began six days before.
           {year(2025) / 3 / 16, "tento týden", "2025-03-10..2025-03-16 tento týden"},
           {year(2025) / 3 / 17, "tento týden", "2025-03-17..2025-03-23 tento týden"},
           {year(2025) / 1 / 1, "včera", "2024-12-31..2024-12-31 včera"},
       })
    EXPECT_EQ(shown(resolve_period(question, today)), period) << question;
}

// The pair holds the first and the last day of the month, both inclusive; December shows that the
// end does not spill into the next year.
TEST(MonthRange, LastDayFollowsTheCalendar) {
  EXPECT_EQ(base::date_text(_month_range(2024, 2).second), "2024-02-29");
  EXPECT_EQ(base::date_text(_month_range(2025, 2).second), "2025-02-28");
  EXPECT_EQ(base::date_text(_month_range(2025, 12).first), "2025-12-01");
  EXPECT_EQ(base::date_text(_month_range(2025, 12).second), "2025-12-31");
}

}  // namespace
