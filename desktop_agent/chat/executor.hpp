// Turns a validated plan and the records of all stored documents into the answer: selection,
// counts, sums, averages, extremes and listings computed here (never by the model), the fixed
// Czech answer templates with their sources and warnings, and the sentence explaining the plan.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/chat/planner.hpp"
#include "desktop_agent/chat/records.hpp"

namespace desktop_agent::chat {

// Agents whose documents always ask the user to check the original.
inline constexpr std::array<std::string_view, 2> SENSITIVE_AGENTS{"lekarska-zprava",
                                                                  "smlouva-pojistka"};
inline constexpr std::array<std::string_view, 5> SENSITIVE_FIELD_HINTS{"lek", "medic", "davk",
                                                                       "dose", "diagn"};

struct Selection {
  std::vector<const DocRecord*> records;  // into the records given, in their order
  int missing_date = 0;                   // left out of a period because their date does not read
  int copies = 0;  // left out as byte copies (the same hash) of a record selected before them
};

// The record's value of the plan's date field as a date.
std::optional<std::chrono::year_month_day> _record_date(const DocRecord& record, const Plan& plan,
                                                        const FieldCatalog& catalog);
bool _matches_filter(const DocRecord& record, const Filter& filter, const FieldCatalog& catalog);
Selection select_records(const Records& records, const Plan& plan, const FieldCatalog& catalog);
Selection select_records(const std::vector<DocRecord>& records, const Plan& plan,
                         const FieldCatalog& catalog);

// {"answer", "sources", "warnings", "verify", "count"}. Byte copies count once.
boost::json::object execute(const Plan& plan, const Records& records, const FieldCatalog& catalog,
                            const std::vector<AgentDefinition>& agents);
boost::json::object execute(const Plan& plan, const std::vector<DocRecord>& records,
                            const FieldCatalog& catalog,
                            const std::vector<AgentDefinition>& agents);

// "Sečetl jsem pole „částka“ u dokladů typu Účtenky … za období minulý měsíc."
std::string describe_plan(const Plan& plan, const FieldCatalog& catalog,
                          const AgentsById& agents_by_id);

}  // namespace desktop_agent::chat
