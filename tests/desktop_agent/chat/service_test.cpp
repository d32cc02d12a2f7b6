/*
 * Drives the chat service from question to stored conversation, with a scripted model server, a
 * temporary folder and fixed dates around it. The fixture writes analysed receipts and builds a
 * ChatService whose settings, agents and date come from lambdas. A test then changes the model's
 * script or the settings and calls ask or ask_error, which block until the coroutine ends. The
 * checks compare the returned object, the requests the server saw and the conversation store. The
 * service reads cfg through the fixture, so a changed cfg applies to the next question.
 */
#include "desktop_agent/chat/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "desktop_agent/chat/planner.hpp"
#include "desktop_agent/chat/records.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace desktop_agent;
using namespace desktop_agent::chat;
namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using net::run_blocking;
using test_support::Answer;
using test_support::FakeOllama;

namespace {

// Mid-March, so "minulý měsíc" in a question has to become 2025-02-01 to 2025-02-28.
const std::chrono::year_month_day TODAY = std::chrono::year(2025) / 3 / 15;

// The plan the fake model returns by default. It holds no dates, so the period in the expected
// plan has to come from the question's wording and TODAY, not from the model.
constexpr std::string_view SUM_IN_ALBERT =
    R"({"operation":"sum","field":"amount","agent":"paragon","filters":[{"field":"vendor",)"
    R"("op":"contains","value":"Albert"}],"unanswerable":false})";

// The schema supplies what the plan refers to: amount is summed, vendor is filtered on, and date
// is the one date field, which appears as date_field in the finished plan.
std::vector<AgentDefinition> agents() {
  return {test_support::agent_from(R"({"id": "paragon", "name": "Účtenky",
      "target_local_folder": "Paragony", "system_prompt": "x", "extraction_schema": [
        {"name": "vendor", "required": true}, {"name": "date", "type": "date"},
        {"name": "amount", "type": "number"}]})")};
}

// Takes the awaitable by value and moves it on, because a coroutine can be awaited just once. The
// result reads "TypeName: message", the form used by the expected strings.
std::string error_of(asio::awaitable<json::object> task) {
  return test_support::error_of([&] { run_blocking(std::move(task)); });
}

// Three receipts, two of them from Albert in February, and a model server that answers the
// planning request with `plan`.
struct ServiceTest : ::testing::Test {
  test_support::TempDir dir;
  // Lies outside docs and is not created here, so its existence tells a test whether the service
  // has written anything.
  fs::path chat_folder = dir.path() / "chat";
  FakeOllama ollama;
  AppConfig cfg;
  asio::thread_pool pool{2};
  // Declared last so that it is destroyed first, before the pool it runs on and the cfg its
  // callback reads.
  std::unique_ptr<ChatService> service;

  ServiceTest() {
    cfg.ollama_url = ollama.url();
    cfg.base_folder = (dir.path() / "docs").string();
    // The tests expect the second model, so taking the first one listed would fail.
    ollama.set_models({"qwen2.5vl:7b", "llama3.2:3b"});
    ollama.set_content(std::string(SUM_IN_ALBERT));
    fs::path folder = dir.path() / "docs" / "Paragony";
    // Capitals here against "Albert" in the plan: the filter must ignore case for the sum to be
    // 100.5 + 200.0 = 300.5 from two receipts. The 50.0 from Lidl must stay out.
    test_support::write_analysed(folder, "1.jpg", "paragon",
                                 {{"vendor", "ALBERT"}, {"date", "2025-02-03"}, {"amount", 100.5}});
    test_support::write_analysed(folder, "2.jpg", "paragon",
                                 {{"vendor", "Lidl"}, {"date", "2025-02-04"}, {"amount", 50.0}});
    test_support::write_analysed(folder, "3.jpg", "paragon",
                                 {{"vendor", "Albert"}, {"date", "2025-02-05"}, {"amount", 200.0}});
    make_service();
  }

