// Counts the calls of a callback given to a watcher thread and when the last came, for tests
// that wait for them. Header-only, so the Windows build's tests can use it without the rest of
// the test support.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "tests/support/eventually.hpp"

namespace test_support {

struct CallCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::chrono::steady_clock::time_point last;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      last = std::chrono::steady_clock::now();
      changed.notify_all();
    };
  }
  // Waits (at most a generous bound) for the n-th call.
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, PATIENCE, [&] { return count >= n; });
  }
};

}  // namespace test_support
