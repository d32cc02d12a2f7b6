// The program's picture: the tray icon drawn by our own code (no drawing library), at any size,
// and the same picture as a Windows icon file. Used by the tray, the desktop entry's icon and the
// build tool that makes the icon of orlenza.exe and its installer; needs nothing but the
// standard library, so that a cross build can run it on the build machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace orlenza {

inline constexpr int TRAY_ICON_SIZE = 64;

// `size` × `size` straight RGBA pixels for a colour key ("green", "amber", "red", "gray"; any
// other key draws green). The same key and size always give the same pixels.
platform::TrayImage create_tray_icon_image(std::string_view state = "green",
                                           int size = TRAY_ICON_SIZE);

// The sizes of the program's Windows icon, in the order of its entries.
inline constexpr int PROGRAM_ICON_SIZES[] = {16, 32, 48, 256};

// A Windows icon file (.ico) holding the images given (square, 1 to 256 pixels), each as a
// 32-bit bitmap with its alpha channel and the mask made from it.
std::string icon_file(const std::vector<platform::TrayImage>& images);

}  // namespace orlenza