  void make_service() {
    ChatCollaborators c;
    // Returns a copy of cfg as it is at the time of the call, so a test can change cfg.ollama_url
    // without rebuilding the service.
    c.load_settings = [this]() -> boost::asio::awaitable<AppConfig> { co_return cfg; };
    c.load_agents = [] { return agents(); };
    // The store's clock stands still at 08:00:05 UTC on TODAY, which lets stored "at" values be
    // compared as literal text.
    c.store = ChatStore(chat_folder, [] {
      return std::chrono::sys_days(TODAY) + std::chrono::hours(8) + std::chrono::seconds(5);
    });
    c.today = [] { return TODAY; };
    service = std::make_unique<ChatService>(pool.get_executor(), std::move(c));
  }

  // Without a session id the service opens a new conversation and returns its id as session_id;
  // passing that id back continues it.
  json::object ask(std::optional<std::string> message,
                   std::optional<std::string> session = std::nullopt) {
    return run_blocking(service->ask(std::move(message), std::move(session)));
  }

  std::string ask_error(std::optional<std::string> message,
                        std::optional<std::string> session = std::nullopt) {
    return error_of(service->ask(std::move(message), std::move(session)));
  }
};

// Boost.JSON iterates in insertion order, so comparing this list checks the order of the members
// as well as their presence.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

TEST_F(ServiceTest, AnswersAndStoresTheExchange) {
  const std::string question = "  Kolik jsem utratil v Albertu minulý měsíc?  ";
  auto answer = ask(question);

  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"answer", "sources", "warnings", "verify", "count",
                                      "explanation", "plan", "ok", "session_id", "model"}));
  EXPECT_EQ(answer.at("answer"), "Součet pole „částka“: 300,50\u00A0Kč z 2 dokladů.");
  EXPECT_EQ(answer.at("explanation"),
            "Sečetl jsem pole „částka“ u dokladů typu Účtenky kde obchodník obsahuje Albert za "
            "období minulý měsíc.");
  // Operation, field, agent and filter come from the model. The date members are added from the
  // question, and order and limit are filled in although the model sent neither.
  EXPECT_EQ(base::json_io::write(answer.at("plan")),
            R"({"operation":"sum","field":"amount","agent":"paragon","date_field":"date",)"
            R"("date_from":"2025-02-01","date_to":"2025-02-28","filters":[{"field":"vendor",)"
            R"("op":"contains","value":"Albert"}],"order":"desc","limit":10})");
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("model"), "llama3.2:3b");
  EXPECT_EQ(answer.at("count"), 2);
  EXPECT_FALSE(service->busy());

  // The planning request carries the catalog and the question, never a stored value.
  auto bodies = ollama.chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto list = agents();
  const auto& messages = bodies[0].at("messages").as_array();
  EXPECT_EQ(bodies[0].at("model"), "llama3.2:3b");
  // The expected prompt is rebuilt from the agent definitions and the date alone, so a receipt's
  // vendor or amount in the real one would make the texts differ.
  EXPECT_EQ(messages[0].at("content"),
            json::value(planner_prompt(list, build_catalog(list), TODAY)));
  EXPECT_EQ(messages[1].at("content"), "Otázka: Kolik jsem utratil v Albertu minulý měsíc?");
  EXPECT_EQ(bodies[0].at("format"), PLAN_SCHEMA);

  std::string id(answer.at("session_id").as_string());
  json::object stored = service->store().get(id);
  EXPECT_EQ(stored.at("title"), "Kolik jsem utratil v Albertu minulý měsíc?");
  const auto& log = stored.at("messages").as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(base::json_io::write(log[0]),
            R"({"role":"user","text":"Kolik jsem utratil v Albertu minulý měsíc?",)"
            R"("at":"2025-03-15T08:00:05+00:00"})");
  // Of the returned members, count, plan, ok, session_id and model are not kept in the stored
  // message.
  EXPECT_EQ(keys_of(log[1].as_object()),
            (std::vector<std::string>{"role", "text", "at", "sources", "warnings", "verify",
                                      "explanation"}));
  EXPECT_EQ(log[1].at("text"), answer.at("answer"));
  EXPECT_EQ(log[1].at("sources"), answer.at("sources"));
  EXPECT_EQ(log[1].at("explanation"), answer.at("explanation"));

  // The same conversation goes on; its title stays.
  auto next = ask("A v Lidlu?", id);
  EXPECT_EQ(next.at("session_id"), json::value(id));
  stored = service->store().get(id);
  // Each exchange adds two messages, so the second question brings the log to four.
  EXPECT_EQ(stored.at("messages").as_array().size(), 4u);
  EXPECT_EQ(stored.at("title"), "Kolik jsem utratil v Albertu minulý měsíc?");
  EXPECT_EQ(service->store().list().size(), 1u);
}

