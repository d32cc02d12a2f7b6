// What an instance killed in mid-write leaves behind: the temporary files of the crash-safe
// replace (platform/files.hpp) in the agent home, its chat folder and the agent folders. The
// launcher removes them at start-up, once it holds the single-instance lock, on the worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

namespace orlenza {

// At most this many folders are swept: the agents file is the user's to fill.
inline constexpr std::size_t MAX_SWEPT_FOLDERS = 256;
// A temporary file changed this shortly before the start may still be a running command's
// (`orlenza login` writes the settings without the lock): it stays for the next start.
inline constexpr std::chrono::seconds LEFTOVER_MIN_AGE{5};

// Where the program's own writes leave temporary files: the agent home, its "chat" folder,
// every agent's folder and the fallback folder, read from the settings file and the agents file
// (never the credential store). Without duplicates, at most MAX_SWEPT_FOLDERS. Blocking; never
// throws (what cannot be read gives fewer folders).
std::vector<std::filesystem::path> temporary_file_folders();

// Removes from each folder (not below it) the regular files named like the crash-safe
// replace's temporary files (base::is_temp_name) that were last changed before `older_than`.
// Links, folders and every other name stay. Returns how many were removed; never throws.
std::size_t remove_temporary_leftovers(const std::vector<std::filesystem::path>& folders,
                                       std::filesystem::file_time_type older_than);

}  // namespace orlenza
