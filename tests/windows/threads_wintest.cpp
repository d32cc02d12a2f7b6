// Thread names on Windows: set and read back, cut where Linux cuts them, never inside a
// character, also where the system keeps no description (Wine).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/threads.hpp"

namespace {

TEST(WindowsThreadName, SetAndCutAsOnEverySystem) {
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const auto& [name, shown] : std::initializer_list<Case>{
           {"orlenza-api", "orlenza-api"},
           {"orlenza-heartbeat", "orlenza-heartbe"},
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
