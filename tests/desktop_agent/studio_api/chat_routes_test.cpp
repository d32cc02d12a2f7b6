/*
 * Sends requests to the results, chat and help routes of a running local API and compares status,
 * body and error detail. The fixture stores the config and the agent before the server starts; a
 * test then fills the agent's folder with sidecars and tells the fake model server what to answer.
 * Conversations, files and the fake's settings last through a test, so the steps inside one build
 * on each other, while GoogleTest gives each test a fixture of its own.
 */
#include "desktop_agent/studio_api/chat_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
using namespace desktop_agent::studio_api;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::FakeOllama;

namespace {

// The local API on loopback over a fake model server, with one agent whose folder the tests
// fill with sidecars.
struct ChatRoutesTest : ::testing::Test {
  // Has to come first: `home`, `tokens`, `folder` and `handle` are taken from it, and members are
  // built in the order they are declared.
  test_support::LocalApi api{"chat-routes-test"};
  test_support::TempAgentHome& home = api.home;
  TokenStore& tokens = api.tokens;
  FakeOllama ollama;
  fs::path folder = home.root() / "docs" / "Paragony";
  std::optional<StudioHandle>& handle = api.handle;

  // `ollama` is declared after `api` and so destroyed before it. Stopping here ends the server
  // while the model server it calls still exists.
  ~ChatRoutesTest() override {
    if (handle) handle->stop();
  }

  ChatRoutesTest() {
    ollama.set_models({"qwen2.5vl:7b", "qwen3:8b"});
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    cfg.base_folder = (home.root() / "docs").string();
    save_config(cfg, tokens);
    test_support::write_text(agents_path(), R"({"agents": [{"id": "paragon", "name": "Účtenky",
        "target_local_folder": "Paragony", "system_prompt": "Čti.",
        "extraction_schema": [{"name": "vendor"}, {"name": "amount", "type": "number"},
                              {"name": "date", "type": "date"}]}]})");
    // Started last, so that the config and the agents file are in place when the server comes up.
    api.start({.run_engine = false});
  }

  net::Response call(std::string method, std::string target, std::string body = {}) const {
    net::Headers headers;
    // Only a request with a body names a content type; GET and DELETE here go without.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test_support::studio_call(*handle, std::move(method), std::move(target), std::move(body),
                                     std::move(headers));
  }
  json::value body_of(const net::Response& r) const { return base::json_io::parse(r.body); }
  std::string detail(const net::Response& r) const {
    // Written back as JSON, so a plain message keeps its quotes; the expected texts below
    // therefore carry them too.
    return base::json_io::write(body_of(r).as_object().at("detail"));
  }

  // A sidecar beside a document, modified `age` ago.
  void sidecar(const std::string& file, const std::string& content, std::chrono::seconds age) {
    auto path = folder / (file + ".zentadok.json");
    test_support::write_text(path, content);
    // Set after the write, which would stamp the file with the present time. The results are
    // ordered by this time, so `age` alone places a sidecar in the answer.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
};

