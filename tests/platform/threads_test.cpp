// Thread names: set and read back, cut at the 15 bytes Linux keeps on every system, never inside
// a character (also under Windows, where the system may keep no description).
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

}  // namespace
