/*
 * Turns the alerts stored in the agents' sidecars into one sorted list of deadlines, and writes
 * the user's done marks back. A listing goes agent by agent: the folder's documents are listed,
 * their alerts come from the shared cache, and each alert is joined with its field's label and
 * date. Marking does not use the cache: it finds the document, reads its sidecar and updates that
 * file, and the next listing notices the new size or time. The cache's mutex guards only the map
 * of folders; sidecars are read outside it, and what is published there is not changed afterwards.
 */
#include "desktop_agent/deadlines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/paths.hpp"
#include "base/time.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/sidecar.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::sys_days;
using std::chrono::year_month_day;

json::object Deadline::to_json(year_month_day today) const {
  json::object out;
  out["id"] = id;
  out["file"] = file;
  out["agent"] = agent;
  out["agent_name"] = agent_name;
  out["field"] = field;
  out["label"] = label;
  out["level"] = level;
  out["message"] = message;
  out["date"] = date ? json::value(base::date_text(*date)) : json::value(nullptr);
  // Counted in whole calendar days, negative once the date has passed: 2024-03-01 seen from
  // 2024-02-28 gives 2, as that February has 29 days.
  out["days"] =
      date ? json::value((sys_days(*date) - sys_days(today)).count()) : json::value(nullptr);
  out["value"] = value;
  out["done"] = done;
  return out;
}

namespace {

// An absent member and one that is not a string both give an empty text, so a malformed alert
// cannot make a listing throw.
std::string text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// What a listing needs of one sidecar, kept while the sidecar stays as it is (size and time):
// the reminders and the screen list the whole archive again and again, and most sidecars hold
// no alert at all.
struct Deadlines::Cache {
  struct Raised {
    std::string field, level, message;
    json::value value;  // the field's value, null when absent
  };
  struct Known {
    std::uintmax_t size = 0;
    fs::file_time_type modified;
    std::vector<Raised> alerts;
    std::vector<std::string> done;
  };
  // One folder's sidecars by document name, replaced whole, with the folder's time when they
  // were all looked at.
  struct Folder {
    fs::file_time_type time;
    // Whether the folder's time was already over two seconds old when it was taken; only such a
    // time may stand for unchanged sidecars later.
    bool settled = false;
    std::unordered_map<std::string, std::shared_ptr<const Known>> sidecars;
  };
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Folder>> folders;

  // The sidecar's alerts, from `before` while it is unchanged; null when it cannot be read.
  static std::shared_ptr<const Known> look(const fs::path& sidecar,
                                           const std::shared_ptr<const Known>* before) {
    std::error_code ec;
    // Size and time are taken before the content is read. If the sidecar is replaced in between,
    // the older stamp is kept with the newer content, no longer matches next time, and the file is
    // read again.
    const auto size = fs::file_size(sidecar, ec);
    if (ec) return nullptr;
    const auto modified = fs::last_write_time(sidecar, ec);
    if (ec) return nullptr;
    if (before && (*before)->size == size && (*before)->modified == modified) return *before;
    auto stored = read_sidecar(sidecar);
    if (!stored) return nullptr;
    auto known = std::make_shared<Known>();
    known->size = size;
    known->modified = modified;
    known->done = std::move(stored->done_alerts);
    const json::object* data = stored->data_object();
    if (stored->alerts.is_array())
      for (const auto& a : stored->alerts.get_array()) {
        if (!a.is_object()) continue;
        Raised r{text_member(a.get_object(), "field"), text_member(a.get_object(), "level"),
                 text_member(a.get_object(), "message"), nullptr};
        // The field name is what labels an alert and what a done mark refers to, so an alert
        // without one is dropped.
        if (r.field.empty()) continue;
        if (const auto* v = data ? data->if_contains(r.field) : nullptr) r.value = *v;
        known->alerts.push_back(std::move(r));
      }
    return known;
  }

