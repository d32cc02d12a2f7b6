/*
 * Exercises two guards that stop the program: one against blocking calls inside a never-blocking
 * scope, the other against using one thread's state from a second thread. The cases meant to die
 * run in a child process, where the message is matched, and both tests are skipped when
 * THREAD_CHECKS is false.
 */
#include "base/thread_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// A call that may block is refused on a thread that must not block, and only there.
TEST(ThreadChecksDeathTest, BlockingCallsOnANeverBlockingThreadStopTheProgram) {
  if (!base::THREAD_CHECKS) GTEST_SKIP() << "compiled away in this build";
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // because some of the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    bool dies;
  };
  const Case cases[] = {
      {"plain thread", [] { base::assert_may_block("read"); }, false},
      {"never-blocking scope",
       [] {
         base::NeverBlocksScope loop("the event loop");
         base::assert_may_block("read");
       },
       true},
      {"scope ended",
       [] {
         { base::NeverBlocksScope loop("the event loop"); }
         base::assert_may_block("read");
       },
       false},
      {"allowed on purpose",
       [] {
         base::NeverBlocksScope loop("the UI thread");
         base::AllowBlockingScope allowed;
         base::assert_may_block("read");
       },
       false},
      {"another thread",
       [] {
         base::NeverBlocksScope loop("the UI thread");
         // The join happens while the scope is still open, so the call passes because the mark
         // belongs to one thread, not because it has ended.
         std::thread([] { base::assert_may_block("read"); }).join();
       },
       false},
  };
  for (const auto& c : cases) {
    // Cases that must survive run in the test process itself.
    if (c.dies)
      EXPECT_DEATH(c.run(), "read may block, and it was called on the event loop") << c.name;
    else
      c.run();
  }
}

TEST(ThreadChecksDeathTest, StateOfOneThreadRefusesAnother) {
  if (!base::THREAD_CHECKS) GTEST_SKIP() << "compiled away in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::ThreadChecker checker;
  // Repeated use on one thread must pass, which leaves the change of thread as the cause of death
  // below.
  checker.check("the lock");
  checker.check("the lock");
  EXPECT_DEATH(std::thread([&] { checker.check("the lock"); }).join(),
               "the lock belongs to one thread");
}

}  // namespace
