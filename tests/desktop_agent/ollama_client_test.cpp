/*
 * Drives OllamaClient against a fake HTTP server in place of a real model server. The tests cover
 * the choice of vision and text models from a list of names, the exact requests sent for images
 * and for plain questions, and the clean-up of the model's answer to fit an agent's schema. Tables
 * then map HTTP statuses, broken bodies and transport failures to the error type and the Czech
 * text the user sees. The client's calls are asynchronous, so each goes through run_blocking, and
 * the fake's recorded requests are read afterwards.
 */
#include "desktop_agent/ollama_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace desktop_agent;
namespace json = boost::json;
using net::run_blocking;
using test_support::Answer;
using test_support::FakeOllama;

namespace {

using test_support::error_of;

// With the empty default token no Authorization header goes out, and a token is sent as a Bearer
// value. Both are checked below.
AppConfig cfg_for(const std::string& url, const std::string& token = "") {
  AppConfig cfg;
  cfg.ollama_url = url;
  cfg.ollama_token = token;
  return cfg;
}

// The field types decide how an answer is cleaned: vendor has none, amount is a number and date is
// a date.
AgentDefinition receipt_agent() {
  return AgentDefinition::from_json(base::json_io::parse(R"({"id": "paragon", "name": "Účtenky",
      "target_local_folder": "Paragony", "system_prompt": "Čti účtenky.",
      "extraction_schema": [{"name": "vendor"}, {"name": "amount", "type": "number"},
                            {"name": "date", "type": "date"}]})"));
}

TEST(OllamaClient, BaseAndValidation) {
  // Both trailing slashes go, so that a path such as /api/chat can be appended to the base.
  EXPECT_EQ(OllamaClient(cfg_for("http://localhost:11434//")).base(), "http://localhost:11434");
  // Plain HTTP to a public host is refused by the constructor already, before a request could
  // carry documents or a key there.
  EXPECT_THROW(OllamaClient(cfg_for("http://8.8.8.8:11434")), base::ValidationError);
}

// Each row gives the installed models, the two settings (empty means choose automatically) and the
// expected picks, where nullopt means that no model fits.
TEST(OllamaClient, PicksVisionAndTextModels) {
  struct Case {
    std::vector<std::string> models;
    std::string model_setting, chat_setting;
    std::optional<std::string> vision, text;
  };
  // Automatic choice goes by preference and not by list order: llama3.1:8b is listed before
  // qwen3:8b, yet qwen3:8b is picked for text. Embedding models are passed over, and a vision
  // model picked automatically also serves text when nothing else is there. A configured name must
  // match exactly: qwen2.5vl:3b is not met by the installed 7b, nor Llama3.1:8b by llama3.1:8b.
  // The automatic choice does ignore case, and returns the name as the server spells it.
  for (const auto& c : std::vector<Case>{
           {{"llava:13b", "gemma3:4b", "qwen2.5vl:7b"}, "", "", "qwen2.5vl:7b", "gemma3:4b"},
           {{"llava:13b", "gemma3:4b", "qwen2.5vl:7b"},
            "qwen2.5vl:3b",
            "",
            std::nullopt,
            "gemma3:4b"},
           {{"llava:13b", "qwen2.5vl:7b"}, "qwen2.5vl:3b", "", std::nullopt, std::nullopt},
           {{"qwen2.5vl:7b", "nomic-embed-text", "llama3.1:8b", "qwen3:8b"},
            "",
            "",
            "qwen2.5vl:7b",
            "qwen3:8b"},
           {{"qwen2.5vl:7b"}, "", "", "qwen2.5vl:7b", "qwen2.5vl:7b"},
           {{"qwen3-vl:8b", "phi4:14b"}, "", "", "qwen3-vl:8b", "phi4:14b"},
           {{"QWEN2.5VL:7B", "bge-m3"}, "", "", "QWEN2.5VL:7B", "QWEN2.5VL:7B"},
           {{"llama3.1:8b", "mistral:7b"}, "", "mistral:7b", std::nullopt, "mistral:7b"},
           {{"llama3.1:8b"}, "", "Llama3.1:8b", std::nullopt, std::nullopt},
           {{}, "", "", std::nullopt, std::nullopt},
       }) {
    auto cfg = cfg_for("http://localhost:11434");
    cfg.model = c.model_setting;
    cfg.chat_model = c.chat_setting;
    OllamaClient client(cfg);
    EXPECT_EQ(client.pick_model(c.models), c.vision) << c.models.size() << c.model_setting;
    EXPECT_EQ(client.pick_text_model(c.models), c.text) << c.models.size() << c.chat_setting;
  }
}

TEST(OllamaClient, ListsAndDetectsModels) {
  FakeOllama fake;
  // An entry without a name stays in the list as an empty string and does not fail the whole
  // listing.
  fake.set_tags_answer(Answer::json(R"({"models": [{"name": "a"}, {}]})"));
  OllamaClient client(cfg_for(fake.url()));
  EXPECT_EQ(run_blocking(client.list_models()), (std::vector<std::string>{"a", ""}));

  fake.set_tags_answer(Answer::json(R"({"models": [{"name": "gemma3:4b"}]})"));
  // The result is compared as written text, which also fixes the order of the members.
  EXPECT_EQ(base::json_io::write(run_blocking(client.detect())),
            R"({"running":true,"models":["gemma3:4b"],"vision_model":"gemma3:4b","message":null})");

  auto missing = cfg_for(fake.url());
  // The configured model is not installed although another vision model is, so detect reports a
  // running server with no vision model and a hint, and does not fall back to gemma3:4b.
  missing.model = "qwen2.5vl:3b";
  EXPECT_EQ(
      base::json_io::write(run_blocking(OllamaClient(missing).detect())),
      R"({"running":true,"models":["gemma3:4b"],"vision_model":null,)"
      R"("message":"Není nainstalovaný žádný obrazový model. Např.: ollama pull qwen2.5vl:7b"})");

  test_support::RefusingPort refusing;
  // The slash added here must not show up in the message, which quotes the base address. An
  // unreachable server is an answer of detect and not an exception.
  OllamaClient down(cfg_for(refusing.url() + "/"));
  EXPECT_EQ(base::json_io::write(run_blocking(down.detect())),
            R"({"running":false,"models":[],"vision_model":null,"message":"Ollama na )" +
                refusing.url() + R"( neodpovídá (ConnectError)."})");
}

