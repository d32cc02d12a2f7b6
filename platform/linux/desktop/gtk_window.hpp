// The GTK side of the main window, for the window's own tests: the web view behind a Window
// made by platform::make_window on Linux.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/window.hpp"

namespace platform {

// The web view of `window` (made by make_window); null once the window is destroyed. UI thread.
WebKitWebView* gtk_web_view(Window& window);
// The GTK window itself, null once destroyed. UI thread.
GtkWidget* gtk_toplevel(Window& window);

}  // namespace platform
