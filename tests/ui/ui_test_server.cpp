// The program's local API with the engine and the web user interface, started exactly as the
// program starts it, behind a loopback fake web service and a loopback model server: what the
// browser tests of tests/ui drive. Prints one JSON line (address, token, folders) and runs until
// its standard input closes or it receives SIGTERM.
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "orlenza/launcher.hpp"
#include "orlenza/server.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::FakeOllama;
using test_support::FakeWeb;

namespace {

// A device token whose "sub" names the paired account; the signature is never checked.
const std::string DEVICE_TOKEN =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJzdWIiOiJqYW5hLm5vdmFrb3ZhIiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2lnbmF0dXJl";

// Answers that the browser test lets go when it has seen what it waits for: the slow question
// and the model download's end. Opened by a line "open NAME" on the standard input.
struct Gates {
  std::shared_ptr<test_support::Gate> chat = std::make_shared<test_support::Gate>();
  std::shared_ptr<test_support::Gate> pull = std::make_shared<test_support::Gate>();

  void open(const std::string& name) {
    if (name == "chat") chat->open();
    if (name == "pull") pull->open();
  }
};

// The model server's script: a receipt for every vision request, a plan chosen by the words of
// each question, and a model download that either streams its progress to success or is
// refused.
void script_models(FakeOllama& ollama, const Gates& gates) {
  ollama.set_models({"qwen2.5vl:3b", "qwen3:8b"});
  ollama.on_chat([chat = gates.chat](const json::object& body, int) {
    if (!body.contains("think")) {
      Answer receipt = FakeOllama::chat_answer(
          R"({"vendor": "Tesco Stores", "date": "2025-03-14", "amount": "389,90 Kč", )"
          R"("vat_amount": "67,67"})");
      // Reading takes a while, as it does for a real model: a pass shows its progress.
      receipt.head_delay = 1500ms;
      return receipt;
    }
    const auto& messages = body.at("messages").as_array();
    std::string question(messages.back().as_object().at("content").as_string());
    auto has = [&](std::string_view word) { return question.find(word) != std::string::npos; };
    if (has("počasí"))
      return FakeOllama::chat_answer(R"({"operation": "count", "unanswerable": true})");
    if (has("Tesca"))
      return FakeOllama::chat_answer(
          R"({"operation": "count", "agent": "faktura",
              "filters": [{"field": "vendor", "op": "contains", "value": "Tesco"}],
              "unanswerable": false})");
    if (has("servis"))
      return FakeOllama::chat_answer(
          R"({"operation": "count", "agent": "auto-servis", "unanswerable": false})");
    Answer answer = FakeOllama::chat_answer(
        R"({"operation": "sum", "field": "amount", "agent": "paragon",
            "filters": [{"field": "vendor", "op": "contains", "value": "Albert"}],
            "unanswerable": false})");
    // A slow answer keeps the question running while the test asks a second one.
    if (has("pomalu")) answer.held_by = chat;
    return answer;
  });
  ollama.on_pull([pull = gates.pull](const json::object& body, int) {
    if (std::string_view(body.at("model").as_string()).find("neexistuje") != std::string::npos)
      return Answer::json(R"({"error":"pull model manifest: file does not exist"})", 500);
    if (std::string_view(body.at("model").as_string()).find("pomaly") != std::string::npos) {
      // Reports a first step, then keeps the download running until it is cancelled.
      Answer slow =
          FakeOllama::pull_stream({"{\"status\":\"pulling 9f3c\",\"completed\":1,\"total\":4}\n",
                                   "{\"status\":\"success\"}\n"});
      slow.piece_delay = std::chrono::hours(1);
      return slow;
    }
    const std::int64_t total = 2'362'232'012;
    std::vector<std::string> pieces{"{\"status\":\"pulling manifest\"}\n"};
    for (int step = 0; step <= 4; ++step)
      pieces.push_back(base::json_io::write(json::object{{"status", "pulling 6a0746a1ec1a"},
                                                         {"digest", "sha256:6a0746a1ec1a"},
                                                         {"total", total},
                                                         {"completed", total * step / 4}}) +
                       "\n");
    // The download rests at its last progress until the test has seen it.
    const std::size_t progress_shown = pieces.size();
    pieces.push_back("{\"status\":\"verifying sha256 digest\"}\n");
    pieces.push_back("{\"status\":\"success\"}\n");
    Answer answer = FakeOllama::pull_stream(std::move(pieces));
    answer.piece_delay = 400ms;
    answer.held_by = pull;
    answer.held_at = progress_shown;
    return answer;
  });
}

