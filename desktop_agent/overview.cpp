/*
 * Gathers the agents' document counts, the settings and the latest analysis results, and renders
 * each as JSON. The free functions depend on the settings alone, while the Overview methods run
 * the injected loader on every call and walk the agent folders. Recent results come from the
 * sidecar files themselves: they are found by name, read, sorted by modification time and then cut
 * to the limit. Nothing is kept between calls here, though the injected counter may cache.
 */
#include "desktop_agent/overview.hpp"

#include <algorithm>
#include <system_error>

#include "base/paths.hpp"
#include "desktop_agent/sidecar.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace fs = std::filesystem;

std::string ollama_mode(const AppConfig& cfg) {
  return is_local_url(cfg.ollama_url) ? "local" : "network";
}

// The session token and the Ollama token leave here just as booleans, true when not empty. A
// secret added to AppConfig must be reduced the same way, as to_json() writes every member of the
// result.
PublicSettings public_settings(const AppConfig& cfg) {
  return {
      .server_url = cfg.server_url,
      .base_folder = base::to_utf8(cfg.base_path()),
      .poll_seconds = cfg.poll_seconds,
      .model = cfg.model,
      .max_download_mb = cfg.max_download_mb,
      .mark_archived_on_server = cfg.mark_archived_on_server,
      .ollama_url = cfg.ollama_url,
      .ollama_mode = ollama_mode(cfg),
      .logged_in = !cfg.session_token.empty(),
      .username = cfg.username,
      .has_gateway_key = !cfg.ollama_token.empty(),
  };
}

json::object PublicSettings::to_json() const {
  return {
      {"server_url", server_url},
      {"base_folder", base_folder},
      {"poll_seconds", poll_seconds},
      {"model", model},
      {"max_download_mb", max_download_mb},
      {"mark_archived_on_server", mark_archived_on_server},
      {"ollama_url", ollama_url},
      {"ollama_mode", ollama_mode},
      {"logged_in", logged_in},
      {"username", username},
      {"has_gateway_key", has_gateway_key},
  };
}

// The casts make the counts signed 64-bit JSON numbers, since Boost.JSON stores an unsigned size
// as a different kind.
json::object AgentRow::to_json() const {
  return {
      {"id", id},
      {"name", name},
      {"icon", icon},
      {"folder", base::to_utf8(folder)},
      {"fields", static_cast<std::int64_t>(fields)},
      {"pending", static_cast<std::int64_t>(counts.pending)},
      {"unsupported", static_cast<std::int64_t>(counts.unsupported)},
  };
}

json::object RecentResult::to_json() const {
  json::object out;
  out["file"] = file;
  out["agent"] = agent;
  out["agent_name"] = agent_name;
  out["processed_at"] = processed_at;
  out["needs_review"] = needs_review;
  out["alerts"] = alerts;
  out["data"] = data;
  return out;
}

std::vector<AgentRow> Overview::agent_rows(const AppConfig& cfg) const {
  std::vector<AgentRow> rows;
  for (const auto& agent : load_agents_()) {
    auto folder = agent_folder(cfg, &agent);
    // Counted before the path is moved into the row below.
    DocumentCounts counts = count_folder_(folder);
    rows.push_back(AgentRow{agent.id, agent.name, agent.icon, std::move(folder),
                            agent.extraction_schema.size(), counts});
  }
  return rows;
}

std::vector<RecentResult> Overview::recent_results(const AppConfig& cfg, std::int64_t limit) const {
  struct Entry {
    fs::file_time_type modified;
    RecentResult result;
  };
  std::vector<Entry> entries;
  for (const auto& agent : load_agents_()) {
    auto folder = agent_folder(cfg, &agent);
    const FolderListing listing = list_folder(folder);
    for (const auto& item : listing.items()) {
      const std::string_view name = listing.name(item);
      // A bare ".zentadok.json" counts too: its document (named "") is not needed here.
      const auto document = sidecar_document(name);
      if (!document) continue;
      const fs::path path = folder / base::path_from_utf8(name);
      std::error_code file_ec;
      auto modified = fs::last_write_time(path, file_ec);
      // A sidecar that disappeared after the listing is skipped, not reported.
      if (file_ec) continue;
      auto sidecar = read_sidecar(path);
      if (!sidecar) continue;  // being written, damaged or unreadable
      RecentResult result{
          std::string(*document),
          agent.id,
          agent.name,
          std::move(sidecar->processed_at),
          std::move(sidecar->needs_review),
          std::move(sidecar->alerts),
          sidecar->data ? std::move(*sidecar->data) : json::object(),
      };
      entries.push_back({modified, std::move(result)});
    }
  }
  // Stable, so sidecars with equal times stay in agent order, then listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  // Clamped while still signed: 0 and -5 become 1 and 1000 becomes 200, whereas a negative value
  // cast first would turn into a huge count.
  auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 200));
  std::vector<RecentResult> out;
  for (std::size_t i = 0; i < entries.size() && i < n; ++i)
    out.push_back(std::move(entries[i].result));
  return out;
}

}  // namespace desktop_agent
