/*
 * Checks that run_on_within() passes on a pool job's result or exception or gives up after a time
 * limit, and that parallel_for() visits each index once, reports a failure and keeps to a task
 * limit. The work runs on thread pools while the test thread waits in run_blocking().
 */
#include "base/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pool job that waits until the test lets it go.
struct Held {
  std::promise<void> release;
  // Initialised from `release`, so it must stay declared after it.
  std::shared_future<void> released = release.get_future().share();
};

TEST(RunOnWithin, ResultFailureOrAnExpiredWaitWhileTheWorkRunsOn) {
  asio::thread_pool pool(2);
  auto quick = [] { return 42; };
  EXPECT_EQ(
      net::run_blocking(base::run_on_within(pool.get_executor(), quick, test_support::PATIENCE)),
      42);

  auto failing = []() -> int { throw std::runtime_error("nejde"); };
  EXPECT_THROW(
      net::run_blocking(base::run_on_within(pool.get_executor(), failing, test_support::PATIENCE)),
      std::runtime_error);

  // The private loop of run_blocking ends with the expired wait: it does not wait for the work.
  Held held;
  std::promise<void> ended;
  auto hung = [&held, &ended] {
    held.released.wait();
    ended.set_value();
    return 1;
  };
  EXPECT_THROW(net::run_blocking(base::run_on_within(pool.get_executor(), hung, 50ms)),
               base::WaitExpired);
  // The job must be released before `ended` is awaited, or both sides would wait forever. It holds
  // references to locals, so the test may not return before it finishes.
  held.release.set_value();
  ended.get_future().wait();  // the work ran to its end; its result went nowhere
  pool.join();
}

TEST(ParallelFor, EveryIndexOnceAndTheFirstFailure) {
  asio::thread_pool pool(3);
  std::vector<std::atomic<int>> seen(1000);
  auto count = [&seen](std::size_t i) { ++seen[i]; };
  net::run_blocking(base::parallel_for(pool.get_executor(), seen.size(), count));
  for (const auto& n : seen) EXPECT_EQ(n.load(), 1);

  auto failing = [](std::size_t i) {
    if (i == 7) throw std::out_of_range("sedm");
  };
  EXPECT_THROW(net::run_blocking(base::parallel_for(pool.get_executor(), 20, failing)),
               std::out_of_range);
  net::run_blocking(base::parallel_for(pool.get_executor(), 0, count));
}

TEST(ParallelFor, NeverMoreTasksAtOnceThanAllowed) {
  asio::thread_pool pool(6);
  std::atomic<int> running{0}, most{0};
  std::vector<std::atomic<int>> seen(200);
  auto work = [&](std::size_t i) {
    int now = ++running;
    // Raises `most` to `now`. A failed exchange reloads m: with now = 2, if another task has just
    // stored 2, the loop stops.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    // The pause makes tasks overlap, so that an excess would show; with six threads, the limit of
    // 2 is what holds them back.
    std::this_thread::sleep_for(100us);
    ++seen[i];
    --running;
  };
  net::run_blocking(base::parallel_for(pool.get_executor(), seen.size(), work, 2));
  EXPECT_LE(most.load(), 2);
  for (const auto& n : seen) EXPECT_EQ(n.load(), 1);
}

}  // namespace
