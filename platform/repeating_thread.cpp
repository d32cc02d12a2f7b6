#include "platform/threads.hpp"

namespace platform {

RepeatingThread::RepeatingThread(std::string name, std::chrono::milliseconds interval,
                                 std::function<bool()> tick)
    : name_(std::move(name)), interval_(interval), tick_(std::move(tick)) {}

RepeatingThread::~RepeatingThread() { stop(); }

void RepeatingThread::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void RepeatingThread::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // From within a tick the thread cannot wait for itself: the loop ends once the tick
    // returns, and a later stop() (the destructor's) joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void RepeatingThread::run() {
  set_thread_name(name_);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const bool more = tick_();
    lock.lock();
    if (!more) break;
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace platform
