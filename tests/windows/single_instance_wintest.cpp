// The named mutex and the show event under Wine: a later start sees the running one (183) and
// wakes its listener, once per start, and leaves no signal behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/single_instance.hpp"
#include "tests/support/call_counter.hpp"

namespace {

using Shows = test_support::CallCounter;

bool event_left_signalled() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Zentadok_Studio_Show_Event");
  if (!event) return false;
  const bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return signalled;
}

TEST(MutexInstance, LaterStartsWakeTheListenerOnceEach) {
  auto first = platform::claim_single_instance("C:\\unused", true);
  ASSERT_EQ(first.claim, platform::InstanceClaim::first);
  ASSERT_TRUE(first.lock);
  Shows shows;
  first.lock->listen(shows.callback());

  for (int start = 1; start <= 2; ++start) {
    auto later = platform::claim_single_instance("C:\\elsewhere", true);
    EXPECT_EQ(later.claim, platform::InstanceClaim::other_running);
    EXPECT_FALSE(later.lock);
    ASSERT_TRUE(shows.wait_for(start)) << "start " << start;
  }
  EXPECT_FALSE(event_left_signalled());
  EXPECT_EQ(shows.count, 2);
}

TEST(MutexInstance, QuietLaterStartWakesNobody) {
  auto first = platform::claim_single_instance("C:\\unused", true);
  ASSERT_EQ(first.claim, platform::InstanceClaim::first);
  Shows shows;
  first.lock->listen(shows.callback());
  auto later = platform::claim_single_instance("C:\\unused", false);
  EXPECT_EQ(later.claim, platform::InstanceClaim::other_running);
  EXPECT_FALSE(event_left_signalled());
  EXPECT_EQ(shows.count, 0);
}

TEST(MutexInstance, NameIsFreeAgainWhenTheLockGoes) {
  {
    auto first = platform::claim_single_instance("C:\\unused", true);
    ASSERT_EQ(first.claim, platform::InstanceClaim::first);
    // Before listen() there is no event: the later start finds the instance and wakes nothing.
    EXPECT_EQ(platform::claim_single_instance("C:\\unused", true).claim,
              platform::InstanceClaim::other_running);
  }
  EXPECT_EQ(platform::claim_single_instance("C:\\unused", true).claim,
            platform::InstanceClaim::first);
}

}  // namespace
