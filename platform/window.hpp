// The program's main window: a native window hosting a web view that shows the local web user
// interface (GTK with WebKitGTK on Linux). The launcher creates one and runs its loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 1080;
  int height = 740;
  int min_width = 900;
  int min_height = 600;
  // "#rrggbb", shown until the page paints.
  std::string background = "#ffffff";
  bool text_select = false;
  bool dev_tools = false;
  // The address loaded when the window is shown again after hide(), given the fragment (after
  // "#", maybe empty) of the page's address at the moment it was hidden; empty where the host
  // cannot read its page's address (Edge's window on Windows). Unset: `url` again. May be
  // called on any thread.
  std::function<std::string(const std::string& fragment)> return_url;
};

// Every operation may be called from any thread; it is carried out on the user-interface
// thread (platform/ui_thread.hpp) and returns without waiting for it, except run(). Operations
// after destroy() do nothing. Links the page opens in a new window go to the user's default
// browser; no second web view is ever made.
class Window {
 public:
  virtual ~Window() = default;

  // Called on the user-interface thread when the user asks to close the window; true lets the
  // window be destroyed, false keeps it (the handler may hide it). Without a handler the close
  // goes on. Set it before run().
  virtual void set_closing_handler(std::function<bool()> handler) = 0;
  // Leaves the minimised state.
  virtual void restore() = 0;
  // Shows the window and brings it to the front. When hide() released the web view, a new one
  // loads `return_url` (or `url`); the window appears at once, `background` until the page paints.
  virtual void show() = 0;
  // Hides the window. The web view and the processes behind it are released too, so that a
  // window in the tray costs next to nothing (on Windows: Edge and what it started, never an Edge
  // of the user's); the page's fragment is kept for show() where the host can read it.
  virtual void hide() = 0;
  // Destroys the window; run() then returns.
  virtual void destroy() = 0;
  // The window loop, on the user-interface thread, until the window is destroyed.
  virtual void run() = 0;
};

// On Windows the host is still to be written (a Win32 window with a Microsoft Edge WebView2
// controller; platform/windows has none). It must: make open_display() succeed where a desktop
// is interactive and take the calling thread as the user-interface thread, with
// on_ui_thread() posting to that thread's message loop (a registered message, run in call
// order); create the window with `title`, the size and the minimum size (WM_GETMINMAXINFO),
// paint `background` until the first navigation completes (also the WebView2 default
// background colour), turn text selection off unless `text_select` (a style sheet at document
// creation) and developer tools unless `dev_tools`; send NewWindowRequested to the default browser
// through open_with_default_app (http(s) only, handled, no second view); raise the closing handler
// on WM_CLOSE and destroy only when it returns true; restore() = SW_RESTORE, show() = SW_SHOW with
// SetForegroundWindow, hide() = SW_HIDE; run() pumps messages until WM_DESTROY; and report a
// missing WebView2 runtime as a failure of open_display() rather than a blank window.
//
// Creates the window, shown, loading `options.url`. Only after open_display() succeeded, on the
// user-interface thread.
std::unique_ptr<Window> make_window(const WindowOptions& options);

}  // namespace platform
