// Names of the program's threads as the system shows them (in ps, top, a debugger):
// "orlenza-api", "orlenza-heartbeat", "tray-watcher", "log-writer". Each thread names itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// Names the calling thread; a name longer than 15 bytes is cut there (Linux's limit), at a
// character boundary. Failure is ignored: a name is only a help for people.
void set_thread_name(std::string_view name);
// The calling thread's name as the system holds it.
std::string thread_name();

// A thread of its own, named `name`, that calls `tick` at once and then every `interval` until
// stop() or until `tick` returns false: the tray's status watcher and the deadline reminders.
// stop() wakes and joins it; harmless when repeated. From within `tick` it only ends the loop
// after that tick, and the destructor (which must run on another thread) joins it. Exceptions
// from `tick` are the caller's to catch.
class RepeatingThread {
 public:
  RepeatingThread(std::string name, std::chrono::milliseconds interval, std::function<bool()> tick);
  ~RepeatingThread();
  RepeatingThread(const RepeatingThread&) = delete;
  RepeatingThread& operator=(const RepeatingThread&) = delete;

  // Starts the thread once; nothing after stop().
  void start();
  void stop();

 private:
  void run();

  std::string name_;
  std::chrono::milliseconds interval_;
  std::function<bool()> tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform
