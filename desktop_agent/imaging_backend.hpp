// The seam between image preparation's own rules (imaging.cpp: types, limits, messages, the HEIC
// and PDF decoders) and the library that decodes photos, resamples and writes JPEG: libvips
// (imaging_vips.cpp) or libjpeg-turbo, libpng and libwebp directly (imaging_native.cpp, for
// systems without libvips). The build chooses the one prepare_for_model uses; the tests run both.
// A rendered PDF page that needs no reduction skips the backend: jpeg_codec writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_agent/imaging.hpp"

namespace desktop_agent::imaging_detail {

// {kind} names. Every name that can appear in a message is chosen here; file-system failures
// take their names from base::file_error_kind.
inline constexpr std::string_view KIND_DECODE = "DecodeError";
inline constexpr std::string_view KIND_TOO_LARGE = "ImageTooLarge";
inline constexpr std::string_view KIND_ENCODE = "EncodeError";
inline constexpr std::string_view KIND_RENDER = "RenderError";
inline constexpr std::string_view KIND_PASSWORD = "PasswordProtected";
inline constexpr std::string_view KIND_FILE_TOO_LARGE = "FileTooLarge";
inline constexpr std::string_view KIND_UNSUPPORTED = "UnsupportedFeature";
inline constexpr std::string_view KIND_MEMORY = "MemoryError";

// A failure inside one step of preparation, carrying its {kind}.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string_view kind) : std::runtime_error(std::string(kind)) {}
  std::string_view kind() const noexcept { return what(); }
};

// The decoding limit: throws Failure(KIND_TOO_LARGE) above twice MAX_PIXELS, logs a warning
// above MAX_PIXELS.
void check_decoding_limit(std::int64_t width, std::int64_t height);

struct Dimensions {
  int width = 0;
  int height = 0;
};
// The size an image of width × height is reduced to: the longer side `max_side`, each side
// rounded to the nearest integer (halves to even) and at least 1; unchanged when it fits.
Dimensions fitted_size(int width, int height, int max_side = MAX_SIDE);
// How much a JPEG decoder reduces while decoding (1, 2, 4 or 8) for a picture of `max_side`
// pixels of a photo whose longer side is `longer`: the most that still leaves `max_side`.
int jpeg_shrink(int longer, int max_side);

struct Backend {
  std::string_view name;
  // The new JPEG of a photo (direct path), or nothing when the file's own bytes are the answer.
  // May throw anything; the caller then passes the file's own bytes on.
  std::optional<std::string> (*convert_direct)(const std::string& bytes);
  // Packed 8-bit RGB rows (width × 3 bytes each) as an upright JPEG of at most MAX_SIDE pixels
  // on the longer side. Throws Failure.
  std::string (*encode_rgb)(unsigned char* pixels, int width, int height);
  // The same at most `max_side` pixels on the longer side (the window's pictures).
  std::string (*encode_rgb_at)(unsigned char* pixels, int width, int height, int max_side);
  // A photo as an upright JPEG of at most `max_side` pixels on the longer side, always newly
  // encoded. Throws Failure.
  std::string (*picture)(const std::string& bytes, int max_side);
};

#if ZENTADOK_IMAGING_VIPS
const Backend& vips_backend();
#endif
#if ZENTADOK_IMAGING_NATIVE
const Backend& native_backend();
#endif
// The one the build chose for prepare_for_model.
const Backend& selected_backend();

// prepare_for_model with a given backend.
Prepared prepare_with(const Backend& backend, const std::filesystem::path& path,
                      std::uint64_t max_bytes);
// prepare_preview with a given backend.
Preview preview_with(const Backend& backend, const std::filesystem::path& path, int page,
                     std::uint64_t max_bytes);

}  // namespace desktop_agent::imaging_detail
