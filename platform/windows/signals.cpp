// Requests to end the program on Windows: Ctrl+C and Ctrl+Break in a console, closing the
// console, logging off and shutting down. The system calls the handler on a thread of its own;
// it only sets an event, and the thread "signal-wait" runs the quit.
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/signals.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

std::atomic<HANDLE> g_quit_event{nullptr};

BOOL WINAPI on_console_event(DWORD) {
  HANDLE event = g_quit_event.load();
  if (!event) return FALSE;
  SetEvent(event);
  return TRUE;
}

}  // namespace

struct QuitSignals::Impl {
  HANDLE quit = nullptr;
  HANDLE end = nullptr;
  std::thread thread;
};

QuitSignals::QuitSignals(std::function<void()> on_quit) : impl_(std::make_unique<Impl>()) {
  // Auto-reset: requests that come while a quit runs fold into one more.
  impl_->quit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  impl_->end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->quit || !impl_->end) {
    if (impl_->quit) CloseHandle(impl_->quit);
    if (impl_->end) CloseHandle(impl_->end);
    throw std::runtime_error("CreateEventW: " + windows::system_message(GetLastError()));
  }
  impl_->thread = std::thread([quit = impl_->quit, end = impl_->end, on_quit = std::move(on_quit)] {
    windows::name_this_thread(L"signal-wait");
    HANDLE events[2] = {end, quit};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      try {
        on_quit();
      } catch (...) {
        // A failing quit leaves the program to its other ways out.
      }
    }
  });
  g_quit_event = impl_->quit;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

QuitSignals::~QuitSignals() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  g_quit_event = nullptr;
  SetEvent(impl_->end);
  impl_->thread.join();
  CloseHandle(impl_->quit);
  CloseHandle(impl_->end);
}

}  // namespace platform
