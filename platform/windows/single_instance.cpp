// Single instance on Windows: the named mutex "Zentadok_Studio_SingleInstance_Mutex" marks the
// running program (per session, whatever the agent home), and the auto-reset event
// "Zentadok_Studio_Show_Event" carries a later start's show signal to the thread
// "instance-listener".
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/single_instance.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

constexpr const wchar_t* MUTEX_NAME = L"Zentadok_Studio_SingleInstance_Mutex";
constexpr const wchar_t* SIGNAL_EVENT_NAME = L"Zentadok_Studio_Show_Event";
constexpr DWORD EVENT_MODIFY_STATE_ACCESS = 2;
constexpr DWORD LISTEN_WAIT_MS = 1000;

class MutexInstance final : public InstanceLock {
 public:
  explicit MutexInstance(HANDLE mutex) : mutex_(mutex) {}

  // The launcher keeps the lock for the whole run, so the handles go with the process as the
  // system would close them; an earlier end (a test) releases the names for the next claim.
  ~MutexInstance() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    if (event_) CloseHandle(event_);
    if (mutex_) CloseHandle(mutex_);
  }

  void listen(std::function<void()> on_show) override {
    if (listener_.joinable()) return;
    // Auto-reset: the successful wait clears it, so each later start shows the window once.
    event_ = CreateEventW(nullptr, FALSE, FALSE, SIGNAL_EVENT_NAME);
    if (!event_) return;
    listener_ = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
  }

 private:
  void serve(const std::function<void()>& on_show) {
    windows::name_this_thread(L"instance-listener");
    while (!stop_) {
      // Wakes at least once a second to see the stop request.
      if (WaitForSingleObject(event_, LISTEN_WAIT_MS) != WAIT_OBJECT_0) continue;
      try {
        on_show();
      } catch (...) {
        // A failed show leaves the listener waiting for the next start.
      }
    }
  }

  HANDLE mutex_;
  HANDLE event_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

void send_show() {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE_ACCESS, FALSE, SIGNAL_EVENT_NAME);
  // The first instance may still be starting and have no event yet: then nothing is woken.
  if (!event) return;
  SetEvent(event);
  CloseHandle(event);
}

}  // namespace

InstanceResult claim_single_instance(const std::filesystem::path&, bool signal_show) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (signal_show) send_show();
    return {InstanceClaim::other_running, nullptr};
  }
  // Any other failure of the mutex is no reason to refuse the start.
  return {InstanceClaim::first, std::make_unique<MutexInstance>(mutex)};
}

}  // namespace platform
