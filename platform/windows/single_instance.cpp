// Single instance on Windows: the named mutex "Zentadok_Studio_SingleInstance_Mutex" marks the
// running program (per session, whatever the agent home), and the auto-reset event
// "Zentadok_Studio_Show_Event" carries a later start's show signal to the thread
// "instance-listener"; a command's wake request travels the same way on a second auto-reset
// event of our own, "Zentadok_Studio_Wake_Event", and a quit request on a third,
// "Zentadok_Studio_Quit_Event", which the uninstaller and the installer set before they touch
// the program's files (packaging/windows/installer.nsi names it too).
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

constexpr const wchar_t* MUTEX_NAME = L"Zentadok_Studio_SingleInstance_Mutex";
constexpr const wchar_t* SIGNAL_EVENT_NAME = L"Zentadok_Studio_Show_Event";
constexpr const wchar_t* WAKE_EVENT_NAME = L"Zentadok_Studio_Wake_Event";
constexpr const wchar_t* QUIT_EVENT_NAME = L"Zentadok_Studio_Quit_Event";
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
    for (HANDLE event : events_)
      if (event) CloseHandle(event);
    if (mutex_) CloseHandle(mutex_);
  }

  void listen(std::function<void()> on_show, std::function<void()> on_wake,
              std::function<void()> on_quit) override {
    if (listener_.joinable()) return;
    // Auto-reset: the successful wait clears it, so each later start shows the window once.
    HANDLE show = CreateEventW(nullptr, FALSE, FALSE, SIGNAL_EVENT_NAME);
    if (!show) return;
    add(show, std::move(on_show));
    // The others only when someone hears them: an event that exists tells its sender that the
    // request arrives.
    if (on_wake) add(CreateEventW(nullptr, FALSE, FALSE, WAKE_EVENT_NAME), std::move(on_wake));
    if (on_quit) add(CreateEventW(nullptr, FALSE, FALSE, QUIT_EVENT_NAME), std::move(on_quit));
    listener_ = std::thread([this] { serve(); });
  }

  bool held() const override { return mutex_ != nullptr; }

 private:
  void add(HANDLE event, std::function<void()> handler) {
    if (!event) return;
    events_.push_back(event);
    handlers_.push_back(std::move(handler));
  }

  void serve() {
    windows::name_this_thread(L"instance-listener");
    const auto count = static_cast<DWORD>(events_.size());
    while (!stop_) {
      // Wakes at least once a second to see the stop request.
      const DWORD got = WaitForMultipleObjects(count, events_.data(), FALSE, LISTEN_WAIT_MS);
      if (got < WAIT_OBJECT_0 || got >= WAIT_OBJECT_0 + count) continue;
      try {
        handlers_[got - WAIT_OBJECT_0]();
      } catch (...) {
        // A failed request leaves the listener waiting for the next one.
      }
    }
  }

  HANDLE mutex_;
  // The show event first; each event's handler at the same place.
  std::vector<HANDLE> events_;
  std::vector<std::function<void()>> handlers_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

bool set_named_event(const wchar_t* name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE_ACCESS, FALSE, name);
  // The first instance may still be starting and have no event yet: then nothing is woken.
  if (!event) return false;
  const bool set = SetEvent(event) != FALSE;
  CloseHandle(event);
  return set;
}

void send_show() { set_named_event(SIGNAL_EVENT_NAME); }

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

bool instance_running(const std::filesystem::path&) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, MUTEX_NAME);
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

bool signal_instance(const std::filesystem::path&, InstanceMessage message) {
  switch (message) {
    case InstanceMessage::show:
      return set_named_event(SIGNAL_EVENT_NAME);
    case InstanceMessage::wake:
      return set_named_event(WAKE_EVENT_NAME);
    case InstanceMessage::quit:
      return set_named_event(QUIT_EVENT_NAME);
  }
  return false;
}

}  // namespace platform
