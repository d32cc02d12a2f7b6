// The whole road of one document through the running program: a receipt photo in the web
// inbox is downloaded by the engine into the receipts folder, read by the model into a
// sidecar, listed by /api/results, and summed by a question in the chat — every peer real
// on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "platform/files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeOllama;
using test_support::FakeWeb;

namespace {

// The fakes are set up and their addresses saved in the configuration before the engine starts.
// From then on the test only watches: first the sidecar on disk, then the engine's events, then
// the API's answers.
TEST(DocumentRoad, FromTheWebInboxToAnAnswerWithItsSource) {
  test_support::LocalApi api{"road-test"};
  auto& home = api.home;
  auto& tokens = api.tokens;
  FakeOllama ollama;
  FakeWeb web;
  ollama.set_models({"qwen2.5vl:7b", "qwen3:8b"});
  // The vision request gets the receipt's fields, the planning request a sum plan.
  ollama.on_chat([](const json::object& body, int) {
    // Both kinds of request arrive at the same chat handler; the "think" key is what tells a
    // planning request from a vision request.
    if (body.contains("think"))
      return FakeOllama::chat_answer(
          R"({"operation": "sum", "field": "amount", "agent": "paragon",
              "filters": [{"field": "vendor", "op": "contains", "value": "Albert"}],
              "unanswerable": false})");
    // The date and the amount are written the Czech way on purpose: the results below must show
    // them as 2025-01-31 and 1250.5.
    return FakeOllama::chat_answer(
        R"({"vendor": "Albert Hypermarket", "date": "31.1.2025", "amount": "1 250,50 Kč"})");
  });
  // The same token goes into the configuration as `session_token`, and user 7 is the owner of the
  // document.
  web.accept_token("device-token");
  web.add_document(json::object{{"id", 42},
                                {"user_id", 7},
                                {"category_name", "Účtenka"},
                                {"original_filename", "Účtenka Albert.jpg"},
                                {"created_at", "2025-01-31T08:15:00Z"}},
                   FakeWeb::file(test_support::make_raster({800, 600}), "image/jpeg"));

  AppConfig cfg;
  cfg.ollama_url = ollama.url();
  cfg.server_url = web.url();
  cfg.session_token = "device-token";
  cfg.user_id = 7;
  cfg.base_folder = (home.root() / "Doklady").string();
  // Saved before the start, because the fakes' addresses are known only once they run and the
  // engine needs them from its first pass.
  save_config(cfg, tokens);

  api.start({.run_engine = true});
  auto& runner = api.runner;
  auto& handle = *api.handle;

