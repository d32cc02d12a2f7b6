#include "orlenza/system_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json_io.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace desktop_agent;
using namespace desktop_agent::studio_api;
using namespace std::chrono_literals;
using test_support::FakeOllama;

// Autostart that records in memory, for the endpoint's own logic.
struct MemoryAutostart : platform::Autostart {
  bool on = false;
  bool can = true;
  // Whether what set_enabled wrote would start.
  bool starts = true;
  std::optional<std::string> refuse;
  platform::AutostartStatus status() override {
    const bool enabled = on && starts;
    return {.enabled = enabled, .path = enabled ? "\"/x/orlenza\"" : "", .supported = can};
  }
  void set_enabled(bool enabled) override {
    if (refuse) throw platform::AutostartError(*refuse);
    on = enabled;
  }
  bool supported() const override { return can; }
};

// A credential store that stops answering while frozen, like a keyring daemon that hangs.
struct FreezableStore : test_support::MemoryCredentialStore {
  std::mutex gate;
  std::condition_variable thawed;
  bool frozen = false;

  void set_frozen(bool value) {
    {
      std::lock_guard lock(gate);
      frozen = value;
    }
    thawed.notify_all();
  }
  void wait_while_frozen() {
    std::unique_lock lock(gate);
    thawed.wait(lock, [this] { return !frozen; });
  }
  bool available() override {
    wait_while_frozen();
    return MemoryCredentialStore::available();
  }
  std::optional<std::string> get(const std::string& service, const std::string& entry) override {
    wait_while_frozen();
    return MemoryCredentialStore::get(service, entry);
  }
};

// The local API with the system endpoints over a fake model server; the desktop opener only
// records what it was asked to open.
struct SystemApiTest : ::testing::Test {
  test_support::TempAgentHome home;
  std::shared_ptr<FreezableStore> store = std::make_shared<FreezableStore>();
  TokenStore tokens{store, "system-test"};
  std::chrono::milliseconds credential_wait = CREDENTIAL_WAIT;
  // Declared before the handle, whose endpoints use it: it goes last.
  boost::asio::thread_pool pool{2};
  FakeOllama ollama;
  test_support::TempDir outside;
  std::shared_ptr<orlenza::PullTracker> tracker = std::make_shared<orlenza::PullTracker>();
  std::shared_ptr<MemoryAutostart> autostart = std::make_shared<MemoryAutostart>();
  std::shared_ptr<orlenza::WindowScreen> screen = std::make_shared<orlenza::WindowScreen>();
  std::mutex mutex;
  std::vector<std::string> opened;
  platform::OpenResult open_result = platform::OpenResult::opened;
  std::optional<StudioHandle> handle;
  std::chrono::milliseconds pull_idle_limit = orlenza::PULL_IDLE_TIMEOUT;

  SystemApiTest() {
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    save_config(cfg, tokens);
    fs::create_directories(root() / "Faktury" / "2025");
    fs::create_directories(outside.path() / "Sdilene");
    fs::create_directories(outside.path() / "jinde");
  }
  fs::path root() const { return home.user_home() / "Zentadok"; }

  void start(std::vector<AgentDefinition> agents = {}) {
    EngineRunner::Options runner_options;
    runner_options.workers = pool.get_executor();
    runner_options.settings = std::make_shared<SettingsSource>(
        SettingsOptions{tokens, runner_options.workers, credential_wait});
    runner_options.agents_loader = [agents] { return agents; };
    orlenza::SystemOptions options;
    options.tracker = tracker;
    options.autostart = autostart;
    options.screen = screen;
    options.pull_idle_limit = pull_idle_limit;
    options.open = [this](const std::string& target) {
      std::lock_guard lock(mutex);
      opened.push_back(target);
      return open_result;
    };
    handle.emplace(
        start_studio_server({.runner = std::make_shared<EngineRunner>(std::move(runner_options)),
                             .run_engine = false,
                             .route_groups = {orlenza::system_api_routes(std::move(options))}}));
  }

