// Alert rules applied to one document's typed result, as the folder pass reads it: which
// rules fire and their filled-in messages, stored in the sidecar and shown as events.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/agent_schemas.hpp"

namespace desktop_agent {

// A rule that cannot be evaluated: a broken message template or a day limit outside the
// calendar. It stops the pass at that document.
ZK_DEFINE_ERROR(AlertRuleError, base::Error);

struct Alert {
  std::string level;
  std::string field;
  std::string message;

  // {"level", "field", "message"}
  boost::json::object to_json() const;
};

// The alerts that fire, in rule order, at most one per rule. `today` defaults to the local date.
std::vector<Alert> evaluate_alerts(const AgentDefinition& agent, const boost::json::object& result,
                                   std::optional<std::chrono::year_month_day> today = std::nullopt);

}  // namespace desktop_agent
