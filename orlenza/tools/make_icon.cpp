// Build tool: the icon of orlenza.exe and its installer, drawn by the tray's own drawing in its
// normal (green) state at each size of a Windows program icon, written as an .ico file to the
// path given. Runs on the build machine, also in a cross build (it needs only
// orlenza/tray_icon.cpp and the standard library).
#include <fstream>
#include <iostream>
#include <vector>

#include "orlenza/tray_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icon OUT.ico" << std::endl;
    return 2;
  }
  std::vector<platform::TrayImage> images;
  for (int size : orlenza::PROGRAM_ICON_SIZES)
    images.push_back(orlenza::create_tray_icon_image("green", size));
  const std::string ico = orlenza::icon_file(images);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
  out.close();
  if (!out) {
    std::cerr << "make_icon: cannot write " << argv[1] << std::endl;
    return 1;
  }
  return 0;
}
