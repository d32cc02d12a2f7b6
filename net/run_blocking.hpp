// Runs one coroutine to its end on a private event loop of the calling thread. For synchronous
// callers of the asynchronous clients: the heartbeat thread and tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

namespace net {

namespace asio = boost::asio;

// Returns when `task` has finished; an exception thrown by it is rethrown here unchanged.
void run_blocking(asio::awaitable<void> task);

template <class T>
T run_blocking(asio::awaitable<T> task) {
  std::optional<T> result;
  // A coroutine taking its state as parameters (not captures), so nothing dangles.
  run_blocking([](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  }(std::move(task), result));
  return std::move(*result);
}

}  // namespace net
