// Tells when documents have arrived in watched folders, so that the engine reads them at once
// instead of at its next poll. On Linux inotify on a thread of its own ("folder-watch"); the
// Windows counterpart is ReadDirectoryChangesW. Used by the engine runner.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Watches exactly these folders from now on (directly, not their subfolders). Folders that do
  // not exist (yet) are left out until the next call. Blocking (it touches the file system):
  // callers run it on the worker pool. Safe to call from any thread.
  virtual void watch(const std::vector<std::filesystem::path>& folders) = 0;
};

// `settled` runs on the watch's thread once a file whose name passes `wanted` was created,
// written or moved into a watched folder and then left unchanged for `quiet`, so that a file
// still being copied is not read half-way. The quiet time is shared by all the folders: any
// such change postpones the call, since the woken engine reads every folder. It must not block.
// When the system cannot watch at all, the result watches nothing (the poll interval then remains
// the only trigger).
std::unique_ptr<FolderWatch> make_folder_watch(
    std::function<void()> settled, std::function<bool(std::string_view name)> wanted,
    std::chrono::milliseconds quiet = std::chrono::seconds(2));

}  // namespace platform
