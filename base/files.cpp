#include "base/files.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace base {

std::string temp_name_for(std::string_view target_name) {
  constexpr std::string_view SUFFIX = ".tmp";
  // 4 to 16 hex digits: the exclusive creation makes a rare collision cost one more try.
  const std::size_t digits =
      std::clamp<std::size_t>(target_name.size() > 5 ? target_name.size() - 5 : 0, 4, 16);
  const std::string random = crypto::random_bytes((digits + 1) / 2);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name = ".";
  for (unsigned char b : random) {
    name += HEX[b >> 4];
    name += HEX[b & 0x0F];
  }
  name.resize(1 + digits);
  name += SUFFIX;
  return name;
}

bool is_temp_name(std::string_view name) {
  // Exactly what temp_name_for makes (4 to 16 digits): start-up removes files of this form.
  if (name.size() < 9 || name.size() > 21 || name.front() != '.' || !name.ends_with(".tmp"))
    return false;
  auto digits = name.substr(1, name.size() - 5);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace base
