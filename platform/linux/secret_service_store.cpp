// Credential store on Linux: items of the Secret Service (gnome-keyring, KeePassXC, ...) over the
// session D-Bus, reached through libsecret. libsecret's synchronous calls run on a private main
// context each, so they may be made from any thread.
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace platform {
namespace {

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.zentadok.Orlenza.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The attribute table points into the two strings, which must outlive it. D-Bus carries
// attributes as strings, which must be valid UTF-8; anything else is refused before the call.
std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const std::string& service,
                                                           const std::string& entry) {
  if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr) ||
      !g_utf8_validate(entry.data(), static_cast<gssize>(entry.size()), nullptr))
    return nullptr;
  std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return table;
}

class SecretServiceStore final : public CredentialStore {
 public:
  bool available() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    g_clear_error(&error);
    if (!service) return false;
    // A session bus without any Secret Service still yields a proxy; it just has no owner.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const bool reachable = owner != nullptr;
    g_free(owner);
    g_object_unref(service);
    return reachable;
  }

  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    auto attributes = attributes_for(service, entry);
    if (!attributes) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_password_lookupv_binary_sync(
        &credential_schema(), attributes.get(), nullptr, &error));
    g_clear_error(&error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }

  bool store(const std::string& service, const std::string& entry,
             const std::string& value) override {
    auto attributes = attributes_for(service, entry);
    if (!attributes) return false;
    const std::string label = entry + " (" + service + ")";
    std::unique_ptr<SecretValue, SecretValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(
        &credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        secret.get(), nullptr, &error);
    g_clear_error(&error);
    return stored;
  }

  bool remove(const std::string& service, const std::string& entry) override {
    auto attributes = attributes_for(service, entry);
    if (!attributes) return false;
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(&credential_schema(), attributes.get(), nullptr, &error);
    g_clear_error(&error);
    return removed;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace platform
