#include "desktop_agent/chat/period.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "base/text.hpp"
#include "desktop_agent/chat/records.hpp"

namespace desktop_agent::chat {

namespace {

using namespace std::chrono;

using Words = std::initializer_list<std::string_view>;

// Word forms of each month name, without diacritics, in calendar order.
const std::array<std::vector<std::string_view>, 12> MONTHS{{
    {"leden", "ledna", "lednu", "lednem"},
    {"unor", "unora", "unoru", "unorem"},
    {"brezen", "brezna", "breznu", "breznem"},
    {"duben", "dubna", "dubnu", "dubnem"},
    {"kveten", "kvetna", "kvetnu", "kvetnem"},
    {"cerven", "cervna", "cervnu", "cervnem"},
    {"cervenec", "cervence", "cervenci", "cervencem"},
    {"srpen", "srpna", "srpnu", "srpnem"},
    {"zari"},
    {"rijen", "rijna", "rijnu", "rijnem"},
    {"listopad", "listopadu", "listopadem"},
    {"prosinec", "prosince", "prosinci", "prosincem"},
}};

// A letter, a digit or "_" in the Unicode sense, as word boundaries see them.
bool is_word(char32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The normalised question cut into words (maximal runs of word characters) and the text
// between them. Every expression matches whole words, so each test is a walk over the words
// with a condition on the gaps: white space of any length, or exactly one space.
class Tokens {
 public:
  explicit Tokens(std::string_view text) {
    std::size_t pos = 0;
    bool in_word = false;
    while (pos < text.size()) {
      std::size_t at = pos;
      char32_t cp = base::text::next_code_point(text, pos);
      bool word = is_word(cp);
      if (word && !in_word) words_.push_back({std::string(), {}});
      if (word) {
        words_.back().text.append(text.substr(at, pos - at));
      } else if (!words_.empty()) {
        words_.back().after.push_back(cp);
      }
      in_word = word;
    }
  }

  std::size_t size() const { return words_.size(); }
  const std::string& operator[](std::size_t i) const { return words_[i].text; }

  template <class Set = Words>
  bool is(std::size_t i, const Set& set) const {
    return i < words_.size() && std::find(set.begin(), set.end(), words_[i].text) != set.end();
  }
  template <class Set = Words>
  bool any(const Set& set) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (is(i, set)) return true;
    return false;
  }
  // White space (at least one character, nothing else) between word i and the next one.
  bool space_after(std::size_t i) const {
    if (i + 1 >= words_.size()) return false;
    const auto& gap = words_[i].after;
    return !gap.empty() && std::all_of(gap.begin(), gap.end(), base::text::is_space);
  }
  // Exactly one U+0020 between word i and the next one.
  bool one_space_after(std::size_t i) const {
    return i + 1 < words_.size() && words_[i].after == U" ";
  }
  // Some word of `first`, white space, then a word of `second`.
  template <class First = Words, class Second = Words>
  bool pair(const First& first, const Second& second) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (is(i, first) && space_after(i) && is(i + 1, second)) return true;
    return false;
  }
  // One of the two-word phrases written with a single space.
  bool phrase(std::initializer_list<std::pair<std::string_view, std::string_view>> set) const {
    for (std::size_t i = 0; i < size(); ++i)
      for (auto [a, b] : set)
        if (words_[i].text == a && one_space_after(i) && words_[i + 1].text == b) return true;
    return false;
  }