TEST(OllamaClient, ModelListFailures) {
  const std::string key =
      "OllamaUnavailable: Sdílená Ollama odmítla váš klíč. Požádejte správce o nový "
      "(connect-ollama).";
  // An empty error stands for a body that is not JSON, where only the start of the text is
  // compared because the rest comes from the parser.
  struct Case {
    Answer answer;
    std::string error;
  };
  // Listing gives 429 the general wording with the status number, unlike the chat calls further
  // down, which say that the server is busy. A 302 is reported as an error like the 4xx and 5xx
  // answers.
  for (const auto& c : std::vector<Case>{
           {Answer::text("no", 401), key},
           {Answer::text("no", 403), key},
           {Answer::text("busy", 429), "OllamaUnavailable: Ollama vrátila chybu 429."},
           {Answer::text("boom", 500), "OllamaUnavailable: Ollama vrátila chybu 500."},
           {Answer::text("", 302), "OllamaUnavailable: Ollama vrátila chybu 302."},
           {Answer::text("<html>", 200), ""},
       }) {
    FakeOllama fake;
    fake.set_tags_answer(c.answer);
    OllamaClient client(cfg_for(fake.url()));
    // The text starts with the exception's type, so one comparison covers both the type and the
    // message.
    auto error = error_of([&] { run_blocking(client.list_models()); });
    if (c.error.empty())
      EXPECT_TRUE(error.starts_with("JsonParseError")) << error;
    else
      EXPECT_EQ(error, c.error);
  }
}

