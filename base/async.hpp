// Running blocking work off the event loop: the work goes to the process's worker pool, and the
// awaiting coroutine resumes on its own executor with the result (or the work's exception), or
// after a bounded wait; `parallel_for` spreads many small jobs over the pool. Used by the folder
// pass, the inbox download, the chat, the settings and every endpoint that touches a disk.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/errors.hpp"
#include "base/parallel.hpp"

namespace base {

// Whether the exception is the cancellation of an asynchronous wait (a server exit, the engine
// task cancelled): such an exception passes through every handler unchanged.
inline bool is_cancellation(const std::exception& e) {
  auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system && system->code() == boost::asio::error::operation_aborted;
}
inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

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

// The awaiting side of run_on_within gave up: the work had not ended within its limit.
ZK_DEFINE_ERROR(WaitExpired, Error);

namespace detail {

struct Unit {};

// What the pool side and the awaiting side of one started job share. The awaiting side's
// event loop is kept alive only while the job runs and nobody gave up on it: a private loop
// (run_blocking) may be gone long before a hung call returns.
template <class T>
struct StartedState {
  std::mutex mutex;
  bool finished = false;
  bool abandoned = false;
  std::variant<std::monostate, T, std::exception_ptr> outcome;
  std::optional<boost::asio::any_io_executor> home;  // tracks work on the awaiting loop
  boost::asio::steady_timer* timer = nullptr;        // touched on the awaiting loop only
};

}  // namespace detail

// Blocking work started on the pool now and awaited later, at most once, from a coroutine on
// `home`: the folder pass prepares the next document this way while the model server reads
// the current one. Dropping it unawaited costs only the work's own time.
template <class R>
class Started {
 public:
  using T = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;

  template <class F>
  static Started start(const boost::asio::any_io_executor& workers,
                       const boost::asio::any_io_executor& home, F work) {
    namespace asio = boost::asio;
    Started started;
    auto shared = started.shared_;
    shared->home = asio::prefer(home, asio::execution::outstanding_work.tracked);
    asio::post(workers, [shared, work = std::move(work)]() mutable {
      std::variant<std::monostate, T, std::exception_ptr> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          outcome.template emplace<1>();
        } else {
          outcome.template emplace<1>(work());
        }
      } catch (...) {
        outcome.template emplace<2>(std::current_exception());
      }
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
      shared->finished = true;
      shared->outcome = std::move(outcome);
      asio::post(*shared->home, [shared] {
        if (shared->timer) shared->timer->cancel();
      });
      shared->home.reset();
    });
    return started;
  }

  // The work's result or its exception. With a `limit`, WaitExpired once it has passed; the
  // work then runs on to its end and its result is dropped. The awaiting coroutine's
  // cancellation ends the wait as well.
  boost::asio::awaitable<R> get(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    namespace asio = boost::asio;
    auto shared = shared_;
    bool finished = false;
    {
      std::lock_guard lock(shared->mutex);
      finished = shared->finished;
    }
    if (!finished) {
      // The pool side's cancel is posted to this loop, so it cannot run before the timer is
      // in place.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (limit)
        timer.expires_after(*limit);
      else
        timer.expires_at(asio::steady_timer::time_point::max());
      shared->timer = &timer;
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      shared->timer = nullptr;
      std::lock_guard lock(shared->mutex);
      finished = shared->finished;
      if (!finished) {
        shared->abandoned = true;
        shared->home.reset();
      }
    }
    if (!finished) {
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (!limit || state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      throw WaitExpired("Práce na pozadí nedoběhla včas.");
    }
    if (auto* failure = std::get_if<2>(&shared->outcome)) std::rethrow_exception(*failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(shared->outcome));
  }

 private:
  std::shared_ptr<detail::StartedState<T>> shared_ = std::make_shared<detail::StartedState<T>>();
};

// Like run_on, but the awaiting coroutine waits at most `limit`; then it fails with
// WaitExpired while the work runs on to its end on the pool and its result is dropped. The
// awaiting coroutine's cancellation ends the wait too (the work again runs on).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_within(
    boost::asio::any_io_executor workers, F work, std::chrono::steady_clock::duration limit) {
  auto home = co_await boost::asio::this_coro::executor;
  auto started = Started<std::invoke_result_t<F>>::start(workers, home, std::move(work));
  auto waiting = started.get(limit);
  co_return co_await std::move(waiting);
}

// Runs `work(i)` for every i below `n` on `workers`, a few tasks each taking the next index
// until none is left, and completes on the awaiting coroutine's executor with the first
// failure, if any. `work` is called from several pool threads at once. At most `max_tasks`
// tasks run at once (0: one per hardware thread).
template <class Work>
boost::asio::awaitable<void> parallel_for(boost::asio::any_io_executor workers, std::size_t n,
                                          Work work, std::size_t max_tasks = 0) {
  namespace asio = boost::asio;
  if (n == 0) co_return;
  if (max_tasks == 0) max_tasks = std::max(1u, std::thread::hardware_concurrency());
  std::size_t tasks = std::min(n, max_tasks);
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      // Keeps the awaiting side's event loop running while only the pool has work.
      asio::any_io_executor home;
      Work& work;
      std::size_t n;
      std::atomic<std::size_t> next{0};
      std::atomic<std::size_t> running;
      std::mutex mutex;
      std::exception_ptr failure;

      // Spelt out: clang 14 (the fuzz build) cannot make an aggregate from parentheses.
      State(Handler h, asio::any_io_executor e, Work& w, std::size_t count)
          : handler(std::move(h)), home(std::move(e)), work(w), n(count) {}
    };
    auto home = asio::prefer(asio::get_associated_executor(handler, workers),
                             asio::execution::outstanding_work.tracked);
    auto state = std::make_shared<State>(std::move(handler), std::move(home), work, n);
    state->running = tasks;
    for (std::size_t t = 0; t < tasks; ++t) {
      asio::post(workers, [state] {
        for (std::size_t i; (i = state->next.fetch_add(1)) < state->n;) {
          try {
            state->work(i);
          } catch (...) {
            std::lock_guard lock(state->mutex);
            if (!state->failure) state->failure = std::current_exception();
          }
        }
        if (state->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          auto home = state->home;
          asio::post(home, [state] { std::move(state->handler)(state->failure); });
        }
      });
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      initiate, asio::use_awaitable);
}

}  // namespace base
