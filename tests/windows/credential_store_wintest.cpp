// The Credential Manager store under Wine: a round trip, replacing, a missing entry, non-ASCII
// text on both sides of the UTF-16 boundary, and two services kept apart.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"

namespace {

// Shared by the tests, and entries outlive the store object, so a test has to remove what it
// stores: others expect these same keys to be absent.
const std::string SERVICE = "Zentadok-Orlenza:0123456789";

TEST(CredentialManagerStore, RoundTripReplaceAndRemove) {
  auto store = platform::make_credential_store();
  ASSERT_TRUE(store->available());
  ASSERT_TRUE(store->store(SERVICE, "session_token", "first"));
  EXPECT_EQ(store->get(SERVICE, "session_token"), "first");
  ASSERT_TRUE(store->store(SERVICE, "session_token", "second"));
  EXPECT_EQ(store->get(SERVICE, "session_token"), "second");
  // remove() tells whether there was an entry: true here, false for the repeat below.
  EXPECT_TRUE(store->remove(SERVICE, "session_token"));
  EXPECT_EQ(store->get(SERVICE, "session_token"), std::nullopt);
  EXPECT_FALSE(store->remove(SERVICE, "session_token"));
}

TEST(CredentialManagerStore, MissingEntryGivesNothing) {
  auto store = platform::make_credential_store();
  EXPECT_EQ(store->get(SERVICE, "ollama_token"), std::nullopt);
  // The same key name as in the round trip, under a service that holds nothing.
  EXPECT_EQ(store->get("Zentadok-Orlenza:none", "session_token"), std::nullopt);
}

TEST(CredentialManagerStore, TextsAndServicesStayApart) {
  auto store = platform::make_credential_store();
  const std::string other = "Zentadok-Orlenza:ffffffffff";
  // The four escaped bytes are one character, U+1F40E, beyond the 16-bit range: in UTF-16 it
  // becomes the surrogate pair D83D DC0E, which has to be joined again on reading.
  const std::string czech = "žluťoučký kůň \xF0\x9F\x90\x8E";
  ASSERT_TRUE(store->store(SERVICE, "ollama_token", czech));
  ASSERT_TRUE(store->store(other, "ollama_token", "jiný"));
  EXPECT_EQ(store->get(SERVICE, "ollama_token"), czech);
  EXPECT_EQ(store->get(other, "ollama_token"), "jiný");
  // An entry under another key of the same service must not answer for this one.
  EXPECT_EQ(store->get(SERVICE, "session_token"), std::nullopt);
  EXPECT_TRUE(store->remove(SERVICE, "ollama_token"));
  EXPECT_TRUE(store->remove(other, "ollama_token"));
}

TEST(CredentialManagerStore, TooLongValueIsRefusedNotCut) {
  auto store = platform::make_credential_store();
  // 2561 characters, one more than the 2560 bytes Credential Manager takes for a secret. The get()
  // after it shows that no shortened value was kept.
  EXPECT_FALSE(store->store(SERVICE, "session_token", std::string(5 * 512 + 1, 'x')));
  EXPECT_EQ(store->get(SERVICE, "session_token"), std::nullopt);
}

}  // namespace