TEST(OllamaClient, AnalyzeImageSendsSchemaInstructionsAndImage) {
  FakeOllama fake;
  // Every value needs work: the spaces around Albert are trimmed, "1 250,50" becomes 1250.5,
  // "5.1.2025" is read day first as 2025-01-05, and x is dropped because the schema does not name
  // it.
  fake.set_content(R"({"vendor": " Albert ", "amount": "1 250,50", "date": "5.1.2025", "x": 1})");
  auto agent = receipt_agent();
  // The explicit length of 17 is needed because of the zero byte. Without it the string would end
  // after the first 10 bytes, and the test would not show that binary data gets through whole.
  std::string image("\xff\xd8\xff\xe0 jpeg \x00 bytes", 17);
  auto result =
      run_blocking(OllamaClient(cfg_for(fake.url())).analyze_image(agent, image, "qwen2.5vl:7b"));
  EXPECT_EQ(base::json_io::write(result),
            R"({"vendor":"Albert","amount":1250.5,"date":"2025-01-05"})");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  // Boost.JSON objects keep the order of insertion and the body is compared as text, so the
  // members must be added in the order the client writes them.
  json::object expected;
  expected["model"] = "qwen2.5vl:7b";
  expected["stream"] = false;
  expected["format"] = agent.json_schema();
  expected["options"] = json::object{{"temperature", 0}};
  expected["messages"] =
      json::array{json::object{{"role", "system"}, {"content", agent.build_system_prompt()}},
                  json::object{{"role", "user"},
                               {"content", "Zpracuj přiložený dokument."},
                               {"images", json::array{json::string(base::crypto::base64(image))}}}};
  EXPECT_EQ(requests[0].body, base::json_io::write(expected));
  // The literal pins the encoding itself. The comparison above uses the same base64 helper for the
  // expected value and could not notice an error in it.
  EXPECT_EQ(base::crypto::base64(image), "/9j/4CBqcGVnIAAgYnl0ZXM=");
}

// Unlike the image request, this one carries "think":false, and here a token is set, so the
// Authorization header is checked too.
TEST(OllamaClient, GenerateJsonAsksWithoutThinkingAndReturnsTheObject) {
  FakeOllama fake;
  // The limit is 10^20, above the largest unsigned 64-bit value of about 1.8 * 10^19, so an
  // ordinary integer could not hold it.
  fake.set_content(R"({"operation": "sum", "field": 7, "limit": 100000000000000000000})");
  json::object schema{{"type", "object"}};
  auto out = run_blocking(OllamaClient(cfg_for(fake.url(), "key-123"))
                              .generate_json("qwen3:8b", "sys", "otázka", schema));
  EXPECT_EQ(out.at("field"), json::value(7));
  // Integers beyond 64 bits stay whole for the plan's clamp and filter texts.
  EXPECT_EQ(base::json_io::big_integer(out.at("limit")), "100000000000000000000");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-123");
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3:8b","stream":false,"think":false,"format":{"type":"object"},)"
            R"("options":{"temperature":0},"messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"otázka"}]})");
}