 private:
  struct Word {
    std::string text;
    std::u32string after;  // what stands between this word and the next
  };
  std::vector<Word> words_;
};

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

year_month_day add_days(year_month_day d, long days) {
  return year_month_day(sys_days(d) + std::chrono::days(days));
}

Period whole_year(int y) {
  return Period{year(y) / January / 1, year(y) / December / 31, std::to_string(y)};
}

Period whole_month(int y, unsigned m, std::string label) {
  auto [from, to] = _month_range(y, m);
  return Period{from, to, std::move(label)};
}

// "za/v posledni(ch) [N] unit": the number of days, or nothing.
std::optional<long> recent_days(const Tokens& w) {
  static constexpr std::array<std::string_view, 13> UNITS = {
      "den",   "dny",    "dni",    "dnu", "tyden", "tydny", "tydnu",
      "mesic", "mesice", "mesicu", "rok", "roky",  "let"};
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!w.is(i, {"za", "v"}) || !w.space_after(i) || !w.is(i + 1, {"posledni", "poslednich"}) ||
        !w.space_after(i + 1))
      continue;
    std::size_t unit = i + 2;
    long n = 1;
    if (unit < w.size() && all_ascii_digits(w[unit]) && w.space_after(unit) &&
        w.is(unit + 1, UNITS)) {
      n = 0;
      for (char c : w[unit]) n = std::min<long>(n * 10 + (c - '0'), 1'000'000);
      unit += 1;
    }
    if (!w.is(unit, UNITS)) continue;
    char kind = w[unit].front();
    long factor = kind == 'd' ? 1 : kind == 't' ? 7 : kind == 'm' ? 30 : 365;
    return std::clamp(n * factor, 1L, 3650L);
  }
  return std::nullopt;
}

// A whole word "20" and two digits.
std::optional<int> explicit_year(const Tokens& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto& t = w[i];
    if (t.size() == 4 && t.starts_with("20") && all_ascii_digits(t)) return std::stoi(t);
  }
  return std::nullopt;
}

}  // namespace

std::pair<year_month_day, year_month_day> _month_range(int y, unsigned m) {
  return {year(y) / month(m) / 1, year_month_day(year(y) / month(m) / last)};
}

std::optional<Period> resolve_period(std::string_view question, year_month_day today) {
  Tokens w(norm(question));
  const int this_year = int(today.year());
  const unsigned this_month = unsigned(today.month());

  if (auto days = recent_days(w))
    return Period{add_days(today, -*days), today, fmt::format("posledních {} dní", *days)};

  auto named_year = explicit_year(w);

  for (unsigned m = 1; m <= 12; ++m) {
    if (!w.any(MONTHS[m - 1])) continue;
    int y = named_year ? *named_year : m <= this_month ? this_year : this_year - 1;
    return whole_month(y, m, fmt::format("{}. {}", m, y));
  }

  if (w.any({"dnes", "dneska", "dnesni"})) return Period{today, today, "dnes"};
  if (w.any({"vcera", "vcerejsi"})) {
    auto d = add_days(today, -1);
    return Period{d, d, "včera"};
  }

  static constexpr std::array<std::string_view, 3> WEEK = {"tyden", "tydne", "tydnu"};
  static constexpr std::array<std::string_view, 3> MONTH = {"mesic", "mesice", "mesici"};
  static constexpr std::array<std::string_view, 4> THIS = {"tento", "tohoto", "tomto", "tenhle"};
  // Weeks begin on Monday.
  auto monday = add_days(today, -long(weekday(sys_days(today)).iso_encoding() - 1));

  if (w.pair({"minuly", "minuleho", "minulem", "minule"}, WEEK))
    return Period{add_days(monday, -7), add_days(monday, -1), "minulý týden"};
  if (w.pair(THIS, WEEK)) return Period{monday, add_days(monday, 6), "tento týden"};
  if (w.pair({"minuly", "minuleho", "minulem"}, MONTH)) {
    int y = this_month == 1 ? this_year - 1 : this_year;
    unsigned m = this_month == 1 ? 12 : this_month - 1;
    return whole_month(y, m, "minulý měsíc");
  }
  if (w.pair(THIS, MONTH)) return whole_month(this_year, this_month, "tento měsíc");
  if (w.any({"loni"}) || w.phrase({{"minuly", "rok"}, {"minuleho", "roku"}, {"minulem", "roce"}}))
    return whole_year(this_year - 1);
  if (w.any({"letos"}) || w.phrase({{"tento", "rok"}, {"tohoto", "roku"}, {"tomto", "roce"}}))
    return whole_year(this_year);
  // "v roce" needs no test of its own: its second word is already one of these.
  if (named_year && w.any({"rok", "roce"})) return whole_year(*named_year);
  return std::nullopt;
}

}  // namespace desktop_agent::chat
