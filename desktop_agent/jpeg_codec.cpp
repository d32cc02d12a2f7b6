/*
 * Compresses raw 8-bit rows into a JPEG held in memory and supplies the libjpeg error handlers
 * that the readers share. write_jpeg holds the output buffer while compress drives the library; an
 * error inside any library call goes through jpeg_fail, whose longjmp lands back in compress,
 * where the compressor is destroyed and false returned. The handlers and the jump target must
 * therefore be in place before the first call that can fail.
 */
#include "desktop_agent/jpeg_codec.hpp"

#include <cstdlib>
#include <memory>

#include "desktop_agent/imaging.hpp"

namespace desktop_agent::imaging_detail {
namespace {

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  // The cast holds only because `manager` is the first member of JpegErrors, so `info->err` is
  // also the address of the whole struct.
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_message(j_common_ptr info, int level) {
  // Warnings arrive with a negative level, trace messages with zero or more.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}

// `*out` is malloc'ed by libjpeg; the caller frees it, also on failure.
bool compress(const std::uint8_t* pixels, int width, int height, int channels, std::size_t stride,
              unsigned char** out, unsigned long* size) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = &errors.manager;
  quiet_jpeg_errors(errors);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = channels;
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space and overwrite quality and sampling, so the colour space
  // is set before this call and the overrides after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, JPEG_QUALITY, TRUE);
  info.optimize_coding = FALSE;
  if (channels == 3) {
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  // Sixteen rows per call: one call per MCU row at 4:2:0.
  JSAMPROW rows[16];
  while (info.next_scanline < info.image_height) {
    // The last call may be short: 40 rows go out as 16, 16 and 8.
    const JDIMENSION left = info.image_height - info.next_scanline;
    const JDIMENSION count = left < 16 ? left : 16;
    for (JDIMENSION i = 0; i < count; ++i)
      rows[i] = const_cast<JSAMPROW>(pixels + (info.next_scanline + i) * stride);
    jpeg_write_scanlines(&info, rows, count);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

void quiet_jpeg_errors(JpegErrors& errors) {
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_message;
}

std::optional<std::string> write_jpeg(const std::uint8_t* pixels, int width, int height,
                                      int channels, std::size_t stride) {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  const bool ok = compress(pixels, width, height, channels, stride, &bytes, &size);
  const std::unique_ptr<unsigned char, void (*)(void*)> owned(bytes, std::free);
  if (!ok || bytes == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace desktop_agent::imaging_detail
