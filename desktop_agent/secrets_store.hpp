// The token store: keeps the two secret settings (session_token, ollama_token) in the operating
// system's credential store instead of config.json. Used by load_config / save_config and by the
// status of the local API ("secure_token_store").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace desktop_agent {

inline constexpr const char* SESSION_TOKEN_ENTRY = "session_token";
inline constexpr const char* OLLAMA_TOKEN_ENTRY = "ollama_token";

// "Zentadok-Orlenza:" and the first 10 lower-case hex digits of the SHA-1 of the agent home's
// text (UTF-8) in its normal lexical form: no trailing or repeated separators, no "." parts,
// never resolved or case-folded. Each agent home therefore has its own tokens.
std::string token_service_name(const std::filesystem::path& agent_home);

// Tokens of one agent home. Failures of the credential store are never reported beyond the
// results: reads give nothing, writes give false. Holds no state of its own.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<platform::CredentialStore> store, std::string service);

  const std::string& service() const { return service_; }

  // Whether the credential store can be reached at all.
  bool available() const;
  // The stored token, or nothing when there is none or the store is unavailable or fails.
  std::optional<std::string> get(const std::string& name) const;
  // A non-empty value is stored (replacing an earlier one); an empty value deletes the entry,
  // and a delete that finds nothing or fails is ignored. True when that step was carried out,
  // false when the store is unavailable or storing failed.
  bool set(const std::string& name, const std::string& value) const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string service_;
};

// The platform's credential store, under the service name of the current agent home.
TokenStore default_token_store();

}  // namespace desktop_agent
