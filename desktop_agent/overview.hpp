// What the window, the command line and the tray show about the agents and the settings: a row
// per agent with its waiting documents, the settings without their secrets, and the most
// recently analysed documents. Typed results; their JSON forms are the local API's answers.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/processor.hpp"

namespace desktop_agent {

// The settings as the window may see them: flags instead of secrets.
struct PublicSettings {
  std::string server_url;
  std::string base_folder;
  std::int64_t poll_seconds = 0;
  std::string model;
  std::int64_t max_download_mb = 0;
  bool mark_archived_on_server = false;
  std::string ollama_url;
  std::string ollama_mode;  // "local" or "network"
  bool logged_in = false;
  std::string username;
  bool has_gateway_key = false;

  // {"server_url", "base_folder", "poll_seconds", "model", "max_download_mb",
  // "mark_archived_on_server", "ollama_url", "ollama_mode", "logged_in", "username",
  // "has_gateway_key"}
  boost::json::object to_json() const;
};
PublicSettings public_settings(const AppConfig& cfg);

// "local" for a model server on this computer, else "network".
std::string ollama_mode(const AppConfig& cfg);

// One agent and what waits in its folder.
struct AgentRow {
  std::string id;
  std::string name;
  std::string icon;
  std::filesystem::path folder;
  std::size_t fields = 0;
  DocumentCounts counts;

  // {"id", "name", "icon", "folder", "fields", "pending", "unsupported"}
  boost::json::object to_json() const;
};

// One analysed document, newest first. The sidecar's members as stored.
struct RecentResult {
  std::string file;
  std::string agent;
  std::string agent_name;
  boost::json::value processed_at;  // null when absent
  boost::json::value needs_review;  // null when absent
  boost::json::value alerts;        // [] when absent
  boost::json::value data;          // {} when absent

  // {"file", "agent", "agent_name", "processed_at", "needs_review", "alerts", "data"}
  boost::json::object to_json() const;
};

template <class T>
boost::json::array to_json(const std::vector<T>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item.to_json());
  return out;
}

// How a row counts a folder's documents: count_documents, or a cache of it.
using FolderCounter = std::function<DocumentCounts(const std::filesystem::path& folder)>;

// The rows and results over the agents file and the agent folders, read afresh each call.
// Every call is blocking (the agents file, a scan per folder, the sidecars): the local API runs
// them on the worker pool.
class Overview {
 public:
  using AgentsLoader = std::function<std::vector<AgentDefinition>()>;
  Overview(AgentsLoader load_agents, FolderCounter count_folder)
      : load_agents_(std::move(load_agents)), count_folder_(std::move(count_folder)) {}

  // One row per agent of the agents file, in its order.
  std::vector<AgentRow> agent_rows(const AppConfig& cfg) const;
  // The most recently analysed documents of the agents under `cfg`, newest sidecar first, at
  // most `limit` (clamped to 1-200). A sidecar that cannot be read counts as absent; a missing
  // agent folder gives nothing.
  std::vector<RecentResult> recent_results(const AppConfig& cfg, std::int64_t limit) const;

 private:
  AgentsLoader load_agents_;
  FolderCounter count_folder_;
};

}  // namespace desktop_agent
