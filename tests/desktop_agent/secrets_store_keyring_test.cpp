// Runs against a real Secret Service: tests/support/with_keyring starts a private D-Bus session
// with an unlocked gnome-keyring around this binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_agent/secrets_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using desktop_agent::OLLAMA_TOKEN_ENTRY;
using desktop_agent::SESSION_TOKEN_ENTRY;
using desktop_agent::token_service_name;
using desktop_agent::TokenStore;

// Exercises the token store end to end against a live Secret Service. The fixture refuses to run a
// test body when no service is reachable, and hands out stores that share one platform backend but
// differ in service name, which is derived from a home path under the test's temporary directory.
// The tests write and read back through that interface, look at the resulting keyring item
// directly through libsecret, and finally use the backend from several threads.
class KeyringTokenStore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_->available())
        << "no Secret Service on the session bus; run this binary through with_keyring";
  }

  // Tokens of an agent home of its own, so that no two tests see each other's entries.
  TokenStore tokens_of(const std::string& home_name) const {
    return TokenStore(store_, token_service_name(dir_.path() / home_name));
  }

  std::shared_ptr<platform::CredentialStore> store_ = platform::make_credential_store();
  test_support::TempDir dir_;
};

TEST_F(KeyringTokenStore, StoresReplacesAndDeletes) {
  TokenStore tokens = tokens_of("home");
  EXPECT_EQ(tokens.get(SESSION_TOKEN_ENTRY), std::nullopt);

  // Stored exactly as given: long, non-ASCII, with characters a shell or URL would mangle.
  const std::string long_token = "eyJhbGciOiJIUzI1NiJ9." + std::string(3000, 'x') + ".sig";
  // Each round overwrites the previous value under the same entry, so a get that returned an older
  // item would fail. The short tok-2 comes right after a 3025-character token, which would expose
  // leftovers of the longer value.
  for (const std::string& value : {std::string("tok-1"), std::string("žluťoučký kůň \"'$&=+/"),
                                   long_token, std::string("tok-2")}) {
    EXPECT_TRUE(tokens.set(SESSION_TOKEN_ENTRY, value));
    EXPECT_EQ(tokens.get(SESSION_TOKEN_ENTRY), value);
  }

  // An empty value means delete, so the read afterwards must give nullopt and not an empty string.
  EXPECT_TRUE(tokens.set(SESSION_TOKEN_ENTRY, ""));
  EXPECT_EQ(tokens.get(SESSION_TOKEN_ENTRY), std::nullopt);
  // Deleting what is not there is still a carried-out delete.
  EXPECT_TRUE(tokens.set(SESSION_TOKEN_ENTRY, ""));
  EXPECT_TRUE(tokens.set(OLLAMA_TOKEN_ENTRY, ""));
  EXPECT_EQ(tokens.get(SESSION_TOKEN_ENTRY), std::nullopt);
}

TEST_F(KeyringTokenStore, KeepsEntriesAndAgentHomesApart) {
  TokenStore a = tokens_of("a");
  TokenStore b = tokens_of("b");
  // Fatal, because with equal service names the checks below would read one shared item and say
  // nothing about separation.
  ASSERT_NE(a.service(), b.service());

  EXPECT_TRUE(a.set(SESSION_TOKEN_ENTRY, "session-a"));
  EXPECT_EQ(b.get(SESSION_TOKEN_ENTRY), std::nullopt);
  EXPECT_EQ(a.get(OLLAMA_TOKEN_ENTRY), std::nullopt);

  EXPECT_TRUE(a.set(OLLAMA_TOKEN_ENTRY, "ollama-a"));
  EXPECT_TRUE(b.set(SESSION_TOKEN_ENTRY, "session-b"));
  EXPECT_EQ(a.get(SESSION_TOKEN_ENTRY), "session-a");
  EXPECT_EQ(a.get(OLLAMA_TOKEN_ENTRY), "ollama-a");
  EXPECT_EQ(b.get(SESSION_TOKEN_ENTRY), "session-b");

  // The delete has to match both service and entry: matching on service alone would also take
  // ollama-a, on entry alone session-b.
  EXPECT_TRUE(a.set(SESSION_TOKEN_ENTRY, ""));
  EXPECT_EQ(a.get(SESSION_TOKEN_ENTRY), std::nullopt);
  EXPECT_EQ(a.get(OLLAMA_TOKEN_ENTRY), "ollama-a");
  EXPECT_EQ(b.get(SESSION_TOKEN_ENTRY), "session-b");
}

// The session collection would lose the tokens at log-out; a person looking into the keyring
// must be able to tell what an item is.
TEST_F(KeyringTokenStore, KeepsTokensInTheDefaultCollectionUnderAReadableLabel) {
  TokenStore tokens = tokens_of("home");
  ASSERT_TRUE(tokens.set(OLLAMA_TOKEN_ENTRY, "gateway-key"));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // A missing default alias yields null without setting an error, hence the fallback text.
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  const std::string collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));

  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  // Searching by service alone finds every entry of this agent home, so the comparison at the end
  // also catches a duplicate or stray item.
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(tokens.service().c_str()));
  // Without SECRET_SEARCH_ALL only the first match would come back.
  GList* items =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  // No match is an empty list, which is a null pointer too, so only the error tells a failed
  // search.
  ASSERT_EQ(error, nullptr) << error->message;
  std::vector<std::pair<std::string, std::string>> found;  // (collection, label)
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    gchar* label = secret_item_get_label(item);
    // An item's object path is its collection's path plus one segment: /a/login/7 gives /a/login.
    found.emplace_back(path.substr(0, path.rfind('/')), label);
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(service);

  using Found = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(found, (Found{{collection_path, "ollama_token (" + tokens.service() + ")"}}));
}

TEST_F(KeyringTokenStore, DefaultStoreUsesTheCurrentAgentHome) {
  test_support::TempAgentHome home;
  EXPECT_TRUE(desktop_agent::default_token_store().set(SESSION_TOKEN_ENTRY, "from-default"));
  TokenStore same(store_, token_service_name(home.home()));
  EXPECT_EQ(same.get(SESSION_TOKEN_ENTRY), "from-default");

  // The second home takes over while the first is still in scope; a service name cached from the
  // first call would return from-default here.
  test_support::TempAgentHome other;
  EXPECT_EQ(desktop_agent::default_token_store().get(SESSION_TOKEN_ENTRY), std::nullopt);
}

TEST_F(KeyringTokenStore, ServesSeveralThreadsAtOnce) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 8;
  // Sized up front so that each thread appends only to its own inner vector and no lock is needed.
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // A home per thread keeps others from overwriting the value between set and get, while all
      // threads still share store_.
      TokenStore tokens = tokens_of("home-" + std::to_string(t));
      for (int r = 0; r < ROUNDS; ++r) {
        const std::string value = fmt::format("t{}-r{}", t, r);
        // Failures are recorded as distinct texts, so a mismatch shows whether the set or the get
        // went wrong.
        seen[t].push_back(tokens.set(SESSION_TOKEN_ENTRY, value)
                              ? tokens.get(SESSION_TOKEN_ENTRY).value_or("<none>")
                              : "<not stored>");
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t)
    for (int r = 0; r < ROUNDS; ++r) EXPECT_EQ(seen[t][r], fmt::format("t{}-r{}", t, r));
}

}  // namespace
