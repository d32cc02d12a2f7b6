// A credential store that can be made to hang, as a stopped keyring daemon does: for the tests
// of everything that must not wait on it for long.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/memory_credential_store.hpp"

namespace test_support {

// Calls to get and store wait while it hangs, until it is let go.
class HangingStore : public MemoryCredentialStore {
 public:
  void hang() {
    std::lock_guard lock(mutex_);
    hung_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    hung_ = false;
    changed_.notify_all();
  }
  // Calls that came while it hung.
  int stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  // Waits until no call is held any more.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ == 0; });
  }

  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    pass();
    return MemoryCredentialStore::get(service, entry);
  }
  bool store(const std::string& service, const std::string& entry,
             const std::string& value) override {
    pass();
    return MemoryCredentialStore::store(service, entry, value);
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    if (!hung_) return;
    ++stalled_;
    ++held_;
    changed_.wait(lock, [&] { return !hung_; });
    --held_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hung_ = false;
  int stalled_ = 0;
  int held_ = 0;
};

}  // namespace test_support
