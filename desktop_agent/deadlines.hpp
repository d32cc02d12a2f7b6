// Every alert of every analysed document as a deadline the user can deal with: listed with its
// document, its field's label and, for a date field, its date; open ones first by date, then
// those marked done ("Vyřízeno"). Used by the local API's deadline routes and by the desktop
// program's reminders. Every call is blocking (folder scans, sidecars): run it on the pool.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"

namespace desktop_agent {

// The document has no alert on that field (so nothing to mark).
ZK_DEFINE_ERROR_OF_KIND(NoSuchAlert, base::Error, base::ErrorKind::invalid);

struct Deadline {
  std::string id;  // the document's, as the document view has it
  std::string file;
  std::string agent;
  std::string agent_name;
  std::string field;
  std::string label;    // the field's label for the user
  std::string level;    // the alert's: "info", "warning" or "high" (as stored)
  std::string message;  // as stored
  // The field's value when the field is a date and holds one.
  std::optional<std::chrono::year_month_day> date;
  boost::json::value value;  // the field's value as stored, null when absent
  bool done = false;

  // {"id", "file", "agent", "agent_name", "field", "label", "level", "message", "date" (or
  // null), "days" (date − today, or null), "value", "done"}
  boost::json::object to_json(std::chrono::year_month_day today) const;
};

class Deadlines {
 public:
  struct Collaborators {
    std::function<std::vector<AgentDefinition>()> load_agents;
  };
  explicit Deadlines(Collaborators collaborators);

  // Open ones first, by date, undated after dated; then done ones in the same order. Within a
  // date: agents in agents-file order, documents by file name, alerts in rule order. Sidecars
  // that cannot be read and sidecars whose document is gone give none. What each sidecar holds
  // is kept while it stays as it is (its size and time), so a listing reads only what changed;
  // safe from several threads.
  std::vector<Deadline> list(const AppConfig& cfg) const;

  // Marks the alerts of `field` in document `id` done (or open again) in its sidecar.
  // DocumentNotFound for an unknown id; NoSuchAlert when the document has no alert on the field.
  void mark(const AppConfig& cfg, std::string_view id, std::string_view field, bool done) const;

 private:
  struct Cache;
  Collaborators c_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace desktop_agent