  // The expected name joins the day of `created_at`, the id 42 and the original name without
  // accents and blanks: "Účtenka Albert.jpg" becomes "Uctenka_Albert.jpg". The category "Účtenka"
  // leads to the folder "Paragony".
  auto document = home.root() / "Doklady" / "Paragony" / "2025-01-31_42_Uctenka_Albert.jpg";
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(sidecar_path(document)); }))
      << "no sidecar";
  // The sidecar can appear while the pass is still running, so the test waits for its end before
  // it reads the events.
  ASSERT_TRUE(test_support::eventually([&] { return runner->state() != "working"; }));

  std::vector<std::string> messages;
  for (const auto& e : runner->events_since())
    messages.push_back(std::string(e.at("message").as_string()));
  // The whole list is compared, so an additional message, such as an error or a second download,
  // fails the test as well as a missing one.
  EXPECT_EQ(messages, (std::vector<std::string>{"Staženo nových dokumentů: 1.",
                                                "Agent paragon: zpracováno 1."}));

  auto results = test_support::studio_call(handle, "GET", "/api/results");
  ASSERT_EQ(results.status, 200) << results.body;
  auto entry = base::json_io::parse(results.body).as_array().at(0).as_object();
  EXPECT_EQ(entry.at("file").as_string(), "2025-01-31_42_Uctenka_Albert.jpg");
  // Compared as text, which also fixes the order of the keys and demands an explicit null for each
  // field the model did not give.
  EXPECT_EQ(base::json_io::write(entry.at("data")),
            R"({"vendor":"Albert Hypermarket","date":"2025-01-31","amount":1250.5,)"
            R"("vat_amount":null,"vat_rate":null,"ico":null,"payment_method":null})");
  EXPECT_TRUE(entry.at("needs_review").as_bool());

  // The plan is scripted, so the wording of the question does not decide the result. What is
  // tested is carrying the plan out: the filter "contains Albert" has to match "Albert
  // Hypermarket" and sum its amount.
  auto answer = test_support::studio_call(handle, "POST", "/api/chat",
                                          R"({"message": "Kolik jsem utratil v Albertu?"})",
                                          {{"Content-Type", "application/json"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto reply = base::json_io::parse(answer.body).as_object();
  EXPECT_TRUE(reply.at("ok").as_bool()) << answer.body;
  // The blanks in the amount are no-break spaces, so 1250.5 must appear as 1 250,50 Kč with U+00A0
  // in both places; ordinary spaces would not match.
  EXPECT_NE(std::string(reply.at("answer").as_string()).find("1\u00a0250,50\u00a0Kč"),
            std::string::npos)
      << reply.at("answer").as_string();
  // The sum rests on the one receipt, so exactly one source is expected.
  ASSERT_EQ(reply.at("sources").as_array().size(), 1u);
  // Stopped while the fakes still exist: locals are destroyed in reverse order, so `web` and
  // `ollama` would go before `api`.
  handle.stop();
}

// Czech names of a folder and a document, with a dash beyond Latin-2, reach every place that
// shows them exactly as the file system holds them.
TEST(DocumentRoad, CzechFolderAndDocumentNamesStayByteForByte) {
  // There is no web service in this test: the document is put into the folder by hand, and the
  // names under test come from the file system alone.
  test_support::LocalApi api{"road-czech-test"};
  FakeOllama ollama;
  ollama.set_models({"qwen2.5vl:7b", "qwen3:8b"});
  ollama.on_chat([](const json::object& body, int) {
    if (body.contains("think"))
      return FakeOllama::chat_answer(
          R"({"operation": "list", "field": "amount", "agent": "paragon", "filters": [],
              "unanswerable": false})");
    return FakeOllama::chat_answer(
        R"({"vendor": "Albert", "date": "31.1.2025", "amount": "250 Kč"})");
  });
  const std::string folder_name = "Účtenky";
  const std::string file_name = "Paragon – Albert.jpg";
  // The receipts agent as shipped, its folder renamed.
  auto agents = base::json_io::parse_object(
      platform::read_file(resource_dir() / "desktop_agent" / "default_agents.json"));
  for (auto& agent : agents.at("agents").as_array())
    if (agent.at("id") == "paragon") agent.as_object()["target_local_folder"] = folder_name;
  fs::create_directories(agents_path().parent_path());
  // The changed agents must be in place before the start below, so that the engine looks for
  // receipts in the renamed folder.
  platform::replace_file(agents_path(), base::json_io::write(agents, base::json_io::FILE_2));

  const fs::path root = api.home.root() / "Doklady";
  // Both names go through path_from_utf8, because a path built from a plain string on Windows
  // would be read in the ANSI code page and spoil the accents and the dash.
  const fs::path folder = root / base::path_from_utf8(folder_name);
  const fs::path document = folder / base::path_from_utf8(file_name);
  fs::create_directories(folder);
  // Written before the engine starts, so that the document is already waiting for its first pass.
  test_support::write_text(document, test_support::make_raster({640, 480}));
  AppConfig cfg;
  cfg.ollama_url = ollama.url();
  cfg.base_folder = base::to_utf8(root);
  save_config(cfg, api.tokens);

  api.start({.run_engine = true});
  auto& handle = *api.handle;
  const fs::path sidecar = sidecar_path(document);
  // The suffix follows the full name, extension included: "Paragon – Albert.jpg.zentadok.json".
  EXPECT_EQ(base::to_utf8(sidecar.filename()), file_name + ".zentadok.json");
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(sidecar); })) << "no sidecar";
  ASSERT_TRUE(test_support::eventually([&] { return api.runner->state() != "working"; }));
  auto written = base::json_io::parse_object(platform::read_file(sidecar));
  EXPECT_EQ(written.at("data").at("vendor"), "Albert");

  auto results = test_support::studio_call(handle, "GET", "/api/results");
  ASSERT_EQ(results.status, 200) << results.body;
  auto entry = base::json_io::parse(results.body).as_array().at(0).as_object();
  EXPECT_EQ(entry.at("file").as_string(), file_name);

  auto answer = test_support::studio_call(handle, "POST", "/api/chat",
                                          R"({"message": "Vypiš moje účtenky."})",
                                          {{"Content-Type", "application/json"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto reply = base::json_io::parse(answer.body).as_object();
  // Asserted rather than expected, because the next line takes the first source and needs it to
  // exist.
  ASSERT_EQ(reply.at("sources").as_array().size(), 1u) << answer.body;
  const auto& source = reply.at("sources").as_array().at(0).as_object();
  EXPECT_EQ(source.at("file").as_string(), file_name);
  EXPECT_EQ(source.at("folder").as_string(), base::to_utf8(folder));
  // Built from the original strings instead of from `document`, so a name changed on its way
  // through a path would show up here. The folder and the file are joined with a forward slash.
  EXPECT_EQ(source.at("path").as_string(),
            base::to_utf8(root) + "/" + folder_name + "/" + file_name);
  handle.stop();
}

}  // namespace
