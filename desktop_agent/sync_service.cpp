#include "desktop_agent/sync_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/imaging.hpp"
#include "desktop_agent/processor.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A state file that is not UTF-8 text; unlike invalid JSON it is not silently replaced.
ZK_DEFINE_ERROR(DecodeError, base::Error);

constexpr std::size_t MAX_NAME = 80;
// The state file has LF line ends everywhere (unlike the settings, written in text mode).
constexpr base::json_io::Format STATE_FORMAT{2, true, false};

json::object default_state() { return json::object{{"downloaded", json::object()}}; }

bool allowed_in_name(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::optional<std::int64_t> id_of(const json::object& doc) {
  const json::value* v = doc.if_contains("id");
  return v ? base::json_io::as_int64(*v) : std::nullopt;
}

std::string text_member(const json::object& doc, std::string_view name) {
  const json::value* v = doc.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool recorded_file_exists(const json::object& downloaded, const std::string& key) {
  const json::value* record = downloaded.if_contains(key);
  if (!record || !record->is_object()) return false;
  const json::value* path = record->get_object().if_contains("path");
  if (!path || !path->is_string()) return false;
  std::error_code ec;
  return fs::exists(base::path_from_utf8(path->get_string()), ec);
}

// Whether `target` lies directly in `folder`, once both are absolute with symbolic links
// followed and "." and ".." resolved. A target in a sub-folder would never be analysed (the
// pass reads only the folder itself), and its folder may well be missing.
bool directly_inside(const fs::path& folder, const fs::path& target) {
  // The system cuts a name at a NUL byte, so such a target would be written, and seen as
  // existing, under a shorter name than the one checked here: another file of the folder.
  if (target.native().find('\0') != fs::path::string_type::npos) return false;
  std::error_code ec;
  fs::path f = fs::weakly_canonical(fs::absolute(folder), ec);
  if (ec) return false;
  fs::path t = fs::weakly_canonical(fs::absolute(target), ec);
  if (ec || !t.has_filename()) return false;
  return t.parent_path() == f;
}

// Whether the folder pass would take a file of this name for a sidecar (compared without
// regard to case, as the file systems of other platforms do).
bool sidecar_like(std::string_view name) {
  return name.size() >= SIDECAR_SUFFIX.size() &&
         base::text::ascii_iequals(name.substr(name.size() - SIDECAR_SUFFIX.size()),
                                   SIDECAR_SUFFIX);
}

}  // namespace

json::object DownloadSummary::to_json() const {
  json::array list;
  for (const auto& f : files) list.emplace_back(f);
  return json::object{
      {"new", new_count}, {"skipped", skipped}, {"failed", failed}, {"files", std::move(list)}};
}

std::string safe_filename(std::string_view name, std::string_view fallback) {
  std::string decomposed = base::text::drop_combining(base::text::nfkd(name));
  std::string out;
  bool in_run = false;
  for (std::size_t pos = 0; pos < decomposed.size();) {
    char32_t c = base::text::next_code_point(decomposed, pos);
    if (allowed_in_name(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  auto first = out.find_first_not_of("._");
  if (first == std::string::npos) return std::string(fallback);
  out = out.substr(first, out.find_last_not_of("._") - first + 1);
  // Cut after trimming, so the result may end in "." or "_".
  return out.substr(0, MAX_NAME);
}

const AgentDefinition* match_agent(const std::vector<AgentDefinition>& agents,
                                   std::string_view category_name) {
  const std::string category = base::text::lower(base::text::trim(category_name));
  for (const auto& agent : agents) {
    if (base::text::lower(agent.name) == category) return &agent;
    for (const auto& name : agent.category_names)
      if (base::text::lower(name) == category) return &agent;
  }
  return nullptr;
}

json::object load_state() {
  const fs::path path = state_path();
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("load_state", path, ec);
  if (!fs::is_regular_file(status)) return default_state();
  std::string text = platform::read_file(path);
  if (!base::text::valid_utf8(text)) throw DecodeError("Soubor state.json není v kódování UTF-8.");
  json::value state;
  try {
    state = base::json_io::parse(text);
  } catch (const base::JsonParseError&) {
    return default_state();
  }
  if (!state.is_object()) return default_state();
  return std::move(state.get_object());
}

namespace {

// Inbox documents that went to the fallback folder because no agent took their category, moved
// into the folder of the agent that takes it now (one made from a template, say), where the
// pass reads them. Only recorded downloads are moved, one rename each, never over an existing
// file; the record follows. Whether any record changed.
bool adopt_unmatched(json::object& downloaded, const AppConfig& settings,
                     const std::vector<AgentDefinition>& agents) {
  const fs::path fallback = agent_folder(settings, nullptr);
  bool changed = false;
  for (auto& [key, value] : downloaded) {
    if (!value.is_object()) continue;
    auto& record = value.get_object();
    const json::value* agent_id = record.if_contains("agent");
    const json::value* category = record.if_contains("category");
    const json::value* path = record.if_contains("path");
    if (!agent_id || !agent_id->is_null() || !category || !category->is_string() || !path ||
        !path->is_string())
      continue;
    const AgentDefinition* agent = match_agent(agents, category->get_string());
    if (!agent) continue;
    const fs::path from = base::path_from_utf8(path->get_string());
    std::error_code ec;
    if (!directly_inside(fallback, from) || !fs::is_regular_file(fs::symlink_status(from, ec)))
      continue;
    const fs::path folder = agent_folder(settings, agent);
    const fs::path to = folder / from.filename();
    fs::create_directories(folder, ec);
    if (ec || !directly_inside(folder, to) || fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(from, to, ec);
    if (ec) continue;
    record["path"] = base::to_utf8(to);
    record["agent"] = agent->id;
    changed = true;
  }
  return changed;
}

}  // namespace

void save_state(const json::object& state) {
  const fs::path home = agent_home();
  fs::create_directories(home);
  platform::replace_file(state_path(), base::json_io::write(state, STATE_FORMAT));
}

asio::awaitable<DownloadSummary> sync_inbox(const AppConfig& settings,
                                            const std::vector<AgentDefinition>& agents,
                                            WebClient& web, asio::any_io_executor workers) {
  if (settings.session_token.empty())
    throw AuthExpired(fmt::format("Nejste přihlášen. Spusťte: {}", LOGIN_COMMAND));
  if (!settings.user_id) throw SyncError("Chybí ID uživatele, přihlaste se znovu (login).");

  auto read_state = [] { return load_state(); };
  auto reading = base::run_on(workers, std::move(read_state));
  json::object state = co_await std::move(reading);
  if (const auto* d = state.if_contains("downloaded"); !d || !d->is_object())
    state["downloaded"] = json::object();
  DownloadSummary summary;
  auto adopt = [&state, &settings, &agents] {
    if (adopt_unmatched(state["downloaded"].get_object(), settings, agents)) save_state(state);
  };
  auto adopting = base::run_on(workers, std::move(adopt));
  co_await std::move(adopting);

  const std::vector<json::object> docs = co_await web.inbox();
  for (const auto& doc : docs) {
    // Without a usable number the document can be neither fetched nor recorded.
    const std::optional<std::int64_t> id = id_of(doc);
    if (!id) {
      ++summary.failed;
      continue;
    }
    const std::string key = std::to_string(*id);
    auto look = [&state, &key] {
      return recorded_file_exists(state["downloaded"].get_object(), key);
    };
    auto looking = base::run_on(workers, std::move(look));
    if (co_await std::move(looking)) {
      ++summary.skipped;
      continue;
    }

    std::string bytes;
    try {
      bytes = co_await web.download(*id);
    } catch (const SyncError&) {
      ++summary.failed;
      continue;
    }

    const AgentDefinition* agent = match_agent(agents, text_member(doc, "category_name"));
    const fs::path folder = agent_folder(settings, agent);

    const std::string clean = safe_filename(text_member(doc, "original_filename"));
    const auto dot = clean.rfind('.');
    std::string stem = clean.substr(0, dot);
    const std::string own_ext = dot == std::string::npos ? "" : clean.substr(dot);
    std::string ext;
    if (auto sniffed = sniff_ext(bytes))
      ext = *sniffed;
    else if (!own_ext.empty())
      ext = base::text::lower(own_ext);
    else
      ext = ".jpg";
    if (stem.empty()) stem = "dokument";

    const std::string created = text_member(doc, "created_at");
    const std::string stamp =
        created.empty() ? base::date_text(platform::local_today()) : base::text::cut(created, 10);

    // An upload named like a sidecar ("a.jpg.zentadok.json") would mark another document as
    // analysed with what this one holds; its stem keeps no dot then. ("_<id>_" in every name
    // keeps it unlike the temporary names of platform::replace_file.)
    std::string name = fmt::format("{}_{}_{}{}", stamp, key, stem, ext);
    if (sidecar_like(name)) {
      std::replace(stem.begin(), stem.end(), '.', '_');
      name = fmt::format("{}_{}_{}{}", stamp, key, stem, ext);
    }
    // The stamp and the id come from the web service as they are, so they may climb out or
    // into a sub-folder.
    const fs::path target = folder / base::path_from_utf8(name);
    auto write = [&folder, &target, &bytes, &name] {
      fs::create_directories(folder);
      if (name.find('/') != std::string::npos || !directly_inside(folder, target)) return false;
      // Through a fresh temporary name of its own, so that a leftover link cannot lead the
      // write out of the folder.
      platform::replace_file(target, bytes);
      return true;
    };
    auto writing = base::run_on(workers, std::move(write));
    if (!co_await std::move(writing)) {
      ++summary.failed;
      continue;
    }

    const json::value* category = doc.if_contains("category_name");
    state["downloaded"].get_object()[key] =
        json::object{{"path", base::to_utf8(target)},
                     {"agent", agent ? json::value(agent->id) : json::value(nullptr)},
                     {"category", category ? *category : json::value(nullptr)}};
    ++summary.new_count;
    summary.files.push_back(base::to_utf8(target));

    if (settings.mark_archived_on_server) {
      // The document is on disk and recorded; a refused update changes nothing about that.
      try {
        co_await web.set_status(*id, std::string(STATUS_ARCHIVED));
      } catch (const SyncError&) {
      }
    }
    auto store = [&state] { save_state(state); };
    auto storing = base::run_on(workers, std::move(store));
    co_await std::move(storing);
  }
  co_return summary;
}

}  // namespace desktop_agent
