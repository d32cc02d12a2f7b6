// The window on Windows: an app window of Microsoft Edge on the local web interface
// (platform/windows/edge.hpp says why), or the default browser where Edge is missing. Edge
// owns that window; we find it again by its title to bring it back or close it. The closing
// handler is never asked: closing Edge's window just closes it, and the tray or a second start
// opens it again.
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/ui_thread.hpp"
#include "platform/window.hpp"
#include "platform/windows/edge.hpp"
#include "platform/windows/ui_loop.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

struct Search {
  std::wstring title;
  HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t text[256];
  int n = GetWindowTextW(window, text, 256);
  if (n > 0 && std::wstring(text, n) == search->title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_window(const std::wstring& title) {
  Search search{title};
  EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class EdgeWindow final : public Window {
 public:
  explicit EdgeWindow(WindowOptions options)
      : options_(std::move(options)), title_(windows::widen(options_.title)) {
    open();
  }

  void set_closing_handler(std::function<bool()>) override {}

  // Only un-minimises a window that is there; show() opens a new one when it is gone, so that
  // restore() followed by show() (the tray, a second start) never opens two.
  void restore() override {
    if (destroyed_) return;
    if (HWND window = find_window(title_); window && IsIconic(window))
      ShowWindow(window, SW_RESTORE);
  }

  void show() override {
    if (destroyed_) return;
    if (HWND window = find_window(title_)) {
      ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window);
      return;
    }
    open();
  }

  void hide() override {
    if (HWND window = find_window(title_)) ShowWindow(window, SW_HIDE);
  }

  void destroy() override {
    if (destroyed_.exchange(true)) return;
    if (HWND window = find_window(title_)) PostMessageW(window, WM_CLOSE, 0, 0);
    windows::stop_ui_loop();
  }

  void run() override { windows::run_ui_loop(); }

 private:
  // Starting a program waits for it a moment: on a thread of its own, never on the loop.
  void open() {
    auto options = options_;
    std::thread([options] {
      if (auto edge = windows::registered_edge()) {
        ProcessOptions process;
        process.timeout = std::chrono::seconds(5);
        process.leave_running = true;
        process.max_output = 0;
        auto profile = windows::edge_profile_folder();
        if (run_process(
                windows::narrow(edge->wstring()),
                windows::edge_app_arguments(options.url, options.width, options.height, profile),
                process)
                .started)
          return;
      }
      (void)open_with_default_app(options.url);
    }).detach();
  }

  WindowOptions options_;
  std::wstring title_;
  std::atomic<bool> destroyed_{false};
};

}  // namespace

std::unique_ptr<Window> make_window(const WindowOptions& options) {
  return std::make_unique<EdgeWindow>(options);
}

}  // namespace platform
