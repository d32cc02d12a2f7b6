// Large work in memory split across threads: how many tasks one large read or job takes, and
// `split_in_parts` for a job already running on a pool thread (writing a long array, building
// the many source records of an answer), which must not wait on the pool it runs on: the parts
// could queue behind the very work that waits for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace base {

// How many pool tasks one large read of many files (the chat's records, the document listing)
// takes at once: half the hardware threads. Every core would leave the event loop's other requests
// and the folder pass waiting tens of milliseconds for a thread.
inline std::size_t large_read_tasks() {
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

// How many parts work of `items` items in memory (a long array written, the source records of
// an answer) is split into by split_in_parts: one below 16 384 items, where starting threads
// would cost more than they save, else up to four within large_read_tasks().
inline std::size_t parts_for(std::size_t items) {
  constexpr std::size_t SPLIT_ITEMS = 16384;
  constexpr std::size_t MAX_PARTS = 4;
  return items < SPLIT_ITEMS ? 1 : std::min(MAX_PARTS, large_read_tasks());
}

// Calls `part(index, begin, end)` for `parts` consecutive ranges covering [0, n), the first on
// the calling thread and the others on threads of their own, and returns when all are done
// (rethrowing the first failure). `part` is called from several threads at once.
template <class Part>
void split_in_parts(std::size_t n, std::size_t parts, Part&& part) {
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(n, 1));
  const std::size_t step = (n + parts - 1) / parts;
  std::vector<std::future<void>> others;
  others.reserve(parts - 1);
  for (std::size_t p = 1; p < parts && p * step < n; ++p)
    others.push_back(std::async(std::launch::async, [&part, p, step, n] {
      part(p, p * step, std::min(n, (p + 1) * step));
    }));
  std::exception_ptr failure;
  try {
    part(std::size_t{0}, std::size_t{0}, std::min(n, step));
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace base
