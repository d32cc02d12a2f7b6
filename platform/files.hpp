// Files through the operating system: the whole-file read, the crash-safe replace and a
// directory listing with entry types. Every reader and writer of settings, state, sidecars,
// chats and documents uses these. They live here rather than in base/ because platform builds
// on base: callers use them directly, base keeps only the temporary names (base/files.hpp).
//
// Outside platform/ no code asks which system it runs on. Where a standard type differs between
// the systems, the core uses that type: std::filesystem::path (bytes on Linux, UTF-16 on
// Windows) becomes text only through base/paths.hpp, and base/json_io takes the platform's line
// end from path::preferred_separator. The socket handle type is platform/native_socket.hpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace platform {

// Whether the system's file names ignore case, so that listings are ordered that way too.
#ifdef _WIN32
inline constexpr bool FILE_NAMES_IGNORE_CASE = true;
#else
inline constexpr bool FILE_NAMES_IGNORE_CASE = false;
#endif

// The whole file as bytes; fails with std::filesystem::filesystem_error, or with
// base::FileTooLarge when the file holds more than `max_bytes` (checked before reading, and
// again while reading a file that grows).
std::string read_file(const std::filesystem::path& path,
                      std::optional<std::uint64_t> max_bytes = std::nullopt);

// Writes `data` to a new temporary file in the target's folder, sets `mode` on it when given
// (failure to do so ignored), syncs it, renames it over `target` and syncs the folder, so that
// after a crash either the old or the new file is there. The temporary file is created
// exclusively under a fresh name (base::temp_name_for), so nothing already there (a link, a
// folder, a leftover of a crash) is written through or stops the write. Fails with
// std::filesystem::filesystem_error; the temporary file is removed on failure and the target
// left as it was. It is prepare_replace, commit and sync_folder in one. On Windows the rename
// is written through (MOVEFILE_WRITE_THROUGH) instead of the folder sync, and a `mode` without
// owner_write makes the file read-only.
void replace_file(const std::filesystem::path& target, std::string_view data,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

// replace_file in two steps, for a writer of many files (the folder pass writes a sidecar per
// document): the costly first step, the synced temporary file, can run for several files at
// once, while the renames follow in the writer's order. Move-only; dropping one that was not
// committed removes its temporary file (failures ignored).
class PreparedReplace {
 public:
  PreparedReplace(PreparedReplace&& other) noexcept
      : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
    other.temporary_.clear();
  }
  PreparedReplace& operator=(PreparedReplace&& other) noexcept {
    if (this != &other) {
      discard();
      temporary_ = std::move(other.temporary_);
      target_ = std::move(other.target_);
      other.temporary_.clear();
    }
    return *this;
  }
  PreparedReplace(const PreparedReplace&) = delete;
  PreparedReplace& operator=(const PreparedReplace&) = delete;
  ~PreparedReplace() { discard(); }

  const std::filesystem::path& target() const { return target_; }
  // The second step: renames the temporary file over the target, once. The folder is not
  // synced: sync_folder after the last of several renames in one folder. Fails with
  // std::filesystem::filesystem_error; the temporary file is then removed and the target left
  // as it was.
  void commit();
  // Removes the temporary file unless it was committed; failures ignored.
  void discard() noexcept;

 private:
  friend PreparedReplace prepare_replace(const std::filesystem::path&, std::string_view,
                                         std::optional<std::filesystem::perms>);
  PreparedReplace(std::filesystem::path temporary, std::filesystem::path target)
      : temporary_(std::move(temporary)), target_(std::move(target)) {}

  std::filesystem::path temporary_;  // empty once committed or discarded
  std::filesystem::path target_;
};

// The first step of replace_file: `data` in a new temporary file beside `target`, with `mode`,
// synced to disk, not yet under the target's name. Fails as replace_file does, leaving nothing.
PreparedReplace prepare_replace(const std::filesystem::path& target, std::string_view data,
                                std::optional<std::filesystem::perms> mode = std::nullopt);

// Makes the renames done in `folder` survive a crash (a no-op where the system has no such
// sync); failures ignored.
void sync_folder(const std::filesystem::path& folder) noexcept;

// What an entry of a listing is, judged through links.
enum class EntryType {
  regular,
  directory,
  other,
  // A link whose target is gone or cannot be reached.
  missing,
};

struct DirectoryEntry {
  // The file name as the system holds it (bytes on Linux, UTF-8 from UTF-16 on Windows); valid
  // only during the call.
  std::string_view name;
  EntryType type;
  bool link;
};

// Calls `each` for every entry of `folder` but "." and "..", in the system's order. The types
// come from the listing itself where the file system gives them; only links and entries of
// unknown type cost a look at the entry. False (and no call) when the folder cannot be listed.
bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& each);

// What one look at a file (through links) tells: its size and its modification time, in
// nanoseconds since 1970 as the file system keeps it, and on Linux the time of its last status
// change (which no program can set back; 0 on Windows). Equal looks say a file kept in memory is
// most likely still the one on disk. Nothing when the file cannot be looked at.
struct FileLook {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileLook&) const = default;
};
std::optional<FileLook> look_at_file(const std::filesystem::path& path);
// The same for many files of one folder, each by its name in the folder (UTF-8), in their
// order; cheaper than a look at each path, as the folder is found once.
std::vector<std::optional<FileLook>> look_at_files(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names);

// A file opened for appending, created when missing and kept from child processes; null when
// it cannot be opened. On Linux readable by its owner alone (mode 0600, an existing file
// narrowed to it: a log may hold what the user would not show others). On Windows in text
// mode: "\n" is written as CR LF.
std::FILE* open_for_append(const std::filesystem::path& path);

// Raises the soft limit of open files to the hard one (where the system has such limits):
// every connection of the local server holds one.
void raise_open_file_limit();

}  // namespace platform
