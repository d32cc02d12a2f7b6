// The portable half of file handling: the names of the temporary files of a crash-safe replace
// and the error of a read beyond its limit. The reads and writes themselves are
// platform/files.hpp (platform builds on base, so base holds no file access of its own).
#pragma once

#include "base/errors.hpp"

#include <string>
#include <string_view>

namespace base {

// A file larger than a reader's limit; nothing beyond the limit was read.
ZK_DEFINE_ERROR(FileTooLarge, Error);

// A fresh random temporary name for a file that will replace `target_name`: "." + hex digits +
// ".tmp", so that it reads as neither a document nor a sidecar, and never longer than the
// target's name when that has at least 9 bytes (a 255-byte name stays writable).
std::string temp_name_for(std::string_view target_name);
// Whether a file name has the form of temp_name_for's names ("." + 4 to 16 lower-case hex
// digits + ".tmp").
bool is_temp_name(std::string_view name);

}  // namespace base
