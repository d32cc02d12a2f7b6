/*
 * Runs model downloads against a fake Ollama server and checks what the tracker holds once the
 * stream has ended. Each test gives the server an answer, calls pull(), which drives the streaming
 * coroutine to completion on the test's thread, and compares the final state: active flag, status,
 * counts, percent and error. The failures covered are bad progress lines, error statuses, a
 * refused connection, a cut stream and a silent server. They end up in the tracker's state as text
 * for the user and do not leave the coroutine as exceptions.
 */
#include "orlenza/model_pull.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/unserved_ports.hpp"

namespace {

namespace json = boost::json;
using test_support::Answer;
using test_support::FakeOllama;

// Runs one download against `url` to its end and gives the tracker's final state.
json::object pull(const std::string& url, const std::string& token = "",
                  orlenza::PullOptions options = {}) {
  desktop_agent::AppConfig settings;
  settings.ollama_url = url;
  settings.ollama_token = token;
  orlenza::PullTracker tracker;
  // The tracker has to be claimed for the model before the stream runs, as the coroutine reports
  // into a download already started.
  EXPECT_TRUE(tracker.try_start("qwen2.5vl:7b"));
  net::run_blocking(
      orlenza::_stream_ollama_pull("qwen2.5vl:7b", settings, tracker, std::move(options)));
  return tracker.state();
}

// The newline ends a record in the stream, which carries one JSON object per line.
std::string line(const json::object& o) { return base::json_io::write(o) + "\n"; }

// Status, counts and percent follow different rules. A line without counts sets completed and
// total back to 0 but keeps the percent: after 2 of 3, "writing manifest" leaves 0, 0 and 66.7.
// Success sets 100. An error line or a malformed object ends the download with the last counts
// kept, and a "success" behind it no longer matters.
TEST(ModelPull, ProgressLinesToTheEnd) {
  const std::string downloading_1 =
      line({{"status", "pulling 1a2b"}, {"digest", "sha256:1a2b"}, {"total", 3}, {"completed", 1}});
  const std::string downloading_2 =
      line({{"status", "pulling 1a2b"}, {"total", 3}, {"completed", 2}});
  const std::string success = line({{"status", "success"}});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string status;
    std::int64_t completed, total;
    double percent;
    json::value error;
  };
  // The pieces are chunks, not lines. In the split case they join to 1 of 4, giving 25.0, and then
  // to a line with completed 2 and no total, which leaves the percent as it was. A last line
  // without a newline still counts, as the closing success of the second case shows. Numbers too
  // large for int64 are clamped to INT64_MAX, and in the endless line the two halves together
  // reach MAX_PULL_LINE before any newline comes.
  for (const auto& c : std::vector<Case>{
           {"success after progress",
            {line({{"status", "pulling manifest"}}), downloading_1, downloading_2,
             line({{"status", "verifying sha256 digest"}}), success, "ignored\n"},
            "Staženo úspěšně",
            0,
            0,
            100.0,
            nullptr},
           {"blank and non-JSON lines are skipped",
            {"\n", "not json at all\n", downloading_1, "{\"status\": \"succ\r\n", downloading_2,
             "{\"status\":\"success\"}"},
            "Staženo úspěšně",
            0,
            0,
            100.0,
            nullptr},
           {"a line split across chunks",
            {"{\"status\":\"down", "loading\",\"completed\":1,", "\"total\":4}\n{\"status\"",
             ":\"x\",\"completed\":2}"},
            "Chyba stahování",
            2,
            0,
            25.0,
            "Stahování skončilo bez potvrzení od Ollamy."},
           {"a stream without success",
            {downloading_1, downloading_2, line({{"status", "writing manifest"}})},
            "Chyba stahování",
            0,
            0,
            66.7,
            "Stahování skončilo bez potvrzení od Ollamy."},
           {"an error line",
            {downloading_1, line({{"error", "pull model manifest: file does not exist"}}), success},
            "Chyba stahování",
            1,
            3,
            33.3,
            "pull model manifest: file does not exist"},
           {"JSON that is not an object",
            {downloading_1, "[1, 2]\n", success},
            "Chyba stahování",
            1,
            3,
            33.3,
            "Ollama poslala řádek průběhu, který není objekt JSON."},
           {"counts beyond every range",
            {line({{"status", "x"}, {"completed", 1e300}, {"total", 18446744073709551615ull}})},
            "Chyba stahování",
            INT64_MAX,
            INT64_MAX,
            100.0,
            "Stahování skončilo bez potvrzení od Ollamy."},
           {"a count of the wrong type",
            {line({{"status", "x"}, {"total", "3"}}), success},
            "Chyba stahování",
            0,
            0,
            0.0,
            "Ollama poslala řádek průběhu s hodnotou neočekávaného typu (total)."},
           {"an endless line",
            {downloading_1, std::string(orlenza::MAX_PULL_LINE / 2, 'x'),
             std::string(orlenza::MAX_PULL_LINE / 2 + 1, 'x'), "\n", success},
            "Chyba stahování",
            1,
            3,
            33.3,
            "Ollama poslala příliš dlouhý řádek průběhu."},
       }) {
    FakeOllama ollama;
    ollama.on_pull([&](const json::object&, int) { return FakeOllama::pull_stream(c.pieces); });
    auto state = pull(ollama.url());
    EXPECT_EQ(state.at("active"), false) << c.name;
    EXPECT_EQ(state.at("status"), c.status.c_str()) << c.name;
    EXPECT_EQ(state.at("completed"), c.completed) << c.name;
    EXPECT_EQ(state.at("total"), c.total) << c.name;
    // The comparison is exact, so the percent must be rounded to one decimal: 1 of 3 is 33.3 and 2
    // of 3 is 66.7.
    EXPECT_EQ(state.at("percent"), c.percent) << c.name;
    EXPECT_EQ(state.at("error"), c.error) << c.name;
  }
}

