// An in-memory credential store for tests of the settings: it can be switched off (no store)
// or made to refuse writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace test_support {

// Keeps each value in a map under the pair of service and entry, so the same entry name in two
// services never collides. A single mutex guards get, store and remove, while tests set the public
// fields directly, so set them before other threads use the store. Switching the store off hides
// the entries but keeps them: they are back once `present` is true again.
class MemoryCredentialStore : public platform::CredentialStore {
 public:
  bool present = true;
  bool refuse_writes = false;
  std::map<std::pair<std::string, std::string>, std::string> entries;

  bool available() override { return present; }
  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    std::lock_guard lock(mutex_);
    if (!present) return std::nullopt;
    auto it = entries.find({service, entry});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  bool store(const std::string& service, const std::string& entry,
             const std::string& value) override {
    std::lock_guard lock(mutex_);
    // A refused write leaves an earlier value of the entry in place.
    if (!present || refuse_writes) return false;
    entries[{service, entry}] = value;
    return true;
  }
  bool remove(const std::string& service, const std::string& entry) override {
    std::lock_guard lock(mutex_);
    // Removing an entry that is not there reports false; `refuse_writes` does not stop a removal.
    return present && entries.erase({service, entry}) > 0;
  }

 private:
  std::mutex mutex_;
};

}  // namespace test_support
