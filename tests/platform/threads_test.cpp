// Thread names: set and read back, cut at the 15 bytes Linux keeps on every system, never inside
// a character (also under Windows, where the system may keep no description). The repeating
// thread: named, ticking until told otherwise, stopped from outside or from its own tick.
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"

namespace {

TEST(ThreadName, SetAndCutAtTheSystemLimit) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const auto& [name, shown] : std::initializer_list<Case>{
           {"orlenza-api", "orlenza-api"},
           {"orlenza-heartbeat", "orlenza-heartbe"},
           // Fifteen bytes would end inside "č": the whole character goes.
           {"účtenky-čtečkač", "účtenky-čte"},
       }) {
    std::string seen;
    std::thread([&, name = name] {
      platform::set_thread_name(name);
      seen = platform::thread_name();
    }).join();
    EXPECT_EQ(seen, shown) << name;
  }
}

TEST(RepeatingThread, TicksUntilStoppedOrToldToEnd) {
  using namespace std::chrono_literals;
  {
    // Ticks at once and again, under its own name; stop() ends it for good.
    std::atomic<int> ticks{0};
    std::string name;
    platform::RepeatingThread thread("orlenza-remind", 1ms, [&] {
      if (ticks == 0) name = platform::thread_name();
      ++ticks;
      return true;
    });
    thread.start();
    ASSERT_TRUE(test_support::eventually([&] { return ticks >= 3; }));
    thread.stop();
    const int after = ticks;
    thread.start();
    thread.stop();
    EXPECT_EQ(ticks, after) << "started again after stop()";
    EXPECT_EQ(name, "orlenza-remind");
  }
  {
    // A tick that answers false is the last; a long interval never delays the first tick.
    std::atomic<int> ticks{0};
    platform::RepeatingThread thread("tray-watcher", 1h, [&] { return ++ticks < 1; });
    thread.start();
    ASSERT_TRUE(test_support::eventually([&] { return ticks == 1; }));
    thread.stop();
    EXPECT_EQ(ticks, 1);
  }
  {
    // stop() from within the tick ends the loop instead of waiting for itself; the object's
    // end joins the thread.
    std::atomic<int> ticks{0};
    std::atomic<bool> asked{false};
    std::unique_ptr<platform::RepeatingThread> thread;
    thread = std::make_unique<platform::RepeatingThread>("tray-watcher", 1ms, [&] {
      ++ticks;
      thread->stop();
      asked = true;
      return true;
    });
    thread->start();
    ASSERT_TRUE(test_support::eventually([&] { return asked.load(); }));
    thread.reset();
    EXPECT_EQ(ticks, 1);
  }
}

}  // namespace
