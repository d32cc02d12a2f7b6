// The program on a disk that refuses writes: a tiny tmpfs mounted over the agent home in a user
// and mount namespace of its own (no privileges needed where the system allows user
// namespaces), either full or read-only. Every save says in Czech what happened, and nothing
// that was stored before is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json_io.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::eventually;

const std::string NO_SPACE =
    "Na disku není místo pro zápis. Uvolněte místo na disku a zkuste to znovu.";
const std::string READ_ONLY =
    "Disk je jen pro čtení, nelze na něj zapisovat. Připojte ho pro zápis a zkuste to znovu.";

// Mounts a tmpfs of `size` over `$2`, fills it with the seed folder's files, then makes it
// full, read-only or leaves it as it is, and runs the command that follows.
constexpr const char* SMALL_DISK_SCRIPT = R"(set -e
mount -t tmpfs -o size="$1" zk-small-disk "$2"
cp -a "$3"/. "$2"/
case "$4" in
  full) dd if=/dev/zero of="$2/fill" bs=4096 2>/dev/null || true ;;
  read-only) mount -o remount,ro "$2" ;;
esac
shift 4
exec "$@")";

std::vector<std::string> on_small_disk(const fs::path& mount_point, const fs::path& seed,
                                       const std::string& state,
                                       const std::vector<std::string>& command) {
  std::vector<std::string> args{
      "--user", "--map-root-user",    "--mount",     "sh", "-c", SMALL_DISK_SCRIPT, "sh",
      "4m",     mount_point.string(), seed.string(), state};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

struct FullDiskTest : ::testing::Test {
  test_support::TempAgentHome home;
  test_support::FakeWeb web;
  test_support::FakeOllama ollama;
  fs::path seed = home.root() / "seed";
  std::string stored_config;

  FullDiskTest() {
    fs::create_directories(home.home());
    fs::create_directories(home.user_home());
    web.add_account("jana", "tajne heslo", json::object{{"id", 7}, {"username", "jana"}},
                    "session-token-of-jana");
    json::object cfg{{"server_url", web.url()},
                     {"ollama_url", ollama.url()},
                     {"base_folder", (home.home() / "Doklady").string()},
                     {"username", "eva"}};
    stored_config = base::json_io::write(cfg, base::json_io::FILE_2);
    test_support::write_text(seed / "config.json", stored_config);
    test_support::write_text(seed / "device_id", "device-of-this-pc");
    test_support::write_text(seed / "studio_config.json",
                             R"({"heartbeat_enabled": true, "device_name": "Kancelář"})");
    test_support::write_text(seed / "Doklady" / "Paragony" / "uctenka.jpg",
                             test_support::make_raster({320, 200}));
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZENTADOK_AGENT_HOME", home.home().string()},
            {"HOME", home.user_home().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()},
            // No Secret Service: the tokens would go to config.json, which cannot be written.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string()}};
  }
};

// A command of the command line on a full and on a read-only disk.
TEST_F(FullDiskTest, CommandsSayWhatTheDiskRefused) {
  struct Case {
    std::string state;
    std::vector<std::string> command;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"full", {"login", "jana", "--password-stdin"}, NO_SPACE},
           {"read-only", {"login", "jana", "--password-stdin"}, READ_ONLY},
           {"full", {"pair", "ABCD-EF23"}, NO_SPACE},
           {"read-only", {"pair", "ABCD-EF23"}, READ_ONLY},
       }) {
    web.add_pair_code("ABCDEF23", "device-token", 9);  // each code pairs once
    std::vector<std::string> command{ORLENZA_EXE};
    command.insert(command.end(), c.command.begin(), c.command.end());
    // The password on standard input, through a file outside the small disk.
    const fs::path input = home.root() / "password";
    test_support::write_text(input, "tajne heslo\n");
    std::vector<std::string> args = on_small_disk(
        home.home(), seed, c.state, {"sh", "-c", "exec \"$@\" < \"$0\"", input.string()});
    args.insert(args.end(), command.begin(), command.end());
    ChildProcess run("/usr/bin/unshare", args, env());
    const auto code = run.wait(60s);
    EXPECT_EQ(code, 1) << c.state << " " << c.command[0] << ": " << run.output();
    EXPECT_EQ(run.output(), c.message + "\n") << c.state << " " << c.command[0];
  }
  // The web service was asked each time: the refusal came from the disk.
  EXPECT_EQ(web.requests_to("POST", "/api/auth/login").size(), 2u);
  EXPECT_EQ(web.requests_to("POST", "/api/studio/pair/complete").size(), 2u);
}