// The unanswerable flag wins over the "count" operation sent with it: the reply has ok set to
// false and carries no count, explanation or plan, yet both messages are stored.
TEST_F(ServiceTest, RefusedPlanIsAnOrdinaryExchange) {
  ollama.set_content(R"({"operation":"count","unanswerable":true})");
  auto answer = ask("Jaké je počasí?");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "answer", "sources", "warnings",
                                                       "verify", "session_id", "model"}));
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.at("answer"), "Na tuhle otázku z vašich dokladů neumím odpovědět. Nevím.");
  json::object stored = service->store().get(std::string(answer.at("session_id").as_string()));
  const auto& log = stored.at("messages").as_array();
  ASSERT_EQ(log.size(), 2u);
  // The reply has no explanation member, but the stored message holds it as null, so stored
  // answers have the same members in both cases.
  EXPECT_EQ(base::json_io::write(log[1]),
            R"({"role":"assistant","text":"Na tuhle otázku z vašich dokladů neumím odpovědět. )"
            R"(Nevím.","at":"2025-03-15T08:00:05+00:00","sources":[],"warnings":[],)"
            R"("verify":false,"explanation":null})");
}

TEST_F(ServiceTest, QuestionsRefusedBeforeAnythingIsStored) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> session;
    std::string error;
  };
  // A malformed id and an unknown one give the same error: "ABC" is too short, 32 capitals are the
  // wrong case, and 32 small letters are well formed but name no conversation.
  const std::string not_found = "ChatNotFound: Konverzace neexistuje.";
  for (const auto& c : std::vector<Case>{
           {"   ", std::nullopt, "ChatError: Napište otázku."},
           {std::nullopt, std::nullopt, "ChatError: Napište otázku."},
           {std::string(1001, 'a'), std::nullopt, "ChatError: Otázka je příliš dlouhá."},
           {"Kolik?", "ABC", not_found},
           {"Kolik?", std::string(32, 'A'), not_found},
           {"Kolik?", std::string(32, 'a'), not_found},
       })
    EXPECT_EQ(ask_error(c.message, c.session), c.error) << c.message.value_or("(none)");
  // Refusal has to come before the first write and the first model call; not even the folder may
  // appear.
  EXPECT_FALSE(fs::exists(chat_folder));
  EXPECT_TRUE(ollama.requests().empty());
  // The limit counts characters, not bytes.
  std::string long_question;
  // Each "č" takes two bytes in UTF-8, so this is 1000 characters in 2000 bytes. The spaces added
  // below make 1002 characters, which pass because the text is trimmed before it is counted.
  for (int i = 0; i < 1000; ++i) long_question += "č";
  EXPECT_EQ(ask(" " + long_question + " ").at("ok"), true);
}

TEST_F(ServiceTest, SecondQuestionWhileAnsweringIsRefusedAtOnce) {
  ollama.on_chat([](const json::object&, int) {
    Answer a = FakeOllama::chat_answer(std::string(SUM_IN_ALBERT));
    // Keeps the first question waiting on the model long enough for the second to arrive while the
    // service is busy.
    a.head_delay = std::chrono::milliseconds(100);
    return a;
  });
  // One thread runs both coroutines, so they can interleave only where one suspends. The order of
  // the two co_spawn calls decides which question is refused.
  asio::io_context loop;
  std::optional<json::object> first;
  std::string second;
  asio::co_spawn(loop, service->ask("Kolik v Albertu?", std::nullopt),
                 [&](std::exception_ptr e, json::object answer) {
                   if (!e) first = std::move(answer);
                 });
  asio::co_spawn(loop, service->ask("A v Lidlu?", std::nullopt),
                 [&](std::exception_ptr e, json::object) {
                   // Rethrowing is the way to reach the type and text behind an exception_ptr.
                   // Anything other than a ChatError leaves loop.run() and fails the test.
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const ChatError& error) {
                     second = std::string(error.type_name()) + ": " + error.what();
                   }
                 });
  loop.run();
  EXPECT_EQ(second, "ChatBusy: Ještě odpovídám na předchozí otázku.");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("ok"), true);
  // The refused question must not leave a conversation of its own.
  EXPECT_EQ(service->store().list().size(), 1u);
  EXPECT_FALSE(service->busy());
}

