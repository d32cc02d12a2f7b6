#include "desktop_agent/secrets_store.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#endif

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

using desktop_agent::token_service_name;
using desktop_agent::TokenStore;

TEST(TokenServiceName, HashesTheAgentHomeAsWrittenInNormalForm) {
  // Expected digests computed outside the program: printf %s PATH | sha1sum.
  struct Case {
    std::string_view path;
    std::string_view name;
  };
  for (auto [path, name] : std::initializer_list<Case>{
           {"/home/jana/.zentadok_agent", "Zentadok-Orlenza:2e11528039"},
           {"/tmp/home", "Zentadok-Orlenza:05e5d8277d"},
           {"/tmp/home/", "Zentadok-Orlenza:05e5d8277d"},
           {"/tmp//home", "Zentadok-Orlenza:05e5d8277d"},
           {"/tmp/./home", "Zentadok-Orlenza:05e5d8277d"},
           {"/tmp/Home", "Zentadok-Orlenza:c079342cce"},
           {"/tmp/x/../home", "Zentadok-Orlenza:5f88cc11c2"},
           {"home", "Zentadok-Orlenza:e83249bd3b"},
           {"./home", "Zentadok-Orlenza:e83249bd3b"},
           {"/home/jana/Doklady Žofie", "Zentadok-Orlenza:8bd3f13a80"},
           {"/", "Zentadok-Orlenza:42099b4af0"},
           {".", "Zentadok-Orlenza:3a52ce7809"},
       })
    EXPECT_EQ(token_service_name(std::filesystem::path(path)), name) << path;
}

TEST(TokenServiceName, FollowsTheAgentHomeVariable) {
  test_support::ScopedEnv home("ZENTADOK_AGENT_HOME", "/tmp/home");
  EXPECT_EQ(desktop_agent::default_token_store().service(), "Zentadok-Orlenza:05e5d8277d");
}

// A credential store whose answers the test sets, recording what it was asked.
class ScriptedStore : public platform::CredentialStore {
 public:
  bool reachable = true;
  bool store_ok = true;
  bool remove_ok = true;
  std::vector<std::string> calls;

  bool available() override { return reachable; }
  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    calls.push_back("get " + service + " " + entry);
    return "tok";
  }
  bool store(const std::string& service, const std::string& entry,
             const std::string& value) override {
    calls.push_back("store " + service + " " + entry + " " + value);
    return store_ok;
  }
  bool remove(const std::string& service, const std::string& entry) override {
    calls.push_back("remove " + service + " " + entry);
    return remove_ok;
  }
};

TEST(TokenStore, SetStoresOrDeletesAndReportsOnlyStoringFailures) {
  struct Case {
    bool reachable, store_ok, remove_ok;
    std::string_view value;
    bool result;
    std::string_view call;  // empty: the store must not be touched
  };
  for (auto [reachable, store_ok, remove_ok, value, result, call] : std::initializer_list<Case>{
           {true, true, true, "v1", true, "store S session_token v1"},
           {true, false, true, "v1", false, "store S session_token v1"},
           {true, true, true, "", true, "remove S session_token"},
           {true, true, false, "", true, "remove S session_token"},
           {false, true, true, "v1", false, ""},
           {false, true, true, "", false, ""},
       }) {
    auto store = std::make_shared<ScriptedStore>();
    store->reachable = reachable;
    store->store_ok = store_ok;
    store->remove_ok = remove_ok;
    TokenStore tokens(store, "S");
    SCOPED_TRACE(testing::Message() << "reachable=" << reachable << " store_ok=" << store_ok
                                    << " remove_ok=" << remove_ok << " value=" << value);
    EXPECT_EQ(tokens.set("session_token", std::string(value)), result);
    if (call.empty())
      EXPECT_TRUE(store->calls.empty());
    else
      EXPECT_EQ(store->calls, std::vector<std::string>{std::string(call)});
  }
}

TEST(TokenStore, GetAsksOnlyAReachableStore) {
  auto store = std::make_shared<ScriptedStore>();
  TokenStore tokens(store, "S");
  EXPECT_EQ(tokens.get("ollama_token"), "tok");
  store->reachable = false;
  EXPECT_EQ(tokens.get("ollama_token"), std::nullopt);
  EXPECT_EQ(store->calls, std::vector<std::string>{"get S ollama_token"});

  TokenStore none(nullptr, "S");
  EXPECT_FALSE(none.available());
  EXPECT_EQ(none.get("ollama_token"), std::nullopt);
  EXPECT_FALSE(none.set("ollama_token", "v"));
}

#ifdef __linux__

// What the real platform store answers when there is nothing to talk to: nothing, false and not
// a word on the output streams.
void expect_silent_refusal(const TokenStore& tokens) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const bool available = tokens.available();
  const auto value = tokens.get(desktop_agent::SESSION_TOKEN_ENTRY);
  const bool stored = tokens.set(desktop_agent::SESSION_TOKEN_ENTRY, "secret-token-value");
  const bool deleted = tokens.set(desktop_agent::SESSION_TOKEN_ENTRY, "");
  // The platform store itself, asked without the availability check in front of it.
  auto platform_store = platform::make_credential_store();
  const auto raw_value = platform_store->get(tokens.service(), "session_token");
  const bool raw_stored = platform_store->store(tokens.service(), "session_token", "v");
  const bool raw_removed = platform_store->remove(tokens.service(), "session_token");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_FALSE(available);
  EXPECT_EQ(value, std::nullopt);
  EXPECT_FALSE(stored);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(raw_value, std::nullopt);
  EXPECT_FALSE(raw_stored);
  EXPECT_FALSE(raw_removed);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// The next two tests point the session bus somewhere before first use: D-Bus keeps a working
// bus connection for the rest of the process, and CTest runs each test in a process of its own.

TEST(PlatformTokenStore, WithoutASessionBus) {
  test_support::TempAgentHome home;
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                              "unix:path=" + (home.root() / "no-such-bus").string());
  test_support::ScopedEnv display("DISPLAY", std::nullopt);
  expect_silent_refusal(desktop_agent::default_token_store());
}

// A session bus of the test's own on which nobody offers a Secret Service and nothing can be
// started on demand. The daemon goes when this process does (killing it earlier would make D-Bus
// end the process, which treats the loss of its session bus as the end of the session).
std::string start_bare_session_bus(const std::filesystem::path& dir) {
  test_support::write_text(dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "";
  const std::string config = "--config-file=" + (dir / "bus.conf").string();
  const std::string log = (dir / "bus.log").string();
  const std::string print = "--print-address=" + std::to_string(pipe_fds[1]);
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                          const_cast<char*>(config.c_str()), const_cast<char*>(print.c_str()),
                          nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(pipe_fds[0]);
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string address;
  char c;
  while (pid > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(pipe_fds[0]);
  return address;
}

TEST(PlatformTokenStore, OnASessionBusWithoutSecretService) {
  test_support::TempAgentHome home;
  const std::string address = start_bare_session_bus(home.root());
  ASSERT_FALSE(address.empty()) << "dbus-daemon did not start: "
                                << test_support::read_text(home.root() / "bus.log");
  test_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  expect_silent_refusal(desktop_agent::default_token_store());
}

#endif

}  // namespace