  net::Response call(std::string method, std::string target, std::string body = {}) const {
    return test_support::studio_call(*handle, std::move(method), std::move(target),
                                     std::move(body));
  }
  std::vector<std::string> opened_now() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::size_t pull_requests() const {
    std::size_t n = 0;
    for (const auto& r : ollama.requests()) n += r.path() == "/api/pull";
    return n;
  }
  json::object wait_for_end() const {
    json::object state;
    if (!test_support::eventually([&] {
          state = base::json_io::parse_object(call("GET", "/api/system/pull-progress").body);
          return state.at("active") == false;
        }))
      ADD_FAILURE() << "the download did not end";
    return state;
  }
  // Polls the progress until its status is `status`.
  bool wait_for_status(std::string_view status) const {
    if (test_support::eventually([&] {
          auto state = base::json_io::parse_object(call("GET", "/api/system/pull-progress").body);
          return state.at("status").as_string() == status;
        }))
      return true;
    ADD_FAILURE() << "the progress never showed " << status;
    return false;
  }
};

std::string detail(const net::Response& response) {
  return base::json_io::write(base::json_io::parse_object(response.body).at("detail"));
}
std::string pull_body(const std::string& model) {
  return base::json_io::write(json::object{{"model", model}});
}

TEST_F(SystemApiTest, EndpointsLieBehindTheStudioToken) {
  start();
  for (std::string path : {"/api/system/hw", "/api/system/dev-mode", "/api/system/pull-progress",
                           "/api/system/autostart"}) {
    auto response = test_support::studio_call(*handle, "GET", path, {}, {}, false);
    EXPECT_EQ(response.status, 401) << path;
  }
}

TEST_F(SystemApiTest, HardwareOfThisMachineAndDevMode) {
  start();
  auto response = call("GET", "/api/system/hw");
  ASSERT_EQ(response.status, 200) << response.body;
  auto record = base::json_io::parse_object(response.body);
  EXPECT_EQ(record.at("cpu").at("name"), json::value(orlenza::_get_cpu_name()));
  EXPECT_EQ(record.at("ram").at("total_gb"), orlenza::_get_ram_info().total_gb);
  EXPECT_FALSE(record.at("gpus").as_array().empty());
  EXPECT_EQ(record.at("is_windows"), false);

  test_support::ScopedEnv dev("ORLENZA_DEV", "1");
  EXPECT_EQ(call("GET", "/api/system/dev-mode").body, R"({"dev_mode":true})");
  test_support::ScopedEnv not_dev("ORLENZA_DEV", "yes");
  EXPECT_EQ(call("GET", "/api/system/dev-mode").body, R"({"dev_mode":false})");
}

TEST_F(SystemApiTest, TwoQuickPullsStartOneDownload) {
  // Each download stays at its start until the test has looked at it.
  auto first_held = std::make_shared<test_support::Gate>();
  auto next_held = std::make_shared<test_support::Gate>();
  ollama.on_pull([=](const json::object&, int index) {
    auto answer = FakeOllama::pull_stream(
        {"{\"status\":\"pulling\",\"completed\":1,\"total\":3}\n", "{\"status\":\"success\"}\n"});
    answer.held_by = index == 0 ? first_held : next_held;
    return answer;
  });
  start();
  auto first = call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b"));
  auto second = call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b"));
  first_held->open();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"model":"qwen2.5vl:7b","message":"Stahování zahájeno."})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail(second), "\"Již probíhá stahování jiného modelu.\"");
  EXPECT_EQ(wait_for_end().at("status"), "Staženo úspěšně");
  EXPECT_EQ(pull_requests(), 1u);

  // A finished download does not stand in the way of the next one.
  auto third = call("POST", "/api/system/pull", pull_body("library/qwen2.5vl:3b-q4_K_M"));
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(base::json_io::parse_object(call("GET", "/api/system/pull-progress").body).at("status"),
            "Zahajuji stahování...");
  next_held->open();
  wait_for_end();
  EXPECT_EQ(base::json_io::parse_object(ollama.requests().back().body).at("model"),
            "library/qwen2.5vl:3b-q4_K_M");
}

