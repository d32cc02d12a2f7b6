// Which alerts of a document the user has dealt with ("Vyřízeno"): the sidecar member that
// holds them by field name, and the record that carries them over a new reading of the
// document, whose sidecar goes while it waits. The deadlines service marks them, the documents
// service keeps them through a correction and a new reading, the folder pass writes them back.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/alerts.hpp"

namespace desktop_agent {

// The sidecar member: the names of the fields whose alerts are done, in the order marked.
inline constexpr std::string_view DONE_ALERTS = "done_alerts";

// The field names the member holds (texts only, each once), as stored.
std::vector<std::string> done_fields(const boost::json::object& sidecar);

// Marks or unmarks `field` in the sidecar's members; the member goes after the existing ones
// when it is new.
void set_done(boost::json::object& sidecar, std::string_view field, bool done);

// Drops the marks of fields that no longer have an alert in the sidecar's "alerts" (after its
// values changed): a deadline that went away is not done when it comes back.
void keep_done_where_alerted(boost::json::object& sidecar);

// "done_alerts.json" in the agent home.
std::filesystem::path done_carry_path();

// The marks of documents whose sidecar was removed for a new reading, by document path, with
// the document's size and time then: the pass that reads the same file again writes them into
// its new sidecar where the alert still fires. A changed file carries nothing. Reading
// tolerates a missing or damaged file; changes are crash-safe replaces under one lock of the
// process. Blocking.
class DoneCarry {
 public:
  explicit DoneCarry(std::filesystem::path file) : file_(std::move(file)) {}

  // Keeps `fields` for `document` as it is now (none: forgets it). Entries of documents that
  // are gone are dropped on the way.
  void keep(const std::filesystem::path& document, const std::vector<std::string>& fields) const;
  // The fields kept for `document` while it is the same file, of those that have an alert.
  std::vector<std::string> carried(const std::filesystem::path& document,
                                   const std::vector<Alert>& alerts) const;

 private:
  std::filesystem::path file_;
};

}  // namespace desktop_agent
