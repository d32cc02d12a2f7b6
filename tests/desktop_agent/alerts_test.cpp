/*
 * Exercises alert rules from their JSON form to the finished alert: when an operator fires, what
 * the message says, and which rules raise AlertRuleError. The helpers wrap a rule list in one
 * fixed agent, pass it with a result object to evaluate_alerts, and reduce the outcome to messages
 * or to a yes or no. The current day is passed in as an argument, 2025-01-01 in the day-count
 * cases, so the expectations do not depend on the clock.
 */
#include "desktop_agent/alerts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"

using namespace desktop_agent;
using namespace std::chrono;
namespace json = boost::json;

namespace {

// The rules are parsed apart from the agent and put in before from_json, so they go through the
// same parsing as a stored agent. Rules here have to use the five fields declared in this schema.
AgentDefinition agent_with(const std::string& rules_json) {
  auto o = base::json_io::parse_object(R"({"id": "a", "name": "A", "target_local_folder": "A",
      "system_prompt": "x", "extraction_schema": [
        {"name": "amount", "type": "number"}, {"name": "valid_to", "type": "date"},
        {"name": "vendor"}, {"name": "paid", "type": "boolean"}, {"name": "castka", "type": "number"}]})");
  o["alert_rules"] = base::json_io::parse(rules_json);
  return AgentDefinition::from_json(o);
}

std::vector<std::string> messages(const AgentDefinition& agent, const json::object& result,
                                  year_month_day today = 2025y / January / 1) {
  std::vector<std::string> out;
  for (const auto& a : evaluate_alerts(agent, result, today)) out.push_back(a.message);
  return out;
}

// Takes the field name from the parsed rule and builds a result with that single member, so the
// value under test lands on the field the rule reads.
bool fires(const std::string& rule, const json::value& v,
           year_month_day today = 2025y / January / 1) {
  auto agent = agent_with("[" + rule + "]");
  const auto& field = agent.alert_rules[0].field;
  return !evaluate_alerts(agent, json::object{{field, v}}, today).empty();
}

// Ordering operators need numbers on both sides: "5 000" is read as 5000, while true or plain text
// does not fire. For eq the texts are compared, trimmed and without regard to case, so 1250
// differs from a stored 1250.0 and null equals "None". For contains the needle is not trimmed, and
// an empty one matches any text but not null. For empty, null and "" count, a single space does
// not.
TEST(Alerts, OperatorTable) {
  struct Case {
    std::string rule;
    json::value v;
    bool fire;
  };
  // Day counts run from 2025-01-01. With days_until_lt the limit itself fires: 2025-01-31 is 30
  // days ahead and fires for 30, 2025-02-01 is 31 and does not. Past dates count as negative, so
  // 2024-12-01 fires too. With days_since_gt the limit is excluded: 2024-01-01 lies 366 days back
  // and fires for 365, 2024-01-02 lies exactly 365 back and does not. Fractions are compared as
  // they are, so 2.5 admits two days but not three.
  for (const auto& c : std::vector<Case>{
           {R"({"field": "amount", "op": "gt", "value": 5000})", 5000.0, false},
           {R"({"field": "amount", "op": "gte", "value": 5000})", 5000.0, true},
           {R"({"field": "amount", "op": "gt", "value": "5 000"})", 5000.5, true},
           {R"({"field": "amount", "op": "lt", "value": 10})", 9.99, true},
           {R"({"field": "amount", "op": "lte", "value": 10})", 10.5, false},
           {R"({"field": "amount", "op": "gt", "value": true})", 5000.0, false},
           {R"({"field": "vendor", "op": "gt", "value": 1})", "bez čísla", false},
           {R"({"field": "amount", "op": "eq", "value": 1250})", 1250.0, false},
           {R"({"field": "amount", "op": "eq", "value": 1250.0})", 1250.0, true},
           {R"({"field": "amount", "op": "eq", "value": "1250.0"})", 1250.0, true},
           {R"({"field": "paid", "op": "eq", "value": true})", true, true},
           {R"({"field": "paid", "op": "eq", "value": "ano"})", true, false},
           {R"({"field": "vendor", "op": "eq", "value": " ALBERT "})", "albert", true},
           {R"({"field": "vendor", "op": "eq", "value": null})", "None", true},
           {R"({"field": "vendor", "op": "contains", "value": "ALB"})", "Albert Hypermarket", true},
           {R"({"field": "vendor", "op": "contains", "value": " alb"})", "Albert", false},
           {R"({"field": "vendor", "op": "contains", "value": ""})", "cokoli", true},
           {R"({"field": "vendor", "op": "contains", "value": ""})", nullptr, false},
           {R"({"field": "vendor", "op": "empty"})", nullptr, true},
           {R"({"field": "vendor", "op": "empty"})", "", true},
           {R"({"field": "vendor", "op": "empty"})", " ", false},
           {R"({"field": "amount", "op": "lt", "value": 10})", nullptr, false},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": 30})", "2025-01-31", true},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": 30})", "2025-02-01", false},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": 30})", "2024-12-01", true},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": 2.5})", "2025-01-03", true},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": 2.5})", "2025-01-04", false},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": -0.5})", "2024-12-31", true},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": -0.5})", "2025-01-01", false},
           {R"({"field": "valid_to", "op": "days_until_lt", "value": "x"})", "2025-01-01", false},
           {R"({"field": "valid_to", "op": "days_since_gt", "value": 365})", "2024-01-01", true},
           {R"({"field": "valid_to", "op": "days_since_gt", "value": 365})", "2024-01-02", false},
           {R"({"field": "valid_to", "op": "days_since_gt", "value": 364.5})", "2024-01-02", true},
           {R"({"field": "valid_to", "op": "days_since_gt", "value": -1})", "2025-01-01", true},
           {R"({"field": "valid_to", "op": "days_since_gt", "value": -1})", "2025-01-02", false},
       })
    EXPECT_EQ(fires(c.rule, c.v), c.fire) << c.rule << " on " << base::json_io::write(c.v);
}

