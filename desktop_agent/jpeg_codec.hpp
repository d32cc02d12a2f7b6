// libjpeg-turbo used directly: the one writer of JPEGs from raw rows (rendered PDF pages with
// either backend, the native backend's photos) and the set-up its readers share. Used by image
// preparation and the native backend.
//
// libjpeg reports errors by longjmp. setjmp is called in the frame that stays live while the
// library works (read_jpeg's, write_jpeg's); the code that runs under it holds only plain data,
// so a jump never skips a destructor.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>

namespace desktop_agent::imaging_detail {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Failures jump to `errors.jump`; warnings are quiet, except that a file ending before its last
// scan fails (it would otherwise come back with its missing part filled in grey).
void quiet_jpeg_errors(JpegErrors& errors);

// Runs `read(info)` on a decompressor whose header has been read from `bytes`; false when
// libjpeg fails, in the header or inside `read`, else what `read` returns. `read` must hold
// nothing with a destructor: a failure inside it jumps back here, past its end.
template <typename Read>
bool read_jpeg(const std::string& bytes, Read&& read) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = &errors.manager;
  quiet_jpeg_errors(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  const bool ok = read(info);
  jpeg_destroy_decompress(&info);
  return ok;
}

// 8-bit grey (`channels` 1) or RGB (3) rows, `stride` bytes apart, as a baseline JPEG of
// quality JPEG_QUALITY: 4:2:0 for colour, one channel for grey, no metadata beyond the JFIF
// header. Nothing when libjpeg fails.
std::optional<std::string> write_jpeg(const std::uint8_t* pixels, int width, int height,
                                      int channels, std::size_t stride);

}  // namespace desktop_agent::imaging_detail