  // The sidecars of the folder's analysed documents. The program renames every sidecar it
  // writes into place, which moves the folder's time on: while that time stays (and is not so
  // recent that a change in the same tick could hide behind it), the sidecars already known
  // need no look each.
  std::shared_ptr<const Folder> sidecars(const fs::path& folder,
                                         const std::vector<AgentDocument>& documents) {
    const std::string key = base::to_utf8(folder);
    std::error_code ec;
    auto made = std::make_shared<Folder>();
    // Taken before any sidecar is looked at, so a rename during the loop below leaves an outdated
    // time here and the next listing looks again.
    made->time = fs::last_write_time(folder, ec);
    made->settled = !ec && made->time < fs::file_time_type::clock::now() - std::chrono::seconds(2);
    std::shared_ptr<const Folder> before;
    {
      std::lock_guard lock(mutex);
      if (auto it = folders.find(key); it != folders.end()) before = it->second;
    }
    // Both listings must be settled. With a folder changed at 10:00:00, a listing at 10:00:01 is
    // not settled, one at 10:00:05 still looks at each sidecar, and the one after that may reuse
    // them all.
    const bool trusted = before && made->settled && before->settled && before->time == made->time;
    for (const auto& doc : documents) {
      if (!doc.analysed || is_work_file(doc.file)) continue;
      const std::shared_ptr<const Known>* known = nullptr;
      if (before)
        if (auto it = before->sidecars.find(doc.file); it != before->sidecars.end())
          known = &it->second;
      if (trusted && known) {
        made->sidecars.emplace(doc.file, *known);
        continue;
      }
      // Reached also in a trusted folder for a document not known before. An unreadable sidecar is
      // left out of the map, so each later listing tries it again.
      if (auto looked = look(sidecar_path(folder / base::path_from_utf8(doc.file)), known))
        made->sidecars.emplace(doc.file, std::move(looked));
    }
    std::lock_guard lock(mutex);
    // Two listings at once may both build the folder; the later one replaces the entry, while each
    // caller keeps the result it made.
    folders[key] = made;
    return made;
  }
};

Deadlines::Deadlines(Collaborators collaborators)
    : c_(std::move(collaborators)), cache_(std::make_shared<Cache>()) {}

std::vector<Deadline> Deadlines::list(const AppConfig& cfg) const {
  std::vector<Deadline> out;
  for (const auto& agent : c_.load_agents()) {
    const fs::path folder = agent_folder(cfg, &agent);
    // Built from this agent alone, so that a label comes from its own fields and not from another
    // agent's field of the same name.
    const auto catalog = chat::build_catalog({agent});
    const auto documents = list_agent_documents(folder);
    const auto sidecars = cache_->sidecars(folder, documents);
    for (const auto& doc : documents) {
      auto it = sidecars->sidecars.find(doc.file);
      if (it == sidecars->sidecars.end()) continue;
      const Cache::Known& known = *it->second;
      for (const auto& a : known.alerts) {
        Deadline d;
        d.id = document_id(agent.id, doc.file);
        d.file = doc.file;
        d.agent = agent.id;
        d.agent_name = agent.name;
        d.field = a.field;
        const auto* info = catalog.find(d.field);
        d.label = info ? info->label() : d.field;
        d.level = a.level;
        d.message = a.message;
        d.value = a.value;
        // A field the agent no longer has still shows its date when it holds one.
        const bool date_field = !info || info->type == "date";
        // A text that does not parse leaves the date empty, and the alert is then sorted among the
        // undated ones.
        if (date_field && d.value.is_string()) d.date = base::parse_date_text(d.value.get_string());
        d.done = std::find(known.done.begin(), known.done.end(), d.field) != known.done.end();
        out.push_back(std::move(d));
      }
    }
  }
  // The sort must be stable: equal entries keep the order of the loops above, which is agent,
  // document, alert.
  std::stable_sort(out.begin(), out.end(), [](const Deadline& a, const Deadline& b) {
    if (a.done != b.done) return !a.done;
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    return a.date && *a.date < *b.date;
  });
  return out;
}

void Deadlines::mark(const AppConfig& cfg, std::string_view id, std::string_view field,
                     bool done) const {
  for (const auto& agent : c_.load_agents()) {
    const fs::path folder = agent_folder(cfg, &agent);
    for (const auto& doc : list_agent_documents(folder)) {
      // An id is a hash and cannot be turned back into a name, so it is computed for each document
      // until one matches.
      if (is_work_file(doc.file) || document_id(agent.id, doc.file) != id) continue;
      const fs::path sidecar = sidecar_path(folder / base::path_from_utf8(doc.file));
      auto has_alert = [field](const json::value& alerts) {
        if (!alerts.is_array()) return false;
        const auto& list = alerts.get_array();
        return std::any_of(list.begin(), list.end(), [field](const json::value& a) {
          return a.is_object() && text_member(a.get_object(), "field") == field;
        });
      };
      const auto stored = doc.analysed ? read_sidecar(sidecar) : std::nullopt;
      bool marked = false;
      if (stored && has_alert(stored->alerts))
        marked = update_sidecar(sidecar, [&](json::object& s) {
                   // Checked again on the object being updated, as the sidecar may have been
                   // rewritten since the first read.
                   if (const auto* alerts = s.if_contains("alerts"); alerts && has_alert(*alerts))
                     set_done(s, field, done);
                 }).has_value();
      // This covers a document not yet analysed, an unreadable sidecar and a failed update as well
      // as a missing alert.
      if (!marked)
        throw NoSuchAlert(fmt::format("Doklad {} nemá u pole {} žádné upozornění.", doc.file,
                                      std::string_view(field)));
      return;
    }
  }
  throw DocumentNotFound("Doklad neexistuje.");
}

}  // namespace desktop_agent
