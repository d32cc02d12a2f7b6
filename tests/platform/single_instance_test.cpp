#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

TEST(SingleInstance, SecondClaimSignalsTheFirstEachTime) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / "agent";  // created by the claim
  auto first = claim_single_instance(home, true);
  ASSERT_EQ(first.claim, InstanceClaim::first);
  std::atomic<int> shown{0}, woken{0};
  first.lock->listen([&] { ++shown; }, [&] { ++woken; });

  struct stat st {};
  ASSERT_EQ(::stat((home / "orlenza.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 1; i <= 2; ++i) {
    auto again = claim_single_instance(home, true);
    EXPECT_EQ(again.claim, InstanceClaim::other_running);
    EXPECT_EQ(again.lock, nullptr);
    EXPECT_TRUE(eventually([&] { return shown == i; })) << i;
  }
  // A start that only asks (the headless one) wakes nothing: the listener takes requests in
  // turn, so a wake sent after it arrives with nothing before it.
  EXPECT_EQ(claim_single_instance(home, false).claim, InstanceClaim::other_running);
  EXPECT_TRUE(signal_instance(home, InstanceMessage::wake));
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  EXPECT_EQ(shown, 2);

  first.lock.reset();
  EXPECT_FALSE(fs::exists(home / "orlenza.sock"));
  EXPECT_EQ(claim_single_instance(home, true).claim, InstanceClaim::first);
}

TEST(SingleInstance, WakeRequestsReachTheirOwnHandlerAndOnlyARunningInstance) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / "agent";
  EXPECT_FALSE(instance_running(home));
  EXPECT_FALSE(signal_instance(home, InstanceMessage::wake));
  EXPECT_FALSE(fs::exists(home));  // asking creates nothing

  auto first = claim_single_instance(home, false);
  ASSERT_TRUE(first.lock->held());
  std::atomic<int> shown{0}, woken{0};
  first.lock->listen([&] { ++shown; }, [&] { ++woken; });
  EXPECT_TRUE(instance_running(home));
  EXPECT_TRUE(signal_instance(home, InstanceMessage::wake));
  EXPECT_TRUE(eventually([&] { return woken == 1; }));
  EXPECT_TRUE(signal_instance(home, InstanceMessage::show));
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
  EXPECT_EQ(woken, 1);
  // Asking whether it runs does not stand in the way of the instance or of a next start.
  EXPECT_EQ(claim_single_instance(home, false).claim, InstanceClaim::other_running);

  first.lock.reset();
  EXPECT_FALSE(instance_running(home));
  EXPECT_FALSE(signal_instance(home, InstanceMessage::wake));
  EXPECT_EQ(claim_single_instance(home, false).claim, InstanceClaim::first);
}

TEST(SingleInstance, LockAndSocketOfAKilledInstanceDoNotBlock) {
  test_support::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto claim = claim_single_instance(dir.path(), false);
    claim.lock->listen([] {});
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(claim_single_instance(dir.path(), false).claim, InstanceClaim::other_running);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(fs::exists(dir.path() / "orlenza.sock"));

  auto next = claim_single_instance(dir.path(), true);
  ASSERT_EQ(next.claim, InstanceClaim::first);
  std::atomic<int> shown{0};
  next.lock->listen([&] { ++shown; });
  EXPECT_EQ(claim_single_instance(dir.path(), true).claim, InstanceClaim::other_running);
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
}

TEST(SingleInstance, TwoAgentHomesAreIndependent) {
  test_support::TempDir dir;
  auto a = claim_single_instance(dir.path() / "a", false);
  auto b = claim_single_instance(dir.path() / "b", false);
  EXPECT_EQ(a.claim, InstanceClaim::first);
  EXPECT_EQ(b.claim, InstanceClaim::first);
}

}  // namespace
}  // namespace platform
