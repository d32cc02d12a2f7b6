// The EXIF orientation of a photo, read from the file's own bytes for the imaging backend that
// has no metadata library (imaging_native.cpp). Every reader stays within the bytes it is given
// and follows no offset out of its block: damaged or hostile files give "no orientation".
#pragma once

#include <optional>
#include <string_view>

namespace desktop_agent::imaging_detail {

// The EXIF block of a JPEG (its first APP1 "Exif" segment before the scan), a PNG (its eXIf
// chunk) or a WebP (its EXIF chunk); nothing when there is none.
std::optional<std::string_view> jpeg_exif_block(std::string_view jpeg);
std::optional<std::string_view> png_exif_block(std::string_view png);
std::optional<std::string_view> webp_exif_block(std::string_view webp);

// The raw value of the Orientation tag (274) in IFD0 of an EXIF block (a TIFF structure, with or
// without the "Exif\0\0" prefix), whatever the value; nothing when the tag or block is missing
// or damaged.
std::optional<int> exif_orientation_of(std::string_view exif);

}  // namespace desktop_agent::imaging_detail
