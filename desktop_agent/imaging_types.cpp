// The parts of imaging.hpp that look only at names and bytes, apart from the imaging library, so
// that builds without one (the Windows build) keep the inbox download's type checks.
#include <string>

#include "base/text.hpp"
#include "desktop_agent/imaging.hpp"

namespace desktop_agent {

std::string extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return base::text::lower(file_name.substr(dot));
}

std::optional<std::string_view> sniff_ext(std::string_view data) {
  auto at = [&](std::size_t offset, std::string_view bytes) {
    return data.size() >= offset + bytes.size() && data.substr(offset, bytes.size()) == bytes;
  };
  using namespace std::string_view_literals;
  if (at(0, "\xFF\xD8\xFF"sv)) return ".jpg";
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return ".png";
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return ".webp";
  if (at(0, "%PDF"sv)) return ".pdf";
  if (at(4, "ftyp"sv)) {
    for (std::string_view brand :
         {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv, "heim"sv, "heis"sv})
      if (at(8, brand)) return ".heic";
  }
  return std::nullopt;
}

}  // namespace desktop_agent
