// Paths as UTF-8 text and back: wherever a path meets JSON, a message, the local API or a log
// line it goes through these two, never through path.string() (which on Windows is the ANSI
// code page and would mangle Czech names). On Linux the bytes pass as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace base
