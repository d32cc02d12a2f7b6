/*
 * Reads and edits the list of done alert fields inside a sidecar's JSON, and holds such lists in a
 * separate JSON file while a document has no sidecar. The edits go through done_fields, so what
 * they write back is a clean list without repeats. DoneCarry::keep rewrites the whole carry file,
 * and carried looks a document up by path and compares its present stamp with the stored one. Both
 * take the same process-wide mutex around their use of the file.
 */
#include "desktop_agent/done_marks.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/failures.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;
namespace json = boost::json;

std::vector<std::string> done_fields(const json::object& sidecar) {
  std::vector<std::string> out;
  const auto* member = sidecar.if_contains(DONE_ALERTS);
  if (!member || !member->is_array()) return out;
  for (const auto& v : member->get_array())
    if (v.is_string() && std::find(out.begin(), out.end(), v.get_string()) == out.end())
      out.emplace_back(v.get_string());
  return out;
}

void set_done(json::object& sidecar, std::string_view field, bool done) {
  // Rebuilding from the filtered list also cleans the member: ["a", 3, "a"] with "b" marked
  // becomes ["a", "b"]. Marking a field twice, or unmarking one that is not there, leaves the
  // names as they were.
  auto fields = done_fields(sidecar);
  const auto at = std::find(fields.begin(), fields.end(), field);
  if (done && at == fields.end()) fields.emplace_back(field);
  if (!done && at != fields.end()) fields.erase(at);
  json::array list;
  for (auto& f : fields) list.emplace_back(std::move(f));
  sidecar[DONE_ALERTS] = std::move(list);
}

void keep_done_where_alerted(json::object& sidecar) {
  // A sidecar that never had marks does not gain an empty member here. One that has them keeps the
  // member even when every mark is dropped.
  if (!sidecar.contains(DONE_ALERTS)) return;
  std::vector<std::string> alerted;
  if (const auto* alerts = sidecar.if_contains("alerts"); alerts && alerts->is_array())
    for (const auto& a : alerts->get_array())
      if (const auto* f = a.is_object() ? a.get_object().if_contains("field") : nullptr;
          f && f->is_string())
        alerted.emplace_back(f->get_string());
  json::array kept;
  for (auto& f : done_fields(sidecar))
    if (std::find(alerted.begin(), alerted.end(), f) != alerted.end()) kept.emplace_back(f);
  sidecar[DONE_ALERTS] = std::move(kept);
}

fs::path done_carry_path() { return agent_home() / "done_alerts.json"; }

namespace {

// One mutex for all DoneCarry objects, since separate instances may point at the same file. It
// does not hold off other processes.
std::mutex& changes() {
  static std::mutex mutex;
  return mutex;
}

json::array entries_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  try {
    auto parsed = base::json_io::parse(platform::read_file(file, 16 * 1024 * 1024));
    const auto* list = parsed.is_object() ? parsed.get_object().if_contains("documents") : nullptr;
    if (list && list->is_array()) return list->get_array();
  } catch (const std::exception&) {
    // Damaged: nothing is carried, the user marks again.
  }
  return {};
}

json::object stamp_json(const FileStamp& stamp) {
  return {{"size", stamp.size}, {"modified", stamp.modified}};
}

}  // namespace

void DoneCarry::keep(const fs::path& document, const std::vector<std::string>& fields) const {
  const std::string path = base::to_utf8(document);
  const auto stamp = stamp_of(document);
  // Held from the read to the replace: two calls that both read the old list would otherwise each
  // write it back without the other's entry.
  std::lock_guard lock(changes());
  json::array before = entries_of(file_);
  json::array next;
  for (auto& e : before) {
    if (!e.is_object()) continue;
    const auto* p = e.get_object().if_contains("path");
    // The document's former entry is always left out, so a path has at most one entry, and empty
    // `fields` or a missing stamp simply forgets it.
    if (!p || !p->is_string() || p->get_string() == path) continue;
    std::error_code ec;
    if (!fs::exists(base::path_from_utf8(std::string(p->get_string())), ec)) continue;
    next.emplace_back(std::move(e));
  }
  if (!fields.empty() && stamp) {
    json::array list;
    for (const auto& f : fields) list.emplace_back(f);
    json::object entry{{"path", path}};
    for (auto& member : stamp_json(*stamp)) entry[member.key()] = member.value();
    entry["fields"] = std::move(list);
    next.emplace_back(std::move(entry));
  }
  // Moving entries out leaves the length of `before` unchanged, so this still tells whether the
  // file held any. With nothing before and nothing now, no file is created.
  if (before.empty() && next.empty()) return;
  platform::replace_file(file_, base::json_io::write(json::object{{"documents", std::move(next)}},
                                                     base::json_io::FILE_2));
}

std::vector<std::string> DoneCarry::carried(const fs::path& document,
                                            const std::vector<Alert>& alerts) const {
  std::vector<std::string> out;
  if (alerts.empty()) return out;
  const std::string path = base::to_utf8(document);
  json::array entries;
  {
    std::lock_guard lock(changes());
    entries = entries_of(file_);
  }
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    const auto* p = o.if_contains("path");
    if (!p || !p->is_string() || p->get_string() != path) continue;
    const auto stamp = stamp_of(document);
    if (!stamp) return out;
    const auto* size = o.if_contains("size");
    const auto* modified = o.if_contains("modified");
    if (!size || base::json_io::as_int64(*size) != static_cast<std::int64_t>(stamp->size) ||
        !modified || !modified->is_string() || modified->get_string() != stamp->modified)
      return out;
    // Wrapped as a sidecar member so that done_fields applies the same filter to the stored list.
    // The entry itself stays in the file until a later keep drops or replaces it.
    for (const auto& f : done_fields(json::object{
             {DONE_ALERTS, o.contains("fields") ? o.at("fields") : json::value(json::array())}}))
      if (std::any_of(alerts.begin(), alerts.end(), [&](const Alert& a) { return a.field == f; }))
        out.push_back(f);
    return out;
  }
  return out;
}

}  // namespace desktop_agent
