/*
 * Keeps the failure records as one JSON list that is loaded whole, edited in memory and written
 * back whole. Recording and clearing each hand an edit to change(), which holds the lock from
 * reading to replacing, so no other change in the process slips in between. Reading alone takes no
 * lock. Documents are matched by their exact UTF-8 path text, so a document has to be named the
 * same way each time.
 */
#include "desktop_agent/failures.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The records file is small and changed rarely; one lock for every change in the process.
std::mutex& changes() {
  // Shared by all FailureLog objects, whichever file they hold; a function-local static is
  // initialised once even when threads race to it.
  static std::mutex mutex;
  return mutex;
}

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::int64_t integer_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  return base::json_io::as_int64(*v).value_or(0);
}

}  // namespace

fs::path failures_path() { return agent_home() / "failures.json"; }

std::optional<FileStamp> stamp_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto system = std::chrono::file_clock::to_sys(modified);
  // Cut to whole seconds so that a stamp read back from the JSON equals a new one: 12:00:05.9 is
  // kept as 12:00:05.
  return FileStamp{size, base::iso_utc(std::chrono::floor<std::chrono::seconds>(system))};
}

json::object FailureRecord::to_json() const {
  return {{"path", path},
          {"size", stamp.size},
          {"modified", stamp.modified},
          {"reason", reason},
          {"attempts", attempts},
          {"first_failure", first_failure},
          {"last_failure", last_failure}};
}

std::vector<FailureRecord> FailureLog::read() const {
  std::vector<FailureRecord> out;
  json::value parsed;
  try {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return out;
    parsed = base::json_io::parse(platform::read_file(file_, 16 * 1024 * 1024));
  } catch (const std::exception&) {
    return out;  // damaged: the files are tried again, which rebuilds the record
  }
  const auto* list = parsed.is_object() ? parsed.get_object().if_contains("failures") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    FailureRecord r;
    r.path = text_of(o, "path");
    // The path is the key, so an entry without one could never be matched; the next saved change
    // drops it from the file.
    if (r.path.empty()) continue;
    // Clamped before the cast, as -1 would otherwise wrap to a huge unsigned size.
    r.stamp.size = static_cast<std::uint64_t>(std::max<std::int64_t>(integer_of(o, "size"), 0));
    r.stamp.modified = text_of(o, "modified");
    r.reason = text_of(o, "reason");
    r.attempts = integer_of(o, "attempts");
    r.first_failure = text_of(o, "first_failure");
    r.last_failure = text_of(o, "last_failure");
    out.push_back(std::move(r));
  }
  return out;
}

bool FailureLog::change(const std::function<bool(std::vector<FailureRecord>&)>& edit) const {
  // The mutex is not recursive: an edit must not call record() or clear(), which would lock it
  // again.
  std::lock_guard lock(changes());
  auto records = read();
  // An edit that returns false leaves the file untouched.
  if (!edit(records)) return false;
  json::array list;
  for (const auto& r : records) list.emplace_back(r.to_json());
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  platform::replace_file(file_, base::json_io::write(json::object{{"failures", std::move(list)}},
                                                     base::json_io::FILE_2));
  return true;
}

FailureRecord FailureLog::record(const fs::path& document, const FileStamp& stamp,
                                 const std::string& reason, const std::string& now) const {
  const std::string path = base::to_utf8(document);
  FailureRecord out;
  change([&](std::vector<FailureRecord>& records) {
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const FailureRecord& r) { return r.path == path; });
    if (it == records.end()) {
      FailureRecord fresh;
      fresh.path = path;
      fresh.stamp = stamp;
      it = records.insert(records.end(), std::move(fresh));
    }
    // A fresh record has no first failure yet, so it takes the same reset as a changed file. With
    // 3 attempts stored and a new size, the count drops to 0 and the increment below makes it 1.
    if (it->stamp != stamp || it->first_failure.empty()) {
      it->stamp = stamp;
      it->attempts = 0;
      it->first_failure = now;
    }
    it->reason = reason;
    ++it->attempts;
    it->last_failure = now;
    out = *it;
    return true;
  });
  return out;
}

bool FailureLog::clear(const fs::path& document) const {
  const std::string path = base::to_utf8(document);
  return change([&](std::vector<FailureRecord>& records) {
    auto before = records.size();
    std::erase_if(records, [&](const FailureRecord& r) { return r.path == path; });
    // A smaller list means something was removed; otherwise nothing is written.
    return records.size() != before;
  });
}

}  // namespace desktop_agent
