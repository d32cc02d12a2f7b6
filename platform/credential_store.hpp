// The operating system's credential store: secret texts addressed by a service name and an entry
// name. Used by the token store of the settings (desktop_agent/secrets_store); each platform
// supplies make_credential_store() (Linux: Secret Service over D-Bus).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

// Every failure of the facility shows only in the result (nothing / false); none is reported or
// printed, and no secret is ever logged. Calls may come from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Whether the facility can be reached at all; says nothing about whether a write will succeed.
  virtual bool available() = 0;
  // The stored value, or nothing when there is no such entry or the facility fails.
  virtual std::optional<std::string> get(const std::string& service, const std::string& entry) = 0;
  // Stores the value, replacing an earlier one; true when the store took it.
  virtual bool store(const std::string& service, const std::string& entry,
                     const std::string& value) = 0;
  // Deletes the entry; true when an entry was deleted, false when there was none or it failed.
  virtual bool remove(const std::string& service, const std::string& entry) = 0;
};

// The platform's own credential store.
std::shared_ptr<CredentialStore> make_credential_store();

}  // namespace platform
