// The blocking calls of the agent refuse to run on a thread that must never block: a settings
// load or a credential-store call from a tray command on the UI thread fails here, not only
// as a frozen desktop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/thread_checks.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/secrets_store.hpp"
#include "platform/files.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;

namespace {

TEST(ThreadRulesDeathTest, BlockingCallsOfTheAgentRefuseTheUiThread) {
  if (!base::THREAD_CHECKS) GTEST_SKIP() << "compiled away in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempAgentHome home;
  test_support::write_text(home.root() / "x", "x");
  TokenStore tokens(std::make_shared<test_support::MemoryCredentialStore>(), "test");
  struct Case {
    const char* call;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the credential store", [&] { tokens.get("session_token"); }},
      {"the settings load", [&] { load_config(tokens); }},
      {"the agents load", [] { load_agents(); }},
      {"platform::read_file", [&] { platform::read_file(home.root() / "x"); }},
      {"platform::list_directory",
       [&] { platform::list_directory(home.root(), [](const auto&) {}); }},
  };
  for (const auto& c : cases) {
    c.run();  // allowed elsewhere
    EXPECT_DEATH(
        {
          base::NeverBlocksScope ui("the UI thread");
          c.run();
        },
        std::string(c.call) + " may block, and it was called on the UI thread")
        << c.call;
  }
}

}  // namespace
