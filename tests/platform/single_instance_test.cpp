// One running program: a later start sees the running one and wakes its listener, once per
// start, a quiet start wakes nobody, a command's wake request reaches its own handler, and the
// name is free again when the lock goes. On Linux a lock and a socket in the agent home, on
// Windows a named mutex and events per session. One body for Linux and Windows; what differs
// is in SYSTEM.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

struct System {
  // Whether each agent home has an instance of its own (else one per session).
  bool per_agent_home;
  // The socket the listener makes in the agent home, and that goes with the lock; none.
  const char* socket;
  // Whether a show signal was left behind for nobody.
  bool (*show_signal_left)();
};

#ifdef _WIN32
bool show_event_left_signalled() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Zentadok_Studio_Show_Event");
  if (!event) return false;
  const bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return signalled;
}
const System SYSTEM{false, nullptr, show_event_left_signalled};
#else
// A signal is a message on a connection, read or dropped with it.
const System SYSTEM{true, "orlenza.sock", [] { return false; }};
#endif

TEST(SingleInstance, SecondClaimSignalsTheFirstEachTime) {
  test_support::TempDir dir;
  const fs::path home = dir.path() / "agent";  // created by the claim where it is used
  auto first = claim_single_instance(home, true);
  ASSERT_EQ(first.claim, InstanceClaim::first);
  ASSERT_TRUE(first.lock);
  std::atomic<int> shown{0}, woken{0};
  first.lock->listen([&] { ++shown; }, [&] { ++woken; });

#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat((home / SYSTEM.socket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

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
  EXPECT_FALSE(SYSTEM.show_signal_left());

  first.lock.reset();
  if (SYSTEM.socket) {
    EXPECT_FALSE(fs::exists(home / SYSTEM.socket));
  }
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

// Before listen() nobody hears: a later start finds the instance and wakes nothing.
TEST(SingleInstance, NameIsFreeAgainWhenTheLockGoes) {
  test_support::TempDir dir;
  {
    auto first = claim_single_instance(dir.path(), true);
    ASSERT_EQ(first.claim, InstanceClaim::first);
    EXPECT_EQ(claim_single_instance(dir.path(), true).claim, InstanceClaim::other_running);
    EXPECT_FALSE(SYSTEM.show_signal_left());
  }
  EXPECT_EQ(claim_single_instance(dir.path(), true).claim, InstanceClaim::first);
}

TEST(SingleInstance, TwoAgentHomesAreIndependentWhereEachHasItsOwn) {
  test_support::TempDir dir;
  auto a = claim_single_instance(dir.path() / "a", false);
  auto b = claim_single_instance(dir.path() / "b", false);
  EXPECT_EQ(a.claim, InstanceClaim::first);
  EXPECT_EQ(b.claim, SYSTEM.per_agent_home ? InstanceClaim::first : InstanceClaim::other_running);
}

#ifndef _WIN32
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
  ASSERT_TRUE(fs::exists(dir.path() / SYSTEM.socket));

  auto next = claim_single_instance(dir.path(), true);
  ASSERT_EQ(next.claim, InstanceClaim::first);
  std::atomic<int> shown{0};
  next.lock->listen([&] { ++shown; });
  EXPECT_EQ(claim_single_instance(dir.path(), true).claim, InstanceClaim::other_running);
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
}
#endif

}  // namespace
}  // namespace platform
