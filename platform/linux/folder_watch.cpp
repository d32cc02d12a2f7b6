/*
 * Watches folders through inotify and calls settled once the changes have paused for the quiet
 * time. A thread of its own polls the inotify descriptor and an eventfd that wakes it to stop;
 * each wanted event moves the deadline back. The mutex guards the stop flag and the folder map,
 * which other threads change. If either descriptor cannot be made, the caller gets a watch that
 * does nothing.
 */
#include "platform/folder_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t EVENTS = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

class NoWatch final : public FolderWatch {
 public:
  void watch(const std::vector<fs::path>&) override {}
};

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int inotify, int wake, std::function<void()> settled,
               std::function<bool(std::string_view)> wanted, std::chrono::milliseconds quiet)
      : inotify_(inotify),
        wake_(wake),
        settled_(std::move(settled)),
        wanted_(std::move(wanted)),
        quiet_(quiet) {
    // Started in the body, when all members that run() uses are already initialised.
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatch() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // stop_ is set before the wake-up, so the woken thread sees it. The join comes before the
    // closes, as the thread may still be polling both descriptors.
    std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(wake_);
  }

  // Replaces the whole set of watched folders. One that cannot be watched, for instance because it
  // does not exist, is left out silently.
  void watch(const std::vector<fs::path>& folders) override {
    std::lock_guard lock(mutex_);
    std::map<int, fs::path> kept;
    for (const auto& folder : folders) {
      int wd = ::inotify_add_watch(inotify_, folder.c_str(), EVENTS | IN_ONLYDIR);
      if (wd >= 0) kept[wd] = folder;
    }
    // The kernel hands out one descriptor per folder, so a folder watched before keeps its own.
    for (const auto& [wd, folder] : folders_)
      if (!kept.count(wd)) ::inotify_rm_watch(inotify_, wd);
    folders_ = std::move(kept);
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "folder-watch");
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      int timeout = -1;
      if (due_) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on 0. A passed deadline
        // gives 0, and a wait over a minute is split, since the loop works it out anew.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        bool changed = false;
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          // Records vary in length: a fixed header, then len bytes of padded name.
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->len == 0 || (e->mask & IN_ISDIR)) continue;
          if (wanted_ && !wanted_(std::string_view(e->name))) continue;
          changed = true;
        }
        // Every change postpones the call: a copy writes again and again until it is done.
        if (changed) due_ = Clock::now() + quiet_;
      }
      if (due_ && Clock::now() >= *due_) {
        // With a quiet time of 500 ms, changes at 0 and 300 ms lead to one call at about 800 ms.
        // It runs on this thread without the mutex, so settled_ may call watch but must not
        // destroy this object, whose destructor joins the thread.
        due_.reset();
        settled_();
      }
    }
  }

  int inotify_;
  int wake_;
  std::function<void()> settled_;
  std::function<bool(std::string_view)> wanted_;
  std::chrono::milliseconds quiet_;
  std::optional<Clock::time_point> due_;  // the watch thread's own
  std::mutex mutex_;
  std::map<int, fs::path> folders_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatch> make_folder_watch(std::function<void()> settled,
                                               std::function<bool(std::string_view)> wanted,
                                               std::chrono::milliseconds quiet) {
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return std::make_unique<NoWatch>();
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(inotify);
    return std::make_unique<NoWatch>();
  }
  return std::make_unique<InotifyWatch>(inotify, wake, std::move(settled), std::move(wanted),
                                        quiet);
}

}  // namespace platform
