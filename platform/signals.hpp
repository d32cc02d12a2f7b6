// Requests from outside to end the program: SIGINT (Ctrl+C) and SIGTERM (logout, a service
// manager) on Linux. The launcher turns them into the same quit as the tray's quit item.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// While the object lives, each such request calls `on_quit` on the thread "signal-wait" (never
// inside a signal handler, so it may do anything). The previous handling returns when the
// object goes. Child processes start with the default handling. One object at a time.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> on_quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