TEST_F(SystemApiTest, ModelNamesOutsideTheRulesAreRefusedBeforeAnything) {
  start();
  for (const std::string& model : {std::string("qwen 2.5"), std::string(101, 'a'), std::string(""),
                                   std::string("ä"), std::string("a;b")}) {
    auto response = call("POST", "/api/system/pull", pull_body(model));
    EXPECT_EQ(response.status, 422) << model;
    EXPECT_EQ(base::json_io::parse_object(response.body).at("detail").at(0).at("loc"),
              (json::array{"body", "model"}))
        << model;
  }
  EXPECT_EQ(call("POST", "/api/system/pull", "{}").status, 422);
  EXPECT_EQ(call("POST", "/api/system/pull", pull_body(std::string(100, 'a'))).status, 200);
  wait_for_end();
}

TEST_F(SystemApiTest, AHomeNetworkServerNotAllowedIsRefusedWithoutARequest) {
  AppConfig cfg = load_config(tokens);
  cfg.ollama_url = "http://192.168.1.10:11434";
  save_config(cfg, tokens);
  start();
  auto response = call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b"));
  EXPECT_EQ(response.status, 422);
  EXPECT_NE(detail(response).find("Ollama musí běžet na tomto počítači"), std::string::npos);
  EXPECT_EQ(tracker->state().at("status"), "Připraveno");
}

