// Agent records (one per kind of document), the agents file and how it comes into being, each
// agent's folder, and what is derived from an agent for the model: the structured-output
// schema, the system instructions, and the conversion of the model's answer into typed values.
// The conversions `_to_number` and `_to_date` are shared with the alerts and the chat.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/config.hpp"

namespace desktop_agent {

inline constexpr std::string_view FALLBACK_AGENT_FOLDER = "Ostatni";

struct ExtractionField {
  std::string name;
  std::string type = "string";  // string, number, integer, date, boolean
  std::string description;
  bool required = false;
};

struct AlertRule {
  std::string field;
  std::string op;  // gt, gte, lt, lte, eq, contains, empty, days_until_lt, days_since_gt
  boost::json::value value;
  std::string level = "warning";  // info, warning, high
  std::string message = "{field}: {value}";
};

struct AgentDefinition {
  std::string id;
  std::string name;
  std::string icon = "folder";
  std::vector<std::string> category_names;
  std::optional<std::string> target_email;
  std::string email_subject_template = "{category} - {date}";
  std::string target_local_folder;
  std::string system_prompt;
  std::vector<ExtractionField> extraction_schema;
  std::vector<AlertRule> alert_rules;
  bool is_public = false;
  std::optional<std::string> share_token;

  // Validates every member and then the record; fails with base::ValidationError carrying
  // every member-level message, or the first record-level one. A public agent without a
  // share token gets a new one.
  static AgentDefinition from_json(const boost::json::value& v);
  boost::json::object to_json() const;

  // {"type": "object", "properties": {...}, "required": [...]} for the model server.
  boost::json::object json_schema() const;
  // The agent's instructions followed by the fixed answer rules and one line per field.
  std::string build_system_prompt() const;
  // The field of that name, or null.
  const ExtractionField* field(std::string_view name) const;
};

// Copies the default agents file into the agent home when "agents.json" does not exist.
std::filesystem::path ensure_default_agents();
// Every agent of "agents.json" in file order, each validated; one bad agent fails the load.
std::vector<AgentDefinition> load_agents();

// Typed values for each field of the agent, in schema order; null where nothing fits.
boost::json::object coerce_result(const AgentDefinition& agent, const boost::json::object& raw);

std::optional<double> _to_number(const boost::json::value& v);
std::optional<std::chrono::year_month_day> _to_date(const boost::json::value& v);

// The agent's folder (absolute, or under the documents root); no agent: the fallback folder.
std::filesystem::path agent_folder(const AppConfig& cfg, const AgentDefinition* agent);

}  // namespace desktop_agent
