// Bringing new documents from the web inbox into the agent folders, each one once: the pass
// itself, the naming of downloaded files, the choice of agent by category, and the download
// state "state.json" in the agent home. Run by the engine once per cycle when logged in.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/web_client.hpp"

namespace desktop_agent {

// What one pass did.
struct DownloadSummary {
  std::int64_t new_count = 0;      // downloaded and written
  std::int64_t skipped = 0;        // downloaded before, and the file is still there
  std::int64_t failed = 0;         // download failed, or the target name left the agent folder
  std::vector<std::string> files;  // paths written, in inbox order

  // {"new", "skipped", "failed", "files"}
  boost::json::object to_json() const;
};

// Downloads every inbox document not downloaded before (or whose file is gone) into the folder
// of its agent and records it in the download state, saved after each new document. Fails with
// AuthExpired when not logged in, SyncError without a user id, and the inbox request's errors;
// a single document's download failure only counts as failed. File-system failures pass on.
// The arguments are held by reference and must outlive the pass. Every disk step (the state,
// the checks, the writes with their fsyncs) runs on `workers`.
boost::asio::awaitable<DownloadSummary> sync_inbox(const AppConfig& settings,
                                                   const std::vector<AgentDefinition>& agents,
                                                   WebClient& web,
                                                   boost::asio::any_io_executor workers);

// An uploaded file name as a safe ASCII file name: accents dropped, other characters in runs
// replaced by "_", "." and "_" trimmed from the ends, at most 80 characters; `fallback` when
// nothing is left.
std::string safe_filename(std::string_view name, std::string_view fallback = "dokument");

// The first agent whose name or one of whose category names equals the category (trimmed),
// compared in lower case; null when none does.
const AgentDefinition* match_agent(const std::vector<AgentDefinition>& agents,
                                   std::string_view category_name);

// The download state: {"downloaded": {"<id>": {"path", "agent", "category"}}, …}. No file, or
// one that is not a JSON object, gives an empty state; a file that cannot be read or is not
// UTF-8 fails.
boost::json::object load_state();
// Writes a temporary file beside "state.json" and renames it over it, creating the agent home.
void save_state(const boost::json::object& state);

}  // namespace desktop_agent
