// The desktop's user-interface thread: opening the display and handing work to the thread that
// owns the window and the tray icon. Used by the window, the tray icon and the launcher.
#pragma once

#include <functional>

namespace platform {

// Connects to the display (X11 or Wayland on Linux). False when there is none or the toolkit
// cannot start; nothing else of this header and no window or tray icon may be used then. Call
// once, on the main thread, before any other thread touches the toolkit: the thread that calls
// it becomes the user-interface thread.
bool open_display();

// Runs `fn` on the user-interface thread: at once when called there, otherwise queued to the
// toolkit's loop, which runs it soon in call order. The one way other threads reach the window
// and the tray icon; safe from any thread after open_display() succeeded.
void on_ui_thread(std::function<void()> fn);

}  // namespace platform