// The running program on a disk that fills up while it runs: each save through the local API
// answers the disk's message, the pass reports it, and the files stored before stay as they
// were.
TEST_F(FullDiskTest, TheLocalApiAndThePassSayThatTheDiskIsFull) {
  // No vision model at first: the first pass stops before the document.
  ollama.set_models({"qwen3:8b"});
  ollama.on_chat([](const json::object& body, int) {
    if (body.contains("think"))
      return test_support::FakeOllama::chat_answer(
          R"({"operation": "count", "agent": "paragon", "filters": [], "unanswerable": false})");
    return test_support::FakeOllama::chat_answer(
        R"({"vendor": "Albert", "date": "31.1.2025", "amount": "250 Kč"})");
  });
  web.add_pair_code("ABCDEF23", "device-token", 9);
  ChildProcess program("/usr/bin/unshare",
                       on_small_disk(home.home(), seed, "room", {ORLENZA_EXE, "--no-window"}),
                       env());
  ASSERT_TRUE(program.wait_for_line("[Orlenza] Místní server spuštěn: ", 60s)) << program.output();
  // The program's own view of its agent home, inside its mount namespace.
  const fs::path inside =
      fs::path("/proc/" + std::to_string(program.pid()) + "/root") / home.home().relative_path();
  std::string start_url;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(inside / "orlenza.url");
    return bool(std::getline(in, start_url)) && start_url.find("#token=") != std::string::npos;
  })) << program.output();
  const std::string base = start_url.substr(0, start_url.find("/#token="));
  const std::string token = start_url.substr(start_url.find("#token=") + 7);
  auto call = [&](std::string method, std::string path, std::string body = {}) {
    net::Request request;
    request.method = std::move(method);
    request.url = base + path;
    request.headers = {{"x-studio-token", token}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeouts = net::Timeouts::all(60s);
    net::HttpClient client;
    return net::run_blocking(client.send(std::move(request)));
  };
  // The engine's last error once its cycle has ended (a wake-up during a cycle brings none).
  auto engine_error = [&] {
    auto status = base::json_io::parse_object(call("GET", "/api/status").body);
    const json::value& error = status.at("engine").at("last_error");
    if (status.at("engine").at("state") == "working" || !error.is_string()) return std::string();
    return std::string(error.get_string());
  };
  ASSERT_TRUE(eventually([&] { return !engine_error().empty(); })) << program.output();

  // Fill the disk to the last block.
  {
    std::ofstream fill(inside / "fill", std::ios::binary);
    const std::string block(65536, '\0');
    while (fill.write(block.data(), block.size())) {
    }
  }

  ollama.set_models({"qwen2.5vl:7b", "qwen3:8b"});
  ASSERT_EQ(call("POST", "/api/run").status, 200);
  EXPECT_TRUE(eventually([&] { return engine_error() == NO_SPACE; })) << engine_error();
  auto events = base::json_io::parse(call("GET", "/api/events").body);
  std::vector<std::string> messages;
  for (const auto& e : events.as_object().at("events").as_array())
    messages.push_back(std::string(e.at("message").as_string()));
  EXPECT_NE(std::find(messages.begin(), messages.end(), NO_SPACE), messages.end())
      << base::json_io::write(events);

  struct Case {
    std::string method, path, body;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", "/api/settings", R"({"poll_seconds": 60})"},
           {"POST", "/api/system/heartbeat_settings", R"({"device_name": "Notebook"})"},
           {"POST", "/api/system/pair-code", R"({"code": "ABCD-EF23"})"},
           {"POST", "/api/chat", R"({"message": "Kolik mám účtenek?"})"},
       }) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, base::json_io::write(json::object{{"detail", NO_SPACE}})) << c.path;
  }
  EXPECT_EQ(test_support::read_text(inside / "config.json"), stored_config);
  EXPECT_EQ(test_support::read_text(inside / "studio_config.json"),
            R"({"heartbeat_enabled": true, "device_name": "Kancelář"})");
  EXPECT_FALSE(fs::exists(inside / "Doklady" / "Paragony" / "uctenka.jpg.zentadok.json"));
  program.send(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0) << program.output();
}

}  // namespace
