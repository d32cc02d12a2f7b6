// Credential store on Windows: generic credentials of the Credential Manager, one per service
// and entry. The target name is "{entry}@{service}" with the entry as the user name, so that
// both tokens of every agent home stay apart and the entries read well in the control panel.
#include <windows.h>
// After windows.h, which they build on.
#include <wincred.h>

#include <memory>

#include "base/thread_checks.hpp"
#include "platform/credential_store.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;

std::wstring target_name(const std::string& service, const std::string& entry) {
  return widen(entry + "@" + service);
}

class CredentialManagerStore final : public CredentialStore {
 public:
  // Part of every Windows installation since XP; a failing call shows in the results.
  bool available() override { return true; }

  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    base::assert_may_block("platform::CredentialStore::get");
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_name(service, entry).c_str(), CRED_TYPE_GENERIC, 0, &credential))
      return std::nullopt;
    std::string value(reinterpret_cast<const char*>(credential->CredentialBlob),
                      credential->CredentialBlobSize);
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return value;
  }

  bool store(const std::string& service, const std::string& entry,
             const std::string& value) override {
    base::assert_may_block("platform::CredentialStore::store");
    // The blob holds the UTF-8 bytes as they are; the manager keeps at most 2560 bytes.
    if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return false;
    std::wstring target = target_name(service, entry);
    std::wstring user = widen(entry);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob =
        reinterpret_cast<LPBYTE>(const_cast<char*>(value.empty() ? "" : value.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0) != FALSE;
  }

  bool remove(const std::string& service, const std::string& entry) override {
    base::assert_may_block("platform::CredentialStore::remove");
    return CredDeleteW(target_name(service, entry).c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace platform
