#include "desktop_agent/deadlines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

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
  out["days"] =
      date ? json::value((sys_days(*date) - sys_days(today)).count()) : json::value(nullptr);
  out["value"] = value;
  out["done"] = done;
  return out;
}

namespace {

std::string text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

Deadlines::Deadlines(Collaborators collaborators) : c_(std::move(collaborators)) {
  if (!c_.sidecars) c_.sidecars = std::make_shared<SidecarCache>();
}

std::vector<Deadline> Deadlines::list(const AppConfig& cfg) const {
  std::vector<Deadline> out;
  for (const auto& agent : c_.load_agents()) {
    const fs::path folder = agent_folder(cfg, &agent);
    const auto catalog = chat::build_catalog({agent});
    const auto snapshot = c_.sidecars->snapshot(folder);
    for (const auto& doc : snapshot->documents()) {
      if (!doc.analysed || is_work_file(doc.file)) continue;
      const auto& cached = snapshot->find(doc.file);
      if (!cached) continue;
      const StoredSidecar& stored = cached->stored;
      if (!stored.alerts.is_array()) continue;
      const json::object* data = stored.data_object();
      for (const auto& alert : stored.alerts.get_array()) {
        if (!alert.is_object()) continue;
        const auto& a = alert.get_object();
        Deadline d;
        d.field = text_member(a, "field");
        if (d.field.empty()) continue;
        d.id = document_id(agent.id, doc.file);
        d.file = doc.file;
        d.agent = agent.id;
        d.agent_name = agent.name;
        const auto* info = catalog.find(d.field);
        d.label = info ? info->label() : d.field;
        d.level = text_member(a, "level");
        d.message = text_member(a, "message");
        if (const auto* v = data ? data->if_contains(d.field) : nullptr) d.value = *v;
        // A field the agent no longer has still shows its date when it holds one.
        const bool date_field = !info || info->type == "date";
        if (date_field && d.value.is_string()) d.date = base::parse_date_text(d.value.get_string());
        d.done = std::find(stored.done_alerts.begin(), stored.done_alerts.end(), d.field) !=
                 stored.done_alerts.end();
        out.push_back(std::move(d));
      }
    }
  }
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
                   if (const auto* alerts = s.if_contains("alerts"); alerts && has_alert(*alerts))
                     set_done(s, field, done);
                 }).has_value();
      if (!marked)
        throw NoSuchAlert(fmt::format("Doklad {} nemá u pole {} žádné upozornění.", doc.file,
                                      std::string_view(field)));
      return;
    }
  }
  throw DocumentNotFound("Doklad neexistuje.");
}

}  // namespace desktop_agent
