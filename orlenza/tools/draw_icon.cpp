// Build tool: the application icon for the desktop entry, drawn by the tray's own drawing in
// its normal (green) state, written as a PNG to the path given.
#include <iostream>

#include "orlenza/tray.hpp"
#include "platform/tray.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: draw_icon OUT.png" << std::endl;
    return 2;
  }
  if (!platform::save_png(orlenza::create_tray_icon_image("green"), argv[1])) {
    std::cerr << "draw_icon: cannot write " << argv[1] << std::endl;
    return 1;
  }
  return 0;
}
