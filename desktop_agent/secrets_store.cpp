#include "desktop_agent/secrets_store.hpp"

#include <utility>

#include "base/crypto.hpp"
#include "base/thread_checks.hpp"
#include "desktop_agent/config_paths.hpp"

namespace desktop_agent {
namespace {

// The path as the platform writes it normally: the same folder spelled "a/b/", "a//b" or
// "a/./b" must name the same tokens as "a/b". ".." stays, as resolving it would follow links.
std::string normal_path_text(const std::filesystem::path& path) {
  std::filesystem::path normal = path.root_name();
  normal += path.root_directory();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  if (normal.empty()) normal = ".";
  const auto text = normal.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string token_service_name(const std::filesystem::path& agent_home) {
  return "Zentadok-Orlenza:" + base::crypto::sha1_hex(normal_path_text(agent_home)).substr(0, 10);
}

TokenStore::TokenStore(std::shared_ptr<platform::CredentialStore> store, std::string service)
    : store_(std::move(store)), service_(std::move(service)) {}

bool TokenStore::available() const {
  base::assert_may_block("the credential store");
  return store_ && store_->available();
}

std::optional<std::string> TokenStore::get(const std::string& name) const {
  if (!available()) return std::nullopt;
  return store_->get(service_, name);
}

bool TokenStore::set(const std::string& name, const std::string& value) const {
  if (!available()) return false;
  if (value.empty()) {
    store_->remove(service_, name);
    return true;
  }
  return store_->store(service_, name, value);
}

TokenStore default_token_store() {
  return TokenStore(platform::make_credential_store(), token_service_name(agent_home()));
}

}  // namespace desktop_agent
