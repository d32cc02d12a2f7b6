/*
 * Turns an agent's alert rules into the alerts that one document's typed result raises.
 * evaluate_alerts fixes the day, looks up the value a rule names and hands both to the rule test;
 * the message template is filled only once that test succeeds, so a broken template stays
 * unnoticed until its rule fires. An AlertRuleError from either step leaves evaluate_alerts and
 * drops the alerts gathered so far.
 */
#include "desktop_agent/alerts.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent {

namespace json = boost::json;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

// Fills "{field}" and "{value}"; "{{" and "}}" stand for single braces. Anything else inside
// braces, or a lone brace, is an error.
std::string fill_template(const AlertRule& rule, const std::string& value_text) {
  const std::string& t = rule.message;
  std::string out;
  auto broken = [&]() {
    return AlertRuleError(fmt::format("Šablona zprávy pravidla pro pole '{}' je neplatná: {}",
                                      rule.field, rule.message));
  };
  // One pass over the template, and inserted text is not scanned again, so braces inside a value
  // are kept. For field "total" the template "{{{field}}}" gives "{total}": an escape, the
  // placeholder, then the closing escape.
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      auto close = t.find('}', i + 1);
      if (close == std::string::npos) throw broken();
      auto name = std::string_view(t).substr(i + 1, close - i - 1);
      if (name == "field")
        out += rule.field;
      else if (name == "value")
        out += value_text;
      else
        throw broken();
      i = close;
    } else if (c == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw broken();
    } else {
      out += c;
    }
  }
  return out;
}

bool fires(const AlertRule& rule, const json::value& v, year_month_day today) {
  const std::string& op = rule.op;
  bool empty = v.is_null() || (v.is_string() && v.get_string().empty());
  // Has to come before the null check below, because null is one of the values this operator looks
  // for; under the other operators null does not fire.
  if (op == "empty") return empty;
  if (v.is_null()) return false;

  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto a = _to_number(v), b = _to_number(rule.value);
    if (!a || !b) return false;
    if (op == "gt") return *a > *b;
    if (op == "gte") return *a >= *b;
    if (op == "lt") return *a < *b;
    return *a <= *b;
  }
  using base::json_io::text_form;
  namespace text = base::text;
  if (op == "eq")
    return text::lower(text::trim(text_form(v))) == text::lower(text::trim(text_form(rule.value)));
  if (op == "contains")
    return text::lower(text_form(v)).find(text::lower(text_form(rule.value))) != std::string::npos;

  auto d = _to_date(v);
  auto n = _to_number(rule.value);
  if (!d || !n) return false;
  if (op == "days_until_lt") {
    // Rounded down, so 2.5 counts as 2 days. The range check comes before the cast, since a huge
    // double cannot be converted to long.
    double days = std::floor(*n);
    // Both the limit and today + limit must stay within years 1 to 9999.
    constexpr double MAX_SPAN = 3652059.0;
    if (std::abs(days) > MAX_SPAN)
      throw AlertRuleError(
          fmt::format("Denní limit pravidla pro pole '{}' je mimo kalendář.", rule.field));
    year_month_day limit{sys_days(today) + std::chrono::days(static_cast<long>(days))};
    if (limit.year() < std::chrono::year(1) || limit.year() > std::chrono::year(9999))
      throw AlertRuleError(
          fmt::format("Denní limit pravidla pro pole '{}' je mimo kalendář.", rule.field));
    return sys_days(*d) <= sys_days(limit);
  }
  if (op == "days_since_gt") {
    // Negative for a future date. The comparison is strict: with a limit of 30, a date 30 days
    // back does not fire and one 31 days back does.
    auto since = (sys_days(today) - sys_days(*d)).count();
    return static_cast<double>(since) > *n;
  }
  return false;
}

}  // namespace

json::object Alert::to_json() const {
  return json::object{{"level", level}, {"field", field}, {"message", message}};
}

std::vector<Alert> evaluate_alerts(const AgentDefinition& agent, const json::object& result,
                                   std::optional<year_month_day> today) {
  year_month_day day = today ? *today : platform::local_today();
  std::vector<Alert> alerts;
  for (const auto& rule : agent.alert_rules) {
    const json::value* found = result.if_contains(rule.field);
    // A field absent from the result is treated as null, so only an "empty" rule can fire on it.
    json::value v = found ? *found : json::value(nullptr);
    if (fires(rule, v, day))
      alerts.push_back({rule.level, rule.field, fill_template(rule, base::json_io::text_form(v))});
  }
  return alerts;
}

}  // namespace desktop_agent