constexpr int SERVICE_VISITS = 300;

void seed_documents(const desktop_agent::AppConfig& cfg) {
  using desktop_agent::agent_folder;
  auto agents = desktop_agent::load_agents();
  auto folder_of = [&](std::string_view id) {
    for (const auto& a : agents)
      if (a.id == id) return agent_folder(cfg, &a);
    throw std::runtime_error("unknown agent");
  };
  // Many service visits, so that a count rests on hundreds of sources. Written first: the
  // documents below are the newest in the results list.
  for (int n = 0; n < SERVICE_VISITS; ++n) {
    char date[16];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + n % 12, 1 + n % 28);
    test_support::write_analysed(
        folder_of("auto-servis"), fmt::format("servis-{:03}.jpg", n), "auto-servis",
        json::object{
            {"date", date}, {"vendor", "Autoservis Novák"}, {"odometer_km", 40000 + n * 500}});
  }
  test_support::write_analysed(folder_of("paragon"), "albert-2025-03-07.jpg", "paragon",
                               json::object{{"vendor", "Albert Hypermarket"},
                                            {"date", "2025-03-07"},
                                            {"amount", 1250.5},
                                            {"vat_amount", 217.02},
                                            {"payment_method", "karta"}});
  test_support::write_analysed(
      folder_of("faktura"), "faktura-elektrina.pdf", "faktura",
      json::object{{"vendor", "ČEZ Prodej"},
                   {"date", "2025-02-20"},
                   {"due_date", "2025-03-05"},
                   {"amount", 24890.0},
                   {"variable_symbol", nullptr}},
      json::object{{"first_page_only", true},
                   {"alerts", json::array{json::object{{"field", "amount"},
                                                       {"level", "info"},
                                                       {"message", "Vysoká faktura: 24890.0 Kč."},
                                                       {"file", "faktura-elektrina.pdf"}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts: only the wait at the end receives them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  try {
    fs::path ui_dir = argc > 1 ? fs::path(argv[1]) : orlenza::get_ui_dir();
    test_support::TempAgentHome home;
    FakeWeb web;
    web.add_account(
        "jana", "tajne-heslo",
        json::object{{"id", 7}, {"username", "jana"}, {"display_name", "Jana Nováková"}},
        "session-jana");
    web.add_pair_code("ABCDEF23", DEVICE_TOKEN, 7);
    FakeOllama models;
    auto gates = std::make_shared<Gates>();
    script_models(models, *gates);

    desktop_agent::AppConfig cfg;
    cfg.ollama_url = models.url();
    cfg.server_url = web.url();
    cfg.base_folder = (home.root() / "Doklady").string();
    desktop_agent::save_config(cfg);
    seed_documents(cfg);
    auto fixture = home.root() / "fixture.jpg";
    test_support::write_text(fixture,
                             test_support::make_raster(test_support::RasterFixture(800, 600)));

    auto handle = orlenza::start_studio_with_system({.static_dir = ui_dir, .run_engine = true});
    json::object folders;
    for (const auto& a : desktop_agent::load_agents())
      folders[a.id] = desktop_agent::agent_folder(cfg, &a).string();
    std::cout << base::json_io::write(json::object{{"url", handle.url},
                                                   {"token", handle.token},
                                                   {"home", home.home().string()},
                                                   {"documents", cfg.base_folder},
                                                   {"folders", std::move(folders)},
                                                   {"fixture", fixture.string()}})
              << std::endl;

    // The test's end closes our input; a test runner that dies does the same.
    std::thread([gates] {
      for (std::string line; std::getline(std::cin, line);)
        if (line.starts_with("open ")) gates->open(line.substr(5));
      kill(getpid(), SIGTERM);
    }).detach();
    int received = 0;
    sigwait(&quit, &received);
    handle.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ui_test_server: " << e.what() << std::endl;
    return 1;
  }
}
