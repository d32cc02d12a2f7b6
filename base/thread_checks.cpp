/*
 * Keeps one name per thread, swapped in and out by the scopes; each scope saves the name it
 * replaced, so nested scopes must end in reverse order, on the thread that began them.
 */
#include "base/thread_checks.hpp"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

namespace {

thread_local std::string_view never_blocks;  // the thread's name inside a NeverBlocksScope

[[noreturn]] void broken(const std::string& rule) {
  // Straight to the stream: the log writer itself may be what must not run here.
  std::fprintf(stderr, "[CHECK] thread rule broken: %s\n", rule.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Only a view is kept, so the characters must outlive the scope; an empty name switches the check
// off.
NeverBlocksScope::NeverBlocksScope(std::string_view thread) : previous_(never_blocks) {
  never_blocks = thread;
}

NeverBlocksScope::~NeverBlocksScope() { never_blocks = previous_; }

void assert_may_block(std::string_view call) {
  if (never_blocks.empty()) return;
  broken(std::string(call) + " may block, and it was called on " + std::string(never_blocks) +
         ", which must never block");
}

AllowBlockingScope::AllowBlockingScope() : previous_(never_blocks) { never_blocks = {}; }

AllowBlockingScope::~AllowBlockingScope() { never_blocks = previous_; }

void ThreadChecker::check(std::string_view what) const {
  const auto self = std::this_thread::get_id();
  std::thread::id expected{};
  // The first check swaps the empty id for its own; a failed swap loads the owner into `expected`,
  // which lets that owner pass again.
  if (owner_.compare_exchange_strong(expected, self) || expected == self) return;
  broken(std::string(what) + " belongs to one thread and was touched from another");
}

}  // namespace base

#endif