TEST(ModelPull, TheRequestCarriesTheModelAndTheKey) {
  FakeOllama ollama;
  // The extra slashes must be dropped from the base address, or the target below would not be
  // exactly /api/pull.
  pull(ollama.url() + "//", "klic-123");
  pull(ollama.url());
  auto requests = ollama.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/pull");
  EXPECT_EQ(requests[0].body, R"({"model":"qwen2.5vl:7b","stream":true})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer klic-123");
  // An empty token means no header at all, not a "Bearer" with nothing behind it.
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ModelPull, AnErrorStatusAndAnUnreachableServer) {
  FakeOllama ollama;
  ollama.on_pull([](const json::object&, int) {
    // The two bytes are not valid UTF-8 and have to vanish from the message, which is shown as
    // text. The literal is split after them because a hex escape would otherwise take the "b" of
    // "busy" as another digit.
    return Answer::text(
        "{\"error\":\"model \xff\xfe"
        "busy\"}",
        500);
  });
  auto state = pull(ollama.url());
  EXPECT_EQ(state.at("status"), "Chyba stahování");
  EXPECT_EQ(state.at("error"), "Ollama vrátila kód 500: {\"error\":\"model busy\"}");

  test_support::RefusingPort refusing;
  // The message names the address without the slash added here.
  state = pull(refusing.url() + "/");
  EXPECT_EQ(state.at("error"), json::value("Nelze se připojit k Ollamě (" + refusing.url() +
                                           "). Ujistěte se, že služba běží."));
}

TEST(ModelPull, AStreamCutShortIsAFailureWithItsDescription) {
  FakeOllama ollama;
  ollama.on_pull([](const json::object&, int) {
    // The progress line is 45 bytes long, so a cut after 60 falls into the spaces behind it: 1 of
    // 2 has been taken in, and the stream then breaks off before its announced end.
    auto answer = FakeOllama::pull_stream(
        {"{\"status\":\"pulling\",\"completed\":1,\"total\":2}\n", std::string(100, ' ')});
    answer.cut_after = 60;
    return answer;
  });
  auto state = pull(ollama.url());
  EXPECT_EQ(state.at("status"), "Chyba stahování");
  // Just the name of the error kind is required; the rest of the description may change.
  EXPECT_NE(std::string(state.at("error").as_string()).find("RemoteProtocolError"),
            std::string::npos)
      << state.at("error");
  EXPECT_EQ(state.at("percent"), 50.0);
}

TEST(ModelPull, TheServersErrorTextsAreCutToAReadableLength) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "chyba ž ";  // 1200 characters, 1350 bytes
  // The limit counts characters, not bytes. Every "ž" takes two bytes, so a cut by bytes would
  // give a shorter text and could split a letter.
  const std::string first = base::text::cut(long_text, orlenza::MAX_PULL_ERROR);
  ASSERT_EQ(base::text::length(first), 200u);
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  };
  // The prefix with the status code comes on top of the limit; only the server's own text is cut.
  for (const auto& c : std::vector<Case>{
           {"an error status", Answer::text(long_text, 500), "Ollama vrátila kód 500: " + first},
           {"an error line", FakeOllama::pull_stream({line({{"error", long_text}})}), first},
       }) {
    FakeOllama ollama;
    ollama.on_pull([&](const json::object&, int) { return c.answer; });
    auto state = pull(ollama.url());
    EXPECT_EQ(state.at("status"), "Chyba stahování") << c.name;
    EXPECT_EQ(state.at("error"), json::value(c.error)) << c.name;
  }
}

TEST(ModelPull, AServerThatFallsSilentEndsTheDownloadAfterTheIdleLimit) {
  FakeOllama ollama;
  ollama.on_pull([](const json::object&, int) {
    auto answer =
        FakeOllama::pull_stream({line({{"status", "pulling 1a2b"}, {"total", 4}, {"completed", 1}}),
                                 line({{"status", "success"}})});
    answer.piece_delay = std::chrono::hours(1);
    return answer;
  });
  // Long enough for the first line to arrive on a busy machine; the server's silence after it
  // lasts an hour.
  auto state = pull(ollama.url(), "", {.idle_limit = std::chrono::seconds(2)});
  EXPECT_EQ(state.at("active"), false);
  EXPECT_EQ(state.at("status"), "Chyba stahování");
  EXPECT_EQ(state.at("error"),
            "Ollama přestala odpovídat, stahování bylo ukončeno. Zkuste ho spustit znovu "
            "(ReadTimeout).");
  // 1 of 4 from the line before the silence; the timeout does not wipe the progress already
  // reached.
  EXPECT_EQ(state.at("percent"), 25.0);
}

}  // namespace
