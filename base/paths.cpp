#include "base/paths.hpp"

namespace base {

// u8string copies the native bytes where paths are bytes and converts from UTF-16 where they
// are not, so one form serves both systems.
std::string to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace base
