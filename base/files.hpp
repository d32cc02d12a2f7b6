// Reading whole files and replacing files safely: the new content goes to a temporary file in
// the same folder, is flushed to disk and renamed over the target, so that after a crash either
// the old or the new file is there. Used by every writer of settings, state, sidecars and chats.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A file larger than a reader's limit; nothing beyond the limit was read.
ZK_DEFINE_ERROR(FileTooLarge, Error);

// The whole file as bytes; fails with std::filesystem::filesystem_error, or with FileTooLarge
// when the file holds more than `max_bytes` (checked before reading, and again while reading a
// file that grows).
std::string read_file(const std::filesystem::path& path,
                      std::optional<std::uint64_t> max_bytes = std::nullopt);

// Writes `data` to a new temporary file in the target's folder, sets `mode` on it when given
// (failure to do so ignored), syncs it, renames it over `target` and syncs the folder. The
// temporary file is created exclusively under a fresh name (temp_name_for), so nothing already
// there (a link, a folder, a leftover of a crash) is written through or stops the write. Fails
// with std::filesystem::filesystem_error; the temporary file is removed on failure and the
// target left as it was.
void replace_file(const std::filesystem::path& target, std::string_view data,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

// A fresh random temporary name for a file that will replace `target_name`: "." + hex digits +
// ".tmp", so that it reads as neither a document nor a sidecar, and never longer than the
// target's name when that has at least 9 bytes (a 255-byte name stays writable).
std::string temp_name_for(std::string_view target_name);
// Whether a file name has the form of temp_name_for's names.
bool is_temp_name(std::string_view name);

}  // namespace base
