/*
 * Spawns the task on a local io_context, drains it, and only then rethrows the exception its
 * completion handler stored.
 */
#include "net/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace net {

void run_blocking(asio::awaitable<void> task) {
  asio::io_context context(1);
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace net
