#include "net/run_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends once on a timer, so the private loop really has to run.
asio::awaitable<void> tick() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<int>> answer(int value) {
  co_await tick();
  co_return std::make_unique<int>(value);
}

struct Custom : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<int> failing() {
  co_await tick();
  throw Custom("from the coroutine");
}

TEST(RunBlocking, ReturnsTheResultOrRethrowsTheException) {
  EXPECT_EQ(*net::run_blocking(answer(42)), 42);  // a move-only result

  bool ran = false;
  net::run_blocking([](bool& flag) -> asio::awaitable<void> {
    co_await tick();
    flag = true;
  }(ran));
  EXPECT_TRUE(ran);

  EXPECT_THROW(net::run_blocking(failing()), Custom);
  // The loop is private to each call: a failure leaves nothing behind for the next one.
  EXPECT_EQ(*net::run_blocking(answer(7)), 7);
}

}  // namespace