TEST_F(SystemApiTest, AnUnreachableServerEndsTheDownloadAsFailed) {
  test_support::RefusingPort refusing;
  AppConfig cfg = load_config(tokens);
  cfg.ollama_url = refusing.url();
  save_config(cfg, tokens);
  start();
  ASSERT_EQ(call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b")).status, 200);
  auto state = wait_for_end();
  EXPECT_EQ(state.at("status"), "Chyba stahování");
  EXPECT_EQ(state.at("error"), json::value("Nelze se připojit k Ollamě (" + refusing.url() +
                                           "). Ujistěte se, že služba běží."));
}

TEST_F(SystemApiTest, StoppingTheServerEndsARunningDownload) {
  ollama.on_pull([](const json::object&, int) {
    test_support::Answer answer;
    answer.never = true;
    return answer;
  });
  start();
  ASSERT_EQ(call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b")).status, 200);
  // The download waits for the model server's answer, which never comes.
  ASSERT_TRUE(test_support::eventually([&] { return pull_requests() == 1; }));
  auto started = std::chrono::steady_clock::now();
  handle->stop();
  // Far below the stream's own time limits, which a stop that did not cancel would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(tracker->state().at("error"), "Stahování bylo přerušeno ukončením programu.");
}

// A download the user cancels, and one whose server falls silent, both end at once and leave
// the way open for the next download.
TEST_F(SystemApiTest, ACancelledOrStalledDownloadEndsAndTheNextOneMayStart) {
  ollama.on_pull([](const json::object&, int index) {
    if (index == 2) return FakeOllama::pull_stream({"{\"status\":\"success\"}\n"});
    auto answer = FakeOllama::pull_stream(
        {"{\"status\":\"pulling\",\"completed\":1,\"total\":2}\n", "{\"status\":\"success\"}\n"});
    answer.piece_delay = std::chrono::hours(1);
    return answer;
  });
  // The usual idle limit first: only the cancel can end this download, however slow the test.
  start();
  // Nothing running: a cancel is harmless.
  EXPECT_EQ(call("POST", "/api/system/pull-cancel").body, R"({"ok":true})");
  EXPECT_EQ(tracker->state().at("status"), "Připraveno");

  ASSERT_EQ(call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b")).status, 200);
  ASSERT_TRUE(wait_for_status("pulling"));
  auto cancel = call("POST", "/api/system/pull-cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"ok":true})");
  auto state = base::json_io::parse_object(call("GET", "/api/system/pull-progress").body);
  EXPECT_EQ(state.at("active"), false);
  EXPECT_EQ(state.at("status"), "Stahování zrušeno");
  EXPECT_EQ(state.at("error"), "Stahování bylo zrušeno.");
  EXPECT_EQ(state.at("percent"), 50.0);

  // A short idle limit for the server that falls silent.
  pull_idle_limit = 2s;
  start();
  ASSERT_EQ(call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b")).status, 200);
  state = wait_for_end();
  EXPECT_EQ(state.at("status"), "Chyba stahování");
  EXPECT_EQ(state.at("error"),
            "Ollama přestala odpovídat, stahování bylo ukončeno. Zkuste ho spustit znovu "
            "(ReadTimeout).");

  ASSERT_EQ(call("POST", "/api/system/pull", pull_body("qwen2.5vl:7b")).status, 200);
  EXPECT_EQ(wait_for_end().at("status"), "Staženo úspěšně");
  EXPECT_EQ(pull_requests(), 3u);
}

TEST_F(SystemApiTest, AutostartAnswers) {
  start();
  EXPECT_EQ(call("GET", "/api/system/autostart").body,
            R"({"enabled":false,"path":"","supported":true})");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("POST", "/api/system/autostart", R"({"enabled":true})").body,
              R"({"enabled":true,"supported":true})");
  EXPECT_EQ(call("GET", "/api/system/autostart").body,
            R"({"enabled":true,"path":"\"/x/orlenza\"","supported":true})");
  EXPECT_EQ(call("POST", "/api/system/autostart", R"({"enabled":"ano"})").status, 422);

  // The answer is the entry as read back: one that would not start is not reported enabled.
  autostart->starts = false;
  EXPECT_EQ(call("POST", "/api/system/autostart", R"({"enabled":true})").body,
            R"({"enabled":false,"supported":true})");
  autostart->starts = true;

  autostart->refuse = "Permission denied";
  auto refused = call("POST", "/api/system/autostart", R"({"enabled":false})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(detail(refused), "\"Nepodařilo se upravit automatické spouštění: Permission denied\"");

  autostart->can = false;
  EXPECT_EQ(call("GET", "/api/system/autostart").body,
            R"({"enabled":false,"path":"","supported":false})");
  EXPECT_EQ(call("POST", "/api/system/autostart", R"({"enabled":true})").body,
            R"({"enabled":false,"supported":false})");
}

TEST_F(SystemApiTest, OpenFolderOnlyTheRootAndAgentFolders) {
  AgentDefinition shared;
  shared.id = "sdilene";
  shared.name = "Sdílené";
  shared.target_local_folder = (outside.path() / "Sdilene").string();
  start({shared});
  fs::create_directories(home.user_home() / "Zentadok-kopie");
  fs::create_directory_symlink(outside.path() / "jinde", root() / "odkaz");
  const fs::path canonical_root = fs::canonical(root());
  struct Case {
    std::string folder;
    int status;
    std::string opened;
  };
  for (const auto& [folder, status, opened] : std::vector<Case>{
           {root().string(), 200, canonical_root.string()},
           {(root() / "Faktury" / ".." / "Faktury" / "2025").string(), 200,
            (canonical_root / "Faktury" / "2025").string()},
           {"~/Zentadok/Faktury", 200, (canonical_root / "Faktury").string()},
           {(outside.path() / "Sdilene").string(), 200,
            fs::canonical(outside.path() / "Sdilene").string()},
           {(home.user_home() / "Zentadok-kopie").string(), 403, ""},
           {(root() / "odkaz").string(), 403, ""},
           {(root() / ".." / "Zentadok-kopie").string(), 403, ""},
           {outside.path().string(), 403, ""},
           {(outside.path() / "neni").string(), 404, ""},
           {(root() / "neni").string(), 404, ""},
       }) {
    std::size_t before = opened_now().size();
    auto response = call("POST", "/api/system/open-folder",
                         base::json_io::write(json::object{{"folder", folder}}));
    EXPECT_EQ(response.status, status) << folder << " " << response.body;
    auto calls = opened_now();
    if (status == 200) {
      EXPECT_EQ(response.body,
                base::json_io::write(json::object{{"ok", true}, {"folder", opened}}));
      ASSERT_EQ(calls.size(), before + 1) << folder;
      EXPECT_EQ(calls.back(), opened);
    } else {
      EXPECT_EQ(calls.size(), before) << folder;
      EXPECT_EQ(detail(response), status == 403 ? "\"Přístup k této složce není povolen.\""
                                                : "\"Složka neexistuje.\"");
    }
  }
  EXPECT_EQ(call("POST", "/api/system/open-folder", R"({"folder":""})").status, 422);

  // The file manager's own verdict does not matter; a handler that cannot start does.
  std::string body = base::json_io::write(json::object{{"folder", root().string()}});
  {
    std::lock_guard lock(mutex);
    open_result = platform::OpenResult::failed;
  }
  EXPECT_EQ(call("POST", "/api/system/open-folder", body).status, 200);
  {
    std::lock_guard lock(mutex);
    open_result = platform::OpenResult::not_started;
  }
  auto failed = call("POST", "/api/system/open-folder", body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(detail(failed),
            "\"Nelze otevřít složku: program pro otevírání složek nelze spustit.\"");
}

TEST_F(SystemApiTest, OpenBrowserSchemesHostsAndUserInformation) {
  start();
  struct Case {
    std::string url;
    int status;
    std::string answer_or_detail;
  };
  for (const auto& [url, status, said] : std::vector<Case>{
           {"https://zentadok.cz/navod?x=1#a", 200, "https://zentadok.cz/navod?x=1#a"},
           {"  HTTPS://example.com  ", 200, "HTTPS://example.com"},
           {"http://localhost:5173/", 200, "http://localhost:5173/"},
           {"http://127.0.0.1:8080/x", 200, "http://127.0.0.1:8080/x"},
           {"http://[::1]:8080/", 200, "http://[::1]:8080/"},
           {"http://LOCALHOST", 200, "http://LOCALHOST"},
           {"http://192.168.1.10:8080/", 422,
            "Nezabezpečené HTTP je povoleno pouze pro localhost."},
           {"http://localhost.example/", 422,
            "Nezabezpečené HTTP je povoleno pouze pro localhost."},
           {"http://127.0.0.2/", 422, "Nezabezpečené HTTP je povoleno pouze pro localhost."},
           {"zentadok.cz", 422, "Povoleno je pouze https:// nebo lokální http://."},
           {"file:///etc/passwd", 422, "Povoleno je pouze https:// nebo lokální http://."},
           {"javascript:alert(1)", 422, "Povoleno je pouze https:// nebo lokální http://."},
           {"https://jana:heslo@example.com/", 422,
            "URL s uživatelským jménem nebo heslem není povoleno."},
           {"https://jana@example.com/", 422,
            "URL s uživatelským jménem nebo heslem není povoleno."},
           {"ftp://jana@example.com/", 422, "URL s uživatelským jménem nebo heslem není povoleno."},
           {"https://[::1/", 422, "Neplatná adresa URL."},
           {"https://[nonsense]/", 422, "Neplatná adresa URL."},
           // No server named: a local file for some openers.
           {"https:/etc/passwd", 422, "Neplatná adresa URL."},
           {"https:///etc/passwd", 422, "Neplatná adresa URL."},
           {"http://:8080/", 422, "Neplatná adresa URL."},
           // Control characters inside, which trimming leaves.
           {"https://example.com/\nx", 422, "Neplatná adresa URL."},
           {"https://example.com/\r\nSet-Cookie: a=b", 422, "Neplatná adresa URL."},
           {"https://example.com/\x1b[2J", 422, "Neplatná adresa URL."},
           {"https://example.com/\x7f", 422, "Neplatná adresa URL."},
           {"https://example.com/\u0085x", 422, "Neplatná adresa URL."},
       }) {
    std::size_t before = opened_now().size();
    auto response =
        call("POST", "/api/system/open-browser", base::json_io::write(json::object{{"url", url}}));
    EXPECT_EQ(response.status, status) << url << " " << response.body;
    if (status == 200) {
      EXPECT_EQ(response.body, base::json_io::write(json::object{{"ok", true}, {"url", said}}));
      ASSERT_EQ(opened_now().size(), before + 1);
      EXPECT_EQ(opened_now().back(), said);
    } else {
      EXPECT_EQ(detail(response), "\"" + said + "\"") << url;
      EXPECT_EQ(opened_now().size(), before) << url;
    }
  }
}

// The page's screen is kept as given (the launcher encodes it into the return address); a body
// that is not a short text changes nothing.
TEST_F(SystemApiTest, TheWindowScreenIsKeptAsThePageReportsIt) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string kept;
  };
  for (const auto& [body, status, kept] : std::vector<Case>{
           {R"({"screen": "/doklady"})", 200, "/doklady"},
           {R"({"screen": ""})", 200, ""},
           {R"({"screen": "/dotazy?x=1&y=2"})", 200, "/dotazy?x=1&y=2"},
           {R"({"screen": 7})", 422, "/dotazy?x=1&y=2"},
           {R"({})", 422, "/dotazy?x=1&y=2"},
           {R"({"screen": ")" + std::string(201, 'a') + R"("})", 422, "/dotazy?x=1&y=2"},
       }) {
    auto response = call("POST", "/api/system/window-screen", body);
    EXPECT_EQ(response.status, status) << body;
    if (status == 200) {
      EXPECT_EQ(response.body, base::json_io::write(json::object{{"ok", true}}));
    }
    EXPECT_EQ(screen->get(), kept) << body;
  }
}

// A hung credential store holds no request: their settings loads give up after their bound.
TEST_F(SystemApiTest, AFrozenCredentialStoreHoldsNoSystemRequest) {
  credential_wait = 200ms;
  start();
  store->set_frozen(true);
  struct Thaw {
    FreezableStore& store;
    ~Thaw() { store.set_frozen(false); }
  } thaw{*store};
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string folder = fs::canonical(root()).string();
  for (const auto& [target, body, status, answer] : std::vector<Case>{
           {"/api/system/open-folder", base::json_io::write(json::object{{"folder", folder}}), 503,
            base::json_io::write(json::object{{"detail", SETTINGS_LOAD_TIMEOUT}})},
           {"/api/system/pull", pull_body("qwen2.5vl:7b"), 503,
            base::json_io::write(json::object{{"detail", SETTINGS_LOAD_TIMEOUT}})}}) {
    auto response = call("POST", target, body);
    EXPECT_EQ(response.status, status) << target << " " << response.body;
    EXPECT_EQ(response.body, answer) << target;
  }
  EXPECT_TRUE(opened_now().empty());
  EXPECT_EQ(pull_requests(), 0u);
}

TEST(FolderWithin, WholeComponentsOnly) {
  struct Case {
    std::string folder, root;
    bool inside;
  };
  for (const auto& [folder, root, inside] : std::initializer_list<Case>{
           {"/home/jana/Zentadok", "/home/jana/Zentadok", true},
           {"/home/jana/Zentadok/a/b", "/home/jana/Zentadok", true},
           {"/home/jana/Zentadok", "/home/jana/Zentadok/", true},
           {"/home/jana/Zentadok2", "/home/jana/Zentadok", false},
           {"/home/jana", "/home/jana/Zentadok", false},
           {"/", "/home", false},
       })
    EXPECT_EQ(orlenza::folder_within(folder, root), inside) << folder << " in " << root;
}

}  // namespace
