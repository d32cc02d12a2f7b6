// Settings round trip through the real Secret Service of the test session.
#include <gtest/gtest.h>

#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;

namespace {

TEST(ConfigWithKeyring, TokensLiveInTheCredentialStoreNotInTheFile) {
  test_support::TempAgentHome home;
  // The fatal assertion ends the test here if the session has no Secret Service, because without a
  // store save_config keeps the tokens in the file.
  ASSERT_TRUE(default_token_store().available());
  AppConfig cfg;
  cfg.session_token = "session-ě-123";
  cfg.ollama_token = "gateway-key";
  save_config(cfg);
  auto text = test_support::read_text(config_path());
  // The key stays in the file with an empty value, so an empty string there means that the value
  // is looked up in the store.
  EXPECT_NE(text.find("\"session_token\": \"\""), std::string::npos);
  EXPECT_NE(text.find("\"ollama_token\": \"\""), std::string::npos);

  auto loaded = load_config();
  EXPECT_EQ(loaded.session_token, "session-ě-123");
  EXPECT_EQ(loaded.ollama_token, "gateway-key");

  {
    // Another agent home sees none of these tokens.
    test_support::TempAgentHome other;
    EXPECT_EQ(load_config().session_token, "");
  }

  // Saving an empty token deletes its store entry instead of storing an empty one, and
  // ollama_token, still set in the same save, survives.
  loaded.session_token.clear();
  save_config(loaded);
  EXPECT_FALSE(default_token_store().get("session_token"));
  EXPECT_EQ(load_config().session_token, "");
  EXPECT_EQ(load_config().ollama_token, "gateway-key");
}

}  // namespace
