// One analysis pass: every pending document of every agent folder is prepared, read by the
// vision model, checked against the agent's alert rules and stored as a sidecar beside it.
// The listings also tell the local API and the heartbeat how many documents wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/ollama_client.hpp"
#include "desktop_agent/sidecar.hpp"

namespace desktop_agent {

// Whether documents with this extension can be read (can_read; tests stand in for a build
// without an optional capability).
using ReadableCheck = std::function<bool(std::string_view ext)>;

// Readable documents directly in the folder without a sidecar, ordered by file name.
std::vector<std::filesystem::path> find_pending_images(const std::filesystem::path& folder,
                                                       const ReadableCheck& readable = {});
// How many documents find_pending_images would list, without ordering them or making paths:
// the status and the heartbeat ask for it again and again.
std::size_t count_pending_images(const std::filesystem::path& folder);
// HEIC, HEIF and PDF documents that cannot be read for want of their capability.
std::vector<std::filesystem::path> find_unsupported(const std::filesystem::path& folder,
                                                    const ReadableCheck& readable = {});

// Pending and unsupported documents of one folder (count_pending_images and the length of
// find_unsupported), from one scan.
struct DocumentCounts {
  std::size_t pending = 0;
  std::size_t unsupported = 0;
};
DocumentCounts count_documents(const std::filesystem::path& folder,
                               const ReadableCheck& readable = {});

// The counts of each folder, kept while the folder's modification time stays (every file added,
// removed or renamed in it moves it on), so that status polls between changes cost one stat
// instead of a scan of tens of thousands of names. A folder changed in the last two seconds is
// scanned every time: its time may not have moved yet for the newest change. Safe from several
// threads; the agent rows of the local API hold one.
class DocumentCountCache {
 public:
  DocumentCounts count(const std::filesystem::path& folder);

 private:
  struct Entry {
    std::filesystem::file_time_type modified;
    DocumentCounts counts;
  };
  std::mutex mutex_;
  // Keyed by the path's own form (UTF-16 on Windows).
  std::unordered_map<std::filesystem::path::string_type, Entry> entries_;
};

struct PassContext {
  // Where preparation, the folder listing and the sidecar writes run, so that the event loop
  // stays free.
  boost::asio::any_io_executor workers;
  // The date alert rules count days from; the local date when empty.
  std::function<std::chrono::year_month_day()> today;
  // Larger documents fail without being read. process_all sets it from `max_download_mb`, the
  // bound of inbox downloads, so that a document dropped into a folder is held to the same.
  std::uint64_t max_document_bytes = 25 * 1024 * 1024;
  // Where failures are recorded (failures_path() in the program); none: not recorded, and
  // every failed document is tried again in every pass.
  std::filesystem::path failures_file = {};
  // Where the done marks of documents read again wait (done_carry_path() in the program); none:
  // a new reading starts with no alert done.
  std::filesystem::path done_carry_file = {};
  // Told on the event loop as each document's turn comes: how many documents of the pass are
  // finished, how many the pass has in all, and the name of the one it starts on.
  std::function<void(std::size_t done, std::size_t total, const std::string& file)> progress =
      nullptr;
  // Where a folder stands in its pass, set by process_all: documents finished in the folders
  // before, and the pass's count of pending documents.
  std::size_t done_before = 0;
  std::size_t pass_total = 0;
};

// {"agent", "processed", "failed", "alerts", ["errors"]}. OllamaUnavailable stops the pass
// and reaches the caller; a document that cannot be prepared or read counts as failed.
boost::asio::awaitable<boost::json::object> process_folder(const AgentDefinition& agent,
                                                           const std::filesystem::path& folder,
                                                           OllamaClient& client,
                                                           const std::string& model,
                                                           const PassContext& context);

// Returns what the allocator holds free to the system (glibc); nothing elsewhere.
void release_free_memory();

// {"model", "agents": [folder summaries in agent order]}; fails before any folder when the
// model server is not running or has no vision model. The allocator's free memory goes back to
// the system at the end of the pass (release_free_memory, on the pool).
boost::asio::awaitable<boost::json::object> process_all(const AppConfig& cfg,
                                                        const std::vector<AgentDefinition>& agents,
                                                        OllamaClient& client,
                                                        const PassContext& context);

}  // namespace desktop_agent
