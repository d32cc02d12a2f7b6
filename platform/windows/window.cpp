// The window on Windows: an app window of Microsoft Edge on the local web interface
// (platform/windows/edge.hpp says why), or the default browser where Edge is missing. Edge runs
// in a job object of ours on a profile folder of ours, so that hiding the window can end Edge
// and every process it started (the tray then costs next to nothing) without touching an Edge
// the user runs; show() starts it again on the address of `return_url`. Edge owns its window:
// when the user closes it, Edge ends, and the closing handler is asked afterwards (the close
// itself cannot be refused). All work on Edge runs in order on a thread of the window's own, as
// starting and ending processes waits for them a moment.
#include <windows.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "platform/ui_thread.hpp"
#include "platform/window.hpp"
#include "platform/windows/edge.hpp"
#include "platform/windows/job.hpp"
#include "platform/windows/ui_loop.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long Edge may take to end on its own once its window was asked to close, before what is
// left of it is ended; and how long that may take.
constexpr std::chrono::milliseconds GRACEFUL_END = 3s;
constexpr std::chrono::milliseconds FORCED_END = 5s;

struct Search {
  std::vector<std::uint32_t> processes;
  std::vector<HWND> found;
};

BOOL CALLBACK collect_window(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (IsWindowVisible(window) && std::find(search->processes.begin(), search->processes.end(),
                                           process) != search->processes.end())
    search->found.push_back(window);
  return TRUE;
}

// `end`: the object goes; destroy() also ends the window loop.
enum class Task { show, restore, hide, destroy, end };

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(WindowOptions options)
      : options_(std::move(options)), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  ~Core() {
    if (main_) CloseHandle(main_);
    if (wake_) CloseHandle(wake_);
  }

  void start() {
    worker_ = std::thread([self = shared_from_this()] { self->work(); });
  }

  // Ends the thread after the tasks already queued, and Edge with it.
  void stop() {
    post(Task::end);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    SetEvent(wake_);
    if (worker_.joinable()) worker_.join();
  }

  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(task);
    }
    SetEvent(wake_);
  }

  void set_closing_handler(std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    closing_ = std::move(handler);
  }

 private:
  void work() {
    windows::name_this_thread(L"edge-window");
    open(options_.url);
    for (;;) {
      HANDLE waits[2] = {wake_, main_};
      const DWORD n = main_ ? 2 : 1;
      const DWORD woke = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) closed_by_user();
      // A handle that cannot be waited on is not watched again.
      if (woke == WAIT_FAILED) forget_main();
      std::deque<Task> tasks;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        stopping = stopping_;
      }
      for (Task task : tasks) {
        if (destroyed_) break;
        run(task);
      }
      if (destroyed_ || stopping) return;
    }
  }

  void run(Task task) {
    switch (task) {
      case Task::show:
        if (!job_.process_ids().empty()) {
          bring_to_front();
        } else {
          open(options_.return_url ? options_.return_url(std::string()) : options_.url);
        }
        break;
      case Task::restore:
        for (HWND window : edge_windows())
          if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        break;
      case Task::hide:
        release();
        break;
      case Task::destroy:
      case Task::end:
        destroyed_ = true;
        release();
        if (task == Task::destroy) windows::stop_ui_loop();
        break;
    }
  }

  // Edge's own processes start here, in our job; without Edge the default browser shows the page
  // (its processes are the user's, and stay).
  void open(const std::string& url) {
    if (auto edge = windows::registered_edge()) {
      auto args = windows::edge_app_arguments(url, options_.width, options_.height,
                                              windows::edge_profile_folder());
      if (HANDLE process = job_.start(edge->wstring(), args)) {
        if (main_) CloseHandle(main_);
        main_ = process;
        // Its window may take the foreground: the user asked for it.
        AllowSetForegroundWindow(GetProcessId(process));
        return;
      }
    }
    (void)open_with_default_app(url);
  }

  std::vector<HWND> edge_windows() const {
    Search search{job_.process_ids(), {}};
    if (!search.processes.empty()) EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  void bring_to_front() {
    for (HWND window : edge_windows()) {
      ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window);
    }
  }

  // Edge's window goes at once; Edge is asked to close it, so that it ends cleanly (nothing to
  // restore at its next start). Once its first process has ended (or after a moment), whatever
  // it left running is ended: its helpers serve nobody then.
  void release() {
    const auto shown = edge_windows();
    for (HWND window : shown) {
      ShowWindow(window, SW_HIDE);
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
    // Without a window (Edge still starting) there is nothing to close cleanly.
    if (!shown.empty()) {
      if (main_)
        WaitForSingleObject(main_, static_cast<DWORD>(GRACEFUL_END.count()));
      else
        job_.wait_empty(GRACEFUL_END);
    }
    job_.end_all(FORCED_END);
    forget_main();
  }

  // Edge ended with its window: what it left behind goes, and the program's handler hears of
  // the close (the launcher hides the window and may tell the user it runs on).
  void closed_by_user() {
    forget_main();
    // Edge may have handed its window to another of its processes; then it is still open.
    if (!edge_windows().empty()) return;
    job_.end_all(FORCED_END);
    std::function<bool()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = closing_;
    }
    if (!handler) return;
    on_ui_thread([self = shared_from_this(), handler] {
      bool allow = true;
      try {
        allow = handler();
      } catch (...) {
        allow = false;
      }
      if (allow) self->post(Task::destroy);
    });
  }

  void forget_main() {
    if (main_) CloseHandle(main_);
    main_ = nullptr;
  }

  const WindowOptions options_;
  HANDLE wake_;
  std::thread worker_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::function<bool()> closing_;
  // The worker's own.
  windows::ProcessJob job_;
  HANDLE main_ = nullptr;
  bool destroyed_ = false;
};

class EdgeWindow final : public Window {
 public:
  explicit EdgeWindow(WindowOptions options) : core_(std::make_shared<Core>(std::move(options))) {
    core_->start();
  }
  ~EdgeWindow() override { core_->stop(); }

  void set_closing_handler(std::function<bool()> handler) override {
    core_->set_closing_handler(std::move(handler));
  }
  // Only un-minimises a window that is there; show() opens a new one when it is gone, so that
  // restore() followed by show() (the tray, a second start) never opens two.
  void restore() override { core_->post(Task::restore); }
  void show() override { core_->post(Task::show); }
  void hide() override { core_->post(Task::hide); }
  void destroy() override { core_->post(Task::destroy); }
  void run() override { windows::run_ui_loop(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Window> make_window(const WindowOptions& options) {
  return std::make_unique<EdgeWindow>(options);
}

}  // namespace platform
