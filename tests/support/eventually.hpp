// The one way tests wait for something that must happen: poll a condition until it holds or a
// generous limit has passed. The limit is an upper bound for a machine whose every core is busy,
// never a measure of speed. Header-only, so that the Windows build's tests can use it without
// the rest of the test support.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// How long a test waits, unless it says otherwise, for something that takes milliseconds on an
// idle machine.
inline constexpr std::chrono::milliseconds PATIENCE = std::chrono::seconds(30);

// True as soon as `done()` holds; false when it still fails after `limit`. `done` is asked once
// more after the limit, so a condition that became true while the waiter slept still counts.
template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = PATIENCE) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + limit;
  // Short polls first, for conditions that hold almost at once; then no busier than needed.
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace test_support
