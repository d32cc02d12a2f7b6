// The account and settings rules called directly, as the command line and pairing call them;
// the local API's tests cover the same rules through HTTP.
#include "desktop_agent/account.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "desktop_agent/runner.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/hanging_credential_store.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
using namespace std::chrono_literals;
using net::run_blocking;

namespace {

struct AccountTest : ::testing::Test {
  test_support::TempAgentHome home;
  std::shared_ptr<test_support::HangingStore> store =
      std::make_shared<test_support::HangingStore>();
  TokenStore tokens{store, "account-test"};
  test_support::FakeWeb web;
  boost::asio::thread_pool pool{2};

  AccountTest() {
    web.add_account("jana", "heslo", boost::json::object{{"id", 7}}, "session-1");
    AppConfig cfg;
    cfg.server_url = web.url();
    save_config(cfg, tokens);
  }
  ~AccountTest() override {
    store->let_go();
    pool.join();
  }

  // A store that answers does so far sooner however busy the machine; the hung one is waited
  // for once.
  AccountService service(std::shared_ptr<EngineRunner> runner = nullptr) {
    return AccountService(
        {std::make_shared<SettingsSource>(SettingsOptions{tokens, pool.get_executor(), 3s}),
         std::move(runner)});
  }
  std::vector<std::string> messages(const EngineRunner& runner) const {
    std::vector<std::string> out;
    for (const auto& e : runner.events_since()) out.emplace_back(e.at("message").as_string());
    return out;
  }
};

TEST_F(AccountTest, CommandLineLogInAndOutWithoutAnEngine) {
  auto account = service();
  auto outcome = run_blocking(account.login("  jana ", "heslo"));
  EXPECT_EQ(outcome.username, "jana");
  EXPECT_EQ(outcome.display_name, nullptr);
  auto cfg = load_config(tokens);
  EXPECT_EQ(cfg.session_token, "session-1");
  EXPECT_EQ(cfg.user_id, 7);
  EXPECT_EQ(store->entries.at({"account-test", "session_token"}), "session-1");

  EXPECT_THROW(run_blocking(account.login("jana", "spatne")), AuthExpired);
  EXPECT_EQ(load_config(tokens).session_token, "session-1");

  run_blocking(account.logout());
  cfg = load_config(tokens);
  EXPECT_EQ(cfg.session_token, "");
  EXPECT_EQ(cfg.user_id, std::nullopt);
  EXPECT_EQ(cfg.username, "");
}

TEST_F(AccountTest, PairingReplacesTheLoginAndKeepsTheNameWhenNoneCame) {
  auto runner = std::make_shared<EngineRunner>();
  auto account = service(runner);
  auto cfg = run_blocking(account.store_paired_login("device-1", 9, ""));
  EXPECT_EQ(cfg.session_token, "device-1");
  EXPECT_EQ(cfg.user_id, 9);
  cfg = run_blocking(account.store_paired_login("device-2", std::nullopt, "jana"));
  EXPECT_EQ(cfg.user_id, std::nullopt);
  cfg = run_blocking(account.store_paired_login("device-3", 9, ""));
  EXPECT_EQ(load_config(tokens).session_token, "device-3");
  EXPECT_EQ(load_config(tokens).username, "jana");
  EXPECT_EQ(messages(*runner),
            (std::vector<std::string>{"Propojeno přes párovací kód jako uživatel.",
                                      "Propojeno přes párovací kód jako jana.",
                                      "Propojeno přes párovací kód jako jana."}));
}

TEST_F(AccountTest, AHungCredentialStoreIsWaitedForOnceAndRefusedUntilItAnswers) {
  auto account = service();
  run_blocking(account.login("jana", "heslo"));
  ASSERT_TRUE(account.settings().token_store_available());

  store->hang();
  try {
    run_blocking(account.settings().load());
    ADD_FAILURE() << "no error from a hung credential store";
  } catch (const CredentialStoreTimeout& e) {
    EXPECT_STREQ(e.what(),
                 "Úložiště přihlašovacích údajů neodpovídá, nastavení nelze načíst. Zkuste to "
                 "za chvíli znovu.");
  }
  // Refused at once: no second pool thread is tied up in the hung store.
  EXPECT_THROW(run_blocking(account.settings().load()), CredentialStoreTimeout);
  EXPECT_THROW(run_blocking(account.settings().save(AppConfig{})), CredentialStoreTimeout);
  EXPECT_THROW(run_blocking(account.logout()), CredentialStoreTimeout);
  EXPECT_EQ(store->stalled(), 1);
  // The status shows the login as the store last gave it.
  auto shown = run_blocking(account.settings().for_status());
  EXPECT_EQ(shown.session_token, "session-1");

  store->let_go();
  store->wait_idle();
  // The gate opens once the hung call has come back on its pool thread, a moment after the
  // store itself answered.
  std::optional<AppConfig> after;
  ASSERT_TRUE(test_support::eventually([&] {
    try {
      after = run_blocking(account.settings().load());
    } catch (const CredentialStoreTimeout&) {
    }
    return after.has_value();
  }));
  EXPECT_EQ(after->session_token, "session-1");
}

TEST_F(AccountTest, ConnectingRefusesAnAddressOutsideTheHomeNetworkBeforeLoading) {
  auto account = service();
  store->hang();  // nothing may be loaded for an address that is refused anyway
  try {
    run_blocking(account.connect_ollama("http://8.8.8.8:11434", "k"));
    ADD_FAILURE() << "a public address was accepted";
  } catch (const base::ValidationError& e) {
    EXPECT_STREQ(e.what(), "Adresa musí být v domácí síti (např. http://192.168.1.10:11435).");
  }
  EXPECT_EQ(store->stalled(), 0);
}

}  // namespace
