// Running blocking work off the event loop: the work goes to a worker pool, and the awaiting
// coroutine resumes on its own executor with the result (or the work's exception).
// Used by the folder pass (image preparation) and the chat (loading records).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

// Not a coroutine itself: the work travels inside co_spawn's own frame, which keeps it alive
// until it has run. Callers pass a named lambda and co_await a named result: GCC 12 destroys a
// lambda that is a temporary of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(const boost::asio::any_io_executor& workers,
                                                       F work) {
  using T = std::invoke_result_t<F>;
  return boost::asio::co_spawn(
      workers,
      [work = std::move(work)]() mutable -> boost::asio::awaitable<T> { co_return work(); },
      // Blocking work cannot be cancelled; passing the awaiting coroutine's cancellation on
      // makes Boost 1.81's co_spawn throw on the pool thread and end the process. The awaiting
      // coroutine still ends at its next waiting point.
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

}  // namespace base
