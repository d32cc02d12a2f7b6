// The local API over the real Secret Service of the test session while that service hangs:
// tests/support/with_keyring names its gnome-keyring daemon, which the test stops (SIGSTOP)
// and lets go on (SIGCONT).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json_io.hpp"
#include "desktop_agent/config.hpp"
#include "net/run_blocking.hpp"
#include "platform/credential_store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace desktop_agent;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Whether every thread of the process has come to a halt: a signal that stops a process is
// only sent by kill(); on a busy machine its threads halt once they are next scheduled.
bool all_threads_stopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto state = text.find(") ");
    if (state == std::string::npos || text.compare(state + 2, 1, "T") != 0) return false;
    any = true;
  }
  return any;
}

// Stops the daemon for the object's lifetime.
class StoppedDaemon {
 public:
  explicit StoppedDaemon(pid_t pid) : pid_(pid) {
    stopped_ = ::kill(pid_, SIGSTOP) == 0 &&
               test_support::eventually([&] { return all_threads_stopped(pid_); });
  }
  ~StoppedDaemon() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// A request that fails when the loop does not answer: a blocked event loop would hold it for
// the D-Bus time-out of 25 s; a loop that answers does so far sooner, however busy the machine.
net::Response quick_call(const test_support::LocalApi& api, std::string method,
                         std::string target) {
  net::Request request;
  request.method = std::move(method);
  request.url = api.handle->url + target;
  request.headers = {{"x-studio-token", api.handle->token}};
  request.timeouts = net::Timeouts::all(15s);
  net::HttpClient client;
  return net::run_blocking(client.send(std::move(request)));
}

TEST(StudioApiWithKeyring, AHungCredentialStoreHoldsUpOnlyWhatNeedsIt) {
  const char* pid_text = std::getenv("ZK_KEYRING_DAEMON_PID");
  ASSERT_TRUE(pid_text && *pid_text) << "run this binary through with_keyring";
  auto keyring = TokenStore(platform::make_credential_store(), "Zentadok-Orlenza:stall-test");
  ASSERT_TRUE(keyring.available());
  test_support::LocalApi api(keyring);
  test_support::FakeWeb web;
  test_support::RefusingPort ollama;
  AppConfig cfg;
  cfg.server_url = web.url();
  cfg.ollama_url = ollama.url();
  cfg.session_token = "session-SECRET";
  cfg.user_id = 7;
  cfg.username = "jana";
  save_config(cfg, keyring);
  ASSERT_EQ(load_config(keyring).session_token, "session-SECRET");

  api.start({.run_engine = false, .credential_wait = 500ms});
  ASSERT_EQ(quick_call(api, "GET", "/api/settings").status, 200);
  ASSERT_EQ(quick_call(api, "GET", "/api/status").status, 200);

  StoppedDaemon daemon(static_cast<pid_t>(std::atoi(pid_text)));
  ASSERT_TRUE(daemon.stopped());

  auto events = quick_call(api, "GET", "/api/events");
  EXPECT_EQ(events.status, 200);
  auto status = quick_call(api, "GET", "/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto shown = base::json_io::parse(status.body);
  // Shown as the store last gave it.
  EXPECT_EQ(shown.at("web").at("logged_in"), true);
  EXPECT_EQ(shown.at("storage").at("secure_token_store"), true);

  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/api/settings"}, {"POST", "/api/logout"}}) {
    auto refused = quick_call(api, method, path);
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(base::json_io::write(base::json_io::parse(refused.body).at("detail")),
              "\"Úložiště přihlašovacích údajů neodpovídá, nastavení nelze načíst. Zkuste to za "
              "chvíli znovu.\"")
        << path;
  }
  EXPECT_EQ(quick_call(api, "GET", "/api/events").status, 200);

  // The engine's cycle waits for its settings no longer than the request did, and says why.
  auto result = net::run_blocking(api.runner->run_cycle());
  EXPECT_EQ(api.runner->state(), "error");
  ASSERT_TRUE(api.runner->last_error());
  EXPECT_EQ(api.runner->last_error()->rfind("CredentialStoreTimeout: ", 0), 0u)
      << *api.runner->last_error();
  EXPECT_EQ(api.runner->events_since().back().at("message"),
            "Neočekávaná chyba: CredentialStoreTimeout");

  daemon.resume();
  // The hung calls return once the daemon runs again; then everything answers as before.
  int answered = 0;
  EXPECT_TRUE(test_support::eventually([&] {
    return (answered = quick_call(api, "GET", "/api/settings").status) == 200;
  })) << answered;
  auto settings = base::json_io::parse(quick_call(api, "GET", "/api/settings").body);
  EXPECT_EQ(settings.at("logged_in"), true);
  EXPECT_EQ(settings.at("username"), "jana");
  EXPECT_EQ(quick_call(api, "POST", "/api/logout").status, 200);
  EXPECT_EQ(load_config(keyring).session_token, "");
}

}  // namespace