// Ages of 10, 50 and 100 seconds give the order bare, empty name, old. The two files aged 5
// seconds would lead the list, but neither reads as an object, so they are left out without
// failing the request. A sidecar that names no agent is still answered with "paragon", and one
// with an empty document name is listed like the others.
TEST_F(ChatRoutesTest, ResultsNewestFirstWithDefaultsForMissingMembers) {
  sidecar("old.jpg",
          R"({"agent": "paragon", "model": "m", "processed_at": "2025-01-01T00:00:00+00:00",
              "data": {"vendor": "Albert", "amount": 12.5, "date": null},
              "alerts": [{"level": "high", "field": "amount", "message": "x"}],
              "needs_review": true})",
          100s);
  sidecar("bare.jpg", "{}", 10s);
  sidecar("", R"({"needs_review": false})", 50s);
  sidecar("broken.jpg", "{\"agent\": ", 5s);
  sidecar("list.jpg", "[1, 2]", 5s);
  test_support::write_text(folder / "notes.json", "{}");
  auto r = call("GET", "/api/results");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"([{"file":"bare.jpg","agent":"paragon","agent_name":"Účtenky","processed_at":null,)"
            R"("needs_review":null,"alerts":[],"data":{}},)"
            R"({"file":"","agent":"paragon","agent_name":"Účtenky","processed_at":null,)"
            R"("needs_review":false,"alerts":[],"data":{}},)"
            R"({"file":"old.jpg","agent":"paragon","agent_name":"Účtenky",)"
            R"("processed_at":"2025-01-01T00:00:00+00:00","needs_review":true,)"
            R"("alerts":[{"level":"high","field":"amount","message":"x"}],)"
            R"("data":{"vendor":"Albert","amount":12.5,"date":null}}])");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(ChatRoutesTest, ResultsLimitIsClamped) {
  // The ages fall as the number grows: d0 is 1000 seconds old, d299 only 701, so d299 is the
  // newest. With 300 files the upper bound of 200 shows in the count.
  for (int i = 0; i < 300; ++i)
    sidecar(fmt::format("d{}.jpg", i), "{}", std::chrono::seconds(1000 - i));
  struct Case {
    std::string query;
    std::size_t count;
  };
  // Without a limit 50 come back; numbers outside 1 to 200 are moved to the nearer bound, so 0 and
  // -5 both give one result.
  for (const auto& c : std::vector<Case>{
           {"", 50}, {"?limit=1000", 200}, {"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=7", 7}}) {
    auto r = call("GET", "/api/results" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(body_of(r).as_array().size(), c.count) << c.query;
  }
  auto newest = body_of(call("GET", "/api/results?limit=1")).as_array();
  EXPECT_EQ(newest.at(0).at("file").as_string(), "d299.jpg");
  // What is no number is refused, not clamped.
  EXPECT_EQ(call("GET", "/api/results?limit=abc").status, 422);
}

TEST_F(ChatRoutesTest, AskingValidatesAndMapsChatErrors) {
  struct Case {
    std::string body;
    int status;
    std::string detail;  // "" when only the status is checked
  };
  // The 1001 letters and the 65-character session id are refused for their length. Three spaces
  // count as no question and get a message of their own. The last id is well formed but belongs to
  // no conversation, hence 404 instead of 422.
  for (const auto& c : std::vector<Case>{
           {R"({"message": ""})", 422, ""},
           {R"({"message": ")" + std::string(1001, 'a') + R"("})", 422, ""},
           {R"({"message": "x", "session_id": ")" + std::string(65, 'a') + R"("})", 422, ""},
           {R"({})", 422, ""},
           {"not json", 422, ""},
           {R"({"message": "   "})", 422, R"("Napište otázku.")"},
           {R"({"message": "Kolik?", "session_id": "0123456789abcdef0123456789abcdef"})", 404,
            R"("Konverzace neexistuje.")"},
       }) {
    auto r = call("POST", "/api/chat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail) << c.body;
    }
  }
  // Stays behind the loop, since the fake keeps this setting for the rest of the test. With no
  // model installed the answer is 503 and tells the user what to pull.
  ollama.set_models({});
  auto none = call("POST", "/api/chat", R"({"message": "Kolik mám účtenek?"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(detail(none),
            R"("Není nainstalovaný žádný model pro chat. Např.: ollama pull qwen2.5:3b")");
  // A failing model server also ends in 503; its own 500 is not passed on.
  ollama.set_tags_answer(Answer::text("no", 500));
  auto down = call("POST", "/api/chat", R"({"message": "Kolik mám účtenek?"})");
  EXPECT_EQ(down.status, 503) << down.body;
}

TEST_F(ChatRoutesTest, QuestionsStartAndContinueConversations) {
  sidecar("a.jpg", R"({"agent": "paragon", "data": {"vendor": "Albert", "amount": 100.0}})", 10s);
  test_support::write_text(folder / "a.jpg", "x");
  ollama.set_content(R"({"operation": "count", "agent": "paragon", "unanswerable": false})");
  // A null, an empty and an absent session id all mean a new conversation, which is why three
  // sessions are expected afterwards.
  for (std::string session : {R"(, "session_id": null)", R"(, "session_id": "")", ""}) {
    auto r = call("POST", "/api/chat", R"({"message": "Kolik mám účtenek?")" + session + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(body_of(r).at("ok").as_bool()) << r.body;
  }
  auto sessions = body_of(call("GET", "/api/chat/sessions")).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 3u);
  std::string id(sessions.at(0).at("id").as_string());
  auto again =
      call("POST", "/api/chat", R"({"message": "Jaké je počasí?", "session_id": ")" + id + "\"}");
  ASSERT_EQ(again.status, 200) << again.body;
  auto conversation = body_of(call("GET", "/api/chat/" + id));
  // Two questions and their two answers: the exchange that opened the conversation and the one
  // just added.
  EXPECT_EQ(conversation.at("messages").as_array().size(), 4u);

  EXPECT_EQ(body_of(call("DELETE", "/api/chat/" + id)), (json::object{{"ok", true}}));
  // Deleting twice is no error, the second call only reports that nothing was removed. An id of
  // the wrong form gets 404 instead.
  EXPECT_EQ(body_of(call("DELETE", "/api/chat/" + id)), (json::object{{"ok", false}}));
  auto gone = call("GET", "/api/chat/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail(gone), R"("Konverzace neexistuje.")");
  auto bad = call("DELETE", "/api/chat/xyz");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(detail(bad), R"("Konverzace neexistuje.")");
  EXPECT_EQ(call("GET", "/api/chat/xyz").status, 404);
}

TEST_F(ChatRoutesTest, SessionsWithoutChatFolderAndASecondQuestionWhileAnswering) {
  // Asked before any question, so nothing has been stored yet; the answer is an empty list, not an
  // error.
  EXPECT_EQ(call("GET", "/api/chat/sessions").body, R"({"sessions":[]})");
  // The model keeps the first question busy until the test has asked the second.
  auto held = std::make_shared<test_support::Gate>();
  // The answer carries the gate, so the first request stays open until `held` is opened. The
  // lambda holds its own share of the gate.
  ollama.on_chat([held](const json::object&, int) {
    auto a = FakeOllama::chat_answer(R"({"operation": "count", "unanswerable": false})");
    a.held_by = held;
    return a;
  });
  // Needs a thread of its own, because `call` returns only with the answer. A deferred task would
  // not send anything before get(), and the wait below would run out.
  auto first = std::async(std::launch::async,
                          [&] { return call("POST", "/api/chat", R"({"message": "Kolik?"})"); });
  // Once the model has received a request, the first question is surely being answered; without
  // this wait the second could arrive first and be accepted.
  ASSERT_TRUE(test_support::eventually([&] { return !ollama.chat_bodies().empty(); }));
  auto second = call("POST", "/api/chat", R"({"message": "A teď?"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail(second), R"("Ještě odpovídám na předchozí otázku.")");
  EXPECT_EQ(call("GET", "/api/chat/sessions").status, 200);  // conversations stay available
  // Must come before get(), which would otherwise wait for an answer that is still held back.
  held->open();
  EXPECT_EQ(first.get().status, 200);
}

TEST_F(ChatRoutesTest, HelpTopics) {
  auto r = call("GET", "/api/help");
  ASSERT_EQ(r.status, 200);
  auto topics = body_of(r).at("topics").as_array();
  // A lower bound, so that new topics can be added without touching the test.
  EXPECT_GE(topics.size(), 7u);
  for (const auto& t : topics) {
    EXPECT_TRUE(t.at("id").is_string());
    EXPECT_FALSE(t.at("title").as_string().empty());
    EXPECT_FALSE(t.at("body").as_string().empty());
  }
  test_support::TempDir dir;
  // A missing help file gives an empty list, a damaged one throws: only absence is taken as having
  // no topics.
  EXPECT_EQ(base::json_io::write(help_content(dir.path() / "missing.json")), R"({"topics":[]})");
  test_support::write_text(dir.path() / "bad.json", "{");
  EXPECT_THROW(help_content(dir.path() / "bad.json"), base::JsonParseError);
}

}  // namespace
