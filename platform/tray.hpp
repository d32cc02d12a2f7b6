// The icon in the desktop's notification area with its menu (libayatana-appindicator on Linux,
// falling back to a plain status icon where no indicator host runs). orlenza/tray draws the icon
// and decides the menu; this layer only shows them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Straight (not premultiplied) RGBA pixels, row by row from the top left.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One entry of the menu; an entry without a label is a separator. The default entry is shown in
// bold and runs when the icon itself is activated (a middle click on Linux).
struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool is_default = false;
};

// Every operation may be called from any thread; it is carried out on the user-interface thread
// (platform/ui_thread.hpp) without waiting. Menu actions run on the user-interface thread.
// Operations before show() or after remove() do nothing.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual void show(const TrayImage& image, const std::string& tooltip,
                    std::vector<TrayMenuItem> menu) = 0;
  virtual void set_image(const TrayImage& image) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // A notification from the icon; failures are dropped.
  virtual void notify(const std::string& title, const std::string& message) = 0;
  // Removes the icon for good.
  virtual void remove() = 0;
};

// The picture as a PNG file; false when it cannot be written. The tray's own icon files and
// the application icon made at build time are written by this one function.
bool save_png(const TrayImage& image, const std::filesystem::path& path);

// A tray icon named `name` (the application's name shown by the desktop). Only after
// open_display() succeeded.
std::unique_ptr<TrayIcon> make_tray_icon(const std::string& name);

}  // namespace platform
