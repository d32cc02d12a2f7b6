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
// left as it was. On Windows the rename is written through (MOVEFILE_WRITE_THROUGH) instead of
// the folder sync, and a `mode` without owner_write makes the file read-only.
void replace_file(const std::filesystem::path& target, std::string_view data,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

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

// A file opened for appending, created when missing and kept from child processes; null when
// it cannot be opened. On Windows in text mode: "\n" is written as CR LF.
std::FILE* open_for_append(const std::filesystem::path& path);

// Raises the soft limit of open files to the hard one (where the system has such limits):
// every connection of the local server holds one.
void raise_open_file_limit();

}  // namespace platform
