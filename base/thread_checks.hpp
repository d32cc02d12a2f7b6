// Thread rules that check themselves in Debug builds, in the spirit of Chromium's sequence
// checker and its ScopedBlockingCall: a thread that must never block (the event loop, the UI
// thread's callbacks) says so for a scope, calls that may block (disk, credential store, child
// processes) say so too, and state touched from one thread only checks that it is. A broken
// rule stops the program at once with a line naming it. Release builds compile them away.
#pragma once

#include <atomic>
#include <string_view>
#include <thread>

namespace base {

#ifdef NDEBUG
inline constexpr bool THREAD_CHECKS = false;
#else
inline constexpr bool THREAD_CHECKS = true;
#endif

// While one lives, the calling thread must not block; `thread` names it for the message.
// Scopes nest; the innermost name is reported.
class NeverBlocksScope {
 public:
  explicit NeverBlocksScope(std::string_view thread);
  ~NeverBlocksScope();
  NeverBlocksScope(const NeverBlocksScope&) = delete;
  NeverBlocksScope& operator=(const NeverBlocksScope&) = delete;

 private:
  [[maybe_unused]] std::string_view previous_;
};

// For a call that may block (`call` names it): stops the program when the calling thread is
// inside a NeverBlocksScope.
void assert_may_block(std::string_view call);

// Lets a call block for its scope even inside a NeverBlocksScope: for the few blocking calls
// that a never-blocking thread makes on purpose, each with its reason beside it.
class AllowBlockingScope {
 public:
  AllowBlockingScope();
  ~AllowBlockingScope();
  AllowBlockingScope(const AllowBlockingScope&) = delete;
  AllowBlockingScope& operator=(const AllowBlockingScope&) = delete;

 private:
  [[maybe_unused]] std::string_view previous_;
};

// State of one thread (the event loop's, for one): bound to the first thread that checks it,
// every later check must come from that thread. `what` names the state for the message.
class ThreadChecker {
 public:
  void check(std::string_view what) const;

 private:
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

#ifdef NDEBUG
inline NeverBlocksScope::NeverBlocksScope(std::string_view) {}
inline NeverBlocksScope::~NeverBlocksScope() = default;
inline void assert_may_block(std::string_view) {}
inline AllowBlockingScope::AllowBlockingScope() {}
inline AllowBlockingScope::~AllowBlockingScope() = default;
inline void ThreadChecker::check(std::string_view) const {}
#endif

}  // namespace base
