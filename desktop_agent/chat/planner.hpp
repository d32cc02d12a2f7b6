// The one request the chat sends the model for a question: the planning instructions, the fixed
// JSON schema of the answer, and the validation that turns whatever the model returned into a
// `Plan` naming only known agents, fields, operations and comparisons.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/chat/records.hpp"

namespace desktop_agent::chat {

inline constexpr std::array<std::string_view, 7> OPERATIONS{"sum", "count", "max",   "min",
                                                            "avg", "list",  "lookup"};
inline constexpr std::array<std::string_view, 4> OPS{"eq", "contains", "gte", "lte"};
inline constexpr int MAX_LIST = 20;

struct Filter {
  std::string field;
  std::string op;  // one of OPS
  std::string value;
};

struct Plan {
  std::string operation;  // one of OPERATIONS
  std::optional<std::string> field;
  std::optional<std::string> agent;
  std::optional<std::string> date_field;
  std::optional<std::chrono::year_month_day> date_from;  // inclusive
  std::optional<std::chrono::year_month_day> date_to;    // inclusive
  std::vector<Filter> filters;
  std::string order = "desc";
  int limit = 10;
  std::optional<std::string> period_label;

  // The plan as the window sees it; the period label is not part of it.
  boost::json::object as_dict() const;
};

// The structured-output format of the planning request.
extern const boost::json::object PLAN_SCHEMA;

// The system message: today's date, the agents and the fields, the rules and examples.
std::string planner_prompt(const std::vector<AgentDefinition>& agents, const FieldCatalog& catalog,
                           std::chrono::year_month_day today);
// The user message for a question.
std::string planner_question(std::string_view question);

// Checks every member of the model's answer again; unknown names and malformed values are
// dropped or replaced by defaults, and the period named in the question wins over the model's
// dates. Fails with ChatError when the question cannot be answered.
Plan build_plan(const boost::json::object& raw, std::string_view question,
                const std::vector<AgentDefinition>& agents, const FieldCatalog& catalog,
                std::chrono::year_month_day today);

}  // namespace desktop_agent::chat