TEST(Alerts, MessagesInRuleOrder) {
  // Doubled braces stand for literal ones. In the second template "{{" gives "{", "{field}" gives
  // castka and "}}" gives "}", hence "{castka} = 1250.5 }". The fourth rule stays silent because
  // vendor is filled in.
  auto agent = agent_with(R"([
      {"field": "castka", "op": "gt", "value": 1000, "level": "high"},
      {"field": "castka", "op": "gt", "value": 100, "message": "{{{field}}} = {value} }}"},
      {"field": "valid_to", "op": "empty"},
      {"field": "vendor", "op": "empty", "message": "bez obchodu"}])");
  json::object result{{"castka", 1250.5}, {"valid_to", nullptr}, {"vendor", "Albert"}};
  // A rule without its own message gets "field: value", with null written as None.
  EXPECT_EQ(messages(agent, result),
            (std::vector<std::string>{"castka: 1250.5", "{castka} = 1250.5 }", "valid_to: None"}));
  auto alerts = evaluate_alerts(agent, result, 2025y / January / 1);
  // Comparing the written text also pins the member order: level, field, message.
  EXPECT_EQ(base::json_io::write(alerts[0].to_json()),
            R"({"level":"high","field":"castka","message":"castka: 1250.5"})");
  // This rule names no level, so "warning" is the default.
  EXPECT_EQ(alerts[2].level, "warning");
  // The message carries the stored date, not the four days that are left.
  EXPECT_EQ(messages(agent_with(R"([{"field": "valid_to", "op": "days_until_lt", "value": 30}])"),
                     {{"valid_to", "2025-01-05"}}),
            std::vector<std::string>{"valid_to: 2025-01-05"});
  EXPECT_TRUE(evaluate_alerts(agent_with("[]"), result).empty());
}

TEST(Alerts, BrokenRulesFail) {
  // The first five templates hold an unknown name, a format specifier, two unpaired braces and an
  // empty placeholder. The last two rules have well-formed day limits that are too large to
  // evaluate.
  for (auto rule : {R"({"field": "vendor", "op": "empty", "message": "{name}"})",
                    R"({"field": "vendor", "op": "empty", "message": "{value:>5}"})",
                    R"({"field": "vendor", "op": "empty", "message": "a { b"})",
                    R"({"field": "vendor", "op": "empty", "message": "a } b"})",
                    R"({"field": "vendor", "op": "empty", "message": "{}"})",
                    R"({"field": "valid_to", "op": "days_until_lt", "value": 1e12})",
                    R"({"field": "valid_to", "op": "days_until_lt", "value": 3000000})"}) {
    // The null vendor makes the "empty" rules fire, so that their templates get rendered. The
    // readable date lets the day rules get as far as their limit.
    json::object result{{"vendor", nullptr}, {"valid_to", "2025-01-01"}};
    EXPECT_THROW(
        evaluate_alerts(agent_with(std::string("[") + rule + "]"), result, 2025y / January / 1),
        AlertRuleError)
        << rule;
  }
  // A broken template that never fires costs nothing.
  EXPECT_TRUE(
      evaluate_alerts(agent_with(R"([{"field": "vendor", "op": "empty", "message": "{x"}])"),
                      {{"vendor", "Albert"}})
          .empty());
}

}  // namespace
