// The user-interface thread on Windows: the thread that called open_display(), whose message
// queue receives the work of other threads as a thread message, run in call order.
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/ui_thread.hpp"
#include "platform/windows/ui_loop.hpp"

namespace platform {
namespace {

constexpr UINT WM_UI_TASKS = WM_APP + 0x51;

std::atomic<DWORD> ui_thread_id{0};
std::mutex tasks_mutex;
std::deque<std::function<void()>> tasks;
std::atomic<bool> stopped{false};

void run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mutex);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

}  // namespace

bool open_display() {
  // A service or a locked-down session has no visible window station: no window there.
  USEROBJECTFLAGS flags{};
  HWINSTA station = GetProcessWindowStation();
  if (station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
      !(flags.dwFlags & WSF_VISIBLE))
    return false;
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the message queue
  ui_thread_id = GetCurrentThreadId();
  return true;
}

void on_ui_thread(std::function<void()> fn) {
  if (GetCurrentThreadId() == ui_thread_id.load()) {
    fn();
    return;
  }
  {
    std::lock_guard lock(tasks_mutex);
    tasks.push_back(std::move(fn));
  }
  PostThreadMessageW(ui_thread_id.load(), WM_UI_TASKS, 0, 0);
}

namespace windows {

void run_ui_loop() {
  MSG msg;
  while (!stopped.load() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_UI_TASKS) {
      run_tasks();
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  run_tasks();
}

void stop_ui_loop() {
  stopped = true;
  PostThreadMessageW(ui_thread_id.load(), WM_UI_TASKS, 0, 0);
}

}  // namespace windows
}  // namespace platform
