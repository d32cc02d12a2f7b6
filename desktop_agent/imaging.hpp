// Turns a document file into the one image the vision model reads: photos upright and at most
// MAX_SIDE pixels on the longer side, HEIC as JPEG, a PDF as its first page. Used by the folder
// pass, the inbox download (sniff_ext) and the launcher's format check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace desktop_agent {

inline constexpr int MAX_SIDE = 2000;
inline constexpr std::int64_t MAX_PIXELS = 120'000'000;
inline constexpr int MAX_PDF_PAGES = 200;
inline constexpr int JPEG_QUALITY = 88;
// The longer side of the pictures the window shows of a document.
inline constexpr int PREVIEW_SIDE = 1600;

// Lower case, with the dot.
inline constexpr std::array<std::string_view, 4> DIRECT_EXT{".jpg", ".jpeg", ".png", ".webp"};
inline constexpr std::array<std::string_view, 2> HEIC_EXT{".heic", ".heif"};
inline constexpr std::array<std::string_view, 1> PDF_EXT{".pdf"};
// The types that need an optional capability (libheif, the PDF rasteriser).
inline constexpr std::array<std::string_view, 3> CONVERT_EXT{".heic", ".heif", ".pdf"};

struct Prepared {
  std::string data;          // raw bytes of the image sent to the model
  std::optional<int> pages;  // page count, PDFs only
  bool converted = false;    // true when `data` is a newly encoded JPEG, not the file's own bytes
  // The file's own bytes as read: their SHA-256 (lower-case hex) and count, by which the folder
  // pass knows a copy of a document it has read before.
  std::string sha256 = {};
  std::uint64_t size = 0;
};

// A document that cannot be prepared; what() is the Czech sentence for the user.
ZK_DEFINE_ERROR(ImagingError, base::Error);

// The extension of a file name as can_read takes it: from the last "." on, lower-cased ("a."
// gives "."); "" when there is none (a name without a dot, or whose only dot starts it, such
// as ".profile"). The folder listing and the preparation use this one rule.
std::string extension_of(std::string_view file_name);

// Whether files with this extension (with its dot, any case) can be prepared. HEIC and PDF
// depend on capabilities that are checked at every call.
bool can_read(std::string_view ext);

// The type of a file from its first bytes: ".jpg", ".png", ".webp", ".pdf", ".heic" or nothing.
std::optional<std::string_view> sniff_ext(std::string_view data);

// Reads and prepares one document. Blocking and possibly slow (seconds): call it on a worker
// thread. Safe to call from several threads at once. Throws ImagingError, also for a file of
// more than `max_bytes` bytes, which is refused before it is read.
Prepared prepare_for_model(const std::filesystem::path& path,
                           std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace desktop_agent

namespace desktop_agent {

// A picture of one page of a document for the window.
struct Preview {
  std::string jpeg;    // upright, at most PREVIEW_SIDE pixels on the longer side
  int page_count = 1;  // the document's pages (1 for photos)
};

// Page `page` (from 1; photos have only page 1) of a readable document as a JPEG, decoded,
// turned and reduced as prepare_for_model does. Blocking like it. Throws ImagingError, also for
// a page the document does not have.
Preview prepare_preview(const std::filesystem::path& path, int page = 1,
                        std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace desktop_agent
