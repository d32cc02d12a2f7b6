// The tray picture as a Win32 icon: straight RGBA pixels to a 32-bit icon with its alpha
// channel. Used by the notification-area icon (tray.cpp) and its tests.
#pragma once

#include <windows.h>

#include "platform/tray.hpp"

namespace platform::windows {

// An icon of the image's size, or nullptr for an empty or inconsistent image. The caller owns
// it (DestroyIcon).
HICON make_icon(const TrayImage& image);

}  // namespace platform::windows