TEST_F(ServiceTest, StoppedModelServerLeavesAnEmptyNewConversation) {
  test_support::RefusingPort port;
  cfg.ollama_url = port.url();
  EXPECT_EQ(ask_error("Kolik v Albertu?"),
            "ChatUnavailable: Ollama na " + port.url() + " neodpovídá (ConnectError).");
  auto list = service->store().list();
  // The conversation is created before the model is reached, so it outlives the failure. In a
  // listing, messages is a count rather than an array.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("title"), "Kolik v Albertu?");
  EXPECT_EQ(list[0].at("messages"), 0);
  EXPECT_FALSE(service->busy());
}

TEST_F(ServiceTest, ModelFailuresLeaveAnExistingConversationUnchanged) {
  std::string id(ask("Kolik v Albertu?").at("session_id").as_string());
  // The raw text is compared later, so a user message appended without its answer would show.
  std::string before = test_support::read_text(chat_folder / (id + ".json"));
  struct Case {
    std::function<void()> script;
    std::string error;
  };
  // The cases share one server and each leaves its script in place, so their order matters. The
  // second must install a model again or it would repeat the first one's error; the fourth fails
  // at the model list, before the 429 still set for chat is reached.
  for (const auto& c : std::vector<Case>{
           {[&] { ollama.set_models({}); },
            "ChatUnavailable: Není nainstalovaný žádný model pro chat. Např.: ollama pull "
            "qwen2.5:3b"},
           {[&] {
              ollama.set_models({"llama3.2:3b"});
              ollama.set_content("tohle není JSON");
            },
            "ChatError: Model nevrátil použitelný dotaz (Model nevrátil platný JSON.). Zkuste "
            "otázku přeformulovat."},
           {[&] {
              ollama.on_chat([](const json::object&, int) {
                return Answer::json(R"({"error": "busy"})", 429);
              });
            },
            "ChatUnavailable: Sdílená Ollama je vytížená, zkuste to za chvíli."},
           {[&] { ollama.set_tags_answer(Answer::json("{}", 401)); },
            "ChatUnavailable: Sdílená Ollama odmítla váš klíč. Požádejte správce o nový "
            "(connect-ollama)."},
       }) {
    c.script();
    EXPECT_EQ(ask_error("Znovu?", id), c.error);
    EXPECT_EQ(test_support::read_text(chat_folder / (id + ".json")), before) << c.error;
    EXPECT_FALSE(service->busy());
  }
}

TEST_F(ServiceTest, SettingsRefusedByTheClientPassUnchanged) {
  cfg.ollama_url = "http://8.8.8.8:11434";
  // Seventeen characters are exactly the length of "ValidationError: ". The rest of the text
  // belongs to the client and is not pinned here.
  EXPECT_EQ(ask_error("Kolik?").substr(0, 17), "ValidationError: ");
  EXPECT_FALSE(service->busy());
  cfg.ollama_url = ollama.url();
  EXPECT_EQ(ask("Kolik?").at("ok"), true);
  // The failed question had already opened a conversation, so together with the successful one
  // there are two.
  EXPECT_EQ(service->store().list().size(), 2u);
}

TEST_F(ServiceTest, LongConversationKeepsItsLast200Messages) {
  std::string id(ask("otázka 0").at("session_id").as_string());
  // Questions 0 to 100 make 101 exchanges, or 202 messages. That is two over the limit, so
  // question 0 and its answer drop out and the log still starts with a user message.
  for (int i = 1; i <= 100; ++i) ask(std::string("otázka ") + std::to_string(i), id);
  json::object stored = service->store().get(id);
  const auto& log = stored.at("messages").as_array();
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().at("text"), "otázka 1");
  EXPECT_EQ(log.back().at("role"), "assistant");
}

}  // namespace
