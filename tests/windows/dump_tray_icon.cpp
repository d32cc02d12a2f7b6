// Writes the Linux drawing of the tray icon, for each state, to the file named by its one
// argument: per image the width and the height (32-bit little-endian) and the RGBA pixels. The
// Windows tray test reads them and checks that the Win32 icon carries the same pixels.
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "orlenza/tray.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dump_tray_icon FILE\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  for (const char* state : {"green", "amber", "red", "gray"}) {
    const auto image = orlenza::create_tray_icon_image(state);
    for (std::uint32_t v :
         {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)}) {
      const unsigned char bytes[4] = {
          static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      out.write(reinterpret_cast<const char*>(bytes), 4);
    }
    out.write(reinterpret_cast<const char*>(image.rgba.data()),
              static_cast<std::streamsize>(image.rgba.size()));
  }
  return out.good() ? 0 : 1;
}
