// Reading whole files and replacing files safely: the new content goes to a temporary file in
// the same folder, is flushed to disk and renamed over the target, so that after a crash either
// the old or the new file is there. Used by every writer of settings, state, sidecars and chats.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The whole file as bytes; fails with std::filesystem::filesystem_error.
std::string read_file(const std::filesystem::path& path);

// Writes `data` to `temp` (default: the target's name with ".tmp" appended), sets `mode` on
// the temporary file when given (failure to do so ignored), syncs it, renames it over `target`
// and syncs the folder. Fails with std::filesystem::filesystem_error; the temporary file is
// removed on failure and the target left as it was.
void replace_file(const std::filesystem::path& target, std::string_view data,
                  std::optional<std::filesystem::perms> mode = std::nullopt,
                  const std::filesystem::path& temp = {});

}  // namespace base