// Every row is one server answer with the error expected from analyze_image and from
// generate_json. The two differ only for 401 and 403, where analyze_image adds whom to ask for a
// new key.
TEST(OllamaClient, ChatFailureTable) {
  std::string long_body;
  // This makes 300 characters of two bytes each. The quoted part is cut at 158 bytes, which is 79
  // whole characters, and the ellipsis makes it 80. A cut counted in bytes could split a letter
  // and leave invalid UTF-8.
  for (int i = 0; i < 150; ++i) long_body += "čř";
  const std::string key_long =
      "OllamaUnavailable: Sdílená Ollama odmítla váš klíč. Požádejte správce o nový "
      "(connect-ollama).";
  struct Case {
    Answer answer;
    std::string analyze, generate;
  };
  auto latin = Answer::text("", 500);
  // Replaces the headers that the helper set, so that the body's charset is the one declared here.
  // Byte E8 is è in ISO-8859-1 and would be invalid UTF-8 on its own.
  latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  latin.body = "chyba \xe8";
  // A JSON error body is quoted by its "error" member alone, with line breaks and runs of spaces
  // folded into one space, and a blank body gives no quotation. Invalid UTF-8 turns into U+FFFD.
  // The rows with status 200 separate content that is JSON but no object from content that is
  // missing, empty or cut off.
  for (const auto& c : std::vector<Case>{
           {Answer::text("busy", 429),
            "OllamaUnavailable: Sdílená Ollama je vytížená, zkuste to za chvíli.",
            "OllamaUnavailable: Sdílená Ollama je vytížená, zkuste to za chvíli."},
           {Answer::text("no", 401), key_long,
            "OllamaUnavailable: Sdílená Ollama odmítla váš klíč."},
           {Answer::text("no", 403), key_long,
            "OllamaUnavailable: Sdílená Ollama odmítla váš klíč."},
           // The server's words only as a short quoted part on one line.
           {Answer::text(long_body, 500),
            "OllamaError: Ollama vrátila chybu 500: „" + long_body.substr(0, 158) + "…“",
            "OllamaError: Ollama vrátila chybu 500: „" + long_body.substr(0, 158) + "…“"},
           {latin, "OllamaError: Ollama vrátila chybu 500: „chyba è“",
            "OllamaError: Ollama vrátila chybu 500: „chyba è“"},
           {Answer::text("x\xff", 404), "OllamaError: Ollama vrátila chybu 404: „x\uFFFD“",
            "OllamaError: Ollama vrátila chybu 404: „x\uFFFD“"},
           {Answer::text(R"({"error": "image:\n unknown   format", "trace": "…"})", 500),
            "OllamaError: Ollama vrátila chybu 500: „image: unknown format“",
            "OllamaError: Ollama vrátila chybu 500: „image: unknown format“"},
           {Answer::text(" \r\n", 500), "OllamaError: Ollama vrátila chybu 500.",
            "OllamaError: Ollama vrátila chybu 500."},
           {FakeOllama::chat_answer("[1, 2]"), "OllamaError: Model vrátil JSON, který není objekt.",
            "OllamaError: Model vrátil JSON, který není objekt."},
           {FakeOllama::chat_answer(""), "OllamaError: Model nevrátil platný JSON.",
            "OllamaError: Model nevrátil platný JSON."},
           {FakeOllama::chat_answer("{\"a\": "), "OllamaError: Model nevrátil platný JSON.",
            "OllamaError: Model nevrátil platný JSON."},
           {Answer::json(R"({"message": null})"), "OllamaError: Model nevrátil platný JSON.",
            "OllamaError: Model nevrátil platný JSON."},
           {Answer::json("{}"), "OllamaError: Model nevrátil platný JSON.",
            "OllamaError: Model nevrátil platný JSON."},
       }) {
    // A fresh server for each row gives the same answer to both calls, whatever they ask.
    FakeOllama fake;
    fake.on_chat([&](const json::object&, int) { return c.answer; });
    OllamaClient client(cfg_for(fake.url()));
    EXPECT_EQ(error_of([&] { run_blocking(client.analyze_image(receipt_agent(), "img", "m")); }),
              c.analyze);
    EXPECT_EQ(error_of([&] { run_blocking(client.generate_json("m", "s", "u", {})); }), c.generate);
  }
}

TEST(OllamaClient, TransportFailuresAndAnswerBodiesThatAreNotJson) {
  test_support::RefusingPort refusing;
  OllamaClient down(cfg_for(refusing.url()));
  EXPECT_EQ(error_of([&] { run_blocking(down.analyze_image(receipt_agent(), "img", "m")); }),
            "OllamaUnavailable: Ollama neodpovídá (ConnectError).");

  FakeOllama silent;
  silent.on_chat([](const json::object&, int) {
    Answer a;
    // The request is accepted but never answered, so only the client's own time limit can end the
    // call.
    a.never = true;
    return a;
  });
  // Limits of one second on both the client and the call keep the test short.
  OllamaClient slow(cfg_for(silent.url()), std::chrono::seconds(1));
  EXPECT_EQ(error_of([&] {
              run_blocking(slow.generate_json("m", "s", "u", {}, std::chrono::seconds(1)));
            }),
            "OllamaUnavailable: Ollama neodpovídá (ReadTimeout).");

  FakeOllama cut;
  cut.on_chat([](const json::object&, int) {
    Answer a;
    // An empty raw answer closes the connection without a single byte of a response. That is a
    // protocol error, distinct from a refused connection and from a timeout.
    a.raw = "";
    return a;
  });
  EXPECT_EQ(
      error_of([&] {
        run_blocking(OllamaClient(cfg_for(cut.url())).analyze_image(receipt_agent(), "i", "m"));
      }),
      "OllamaUnavailable: Ollama neodpovídá (RemoteProtocolError).");

  FakeOllama html;
  // Status 200 with a body that is not JSON surfaces as the parser's own error. Only the model's
  // text inside a well-formed answer is turned into an OllamaError, as the table above shows.
  html.on_chat([](const json::object&, int) { return Answer::text("<html>oops</html>"); });
  auto error = error_of([&] {
    run_blocking(OllamaClient(cfg_for(html.url())).analyze_image(receipt_agent(), "i", "m"));
  });
  EXPECT_TRUE(error.starts_with("JsonParseError")) << error;
}

}  // namespace
