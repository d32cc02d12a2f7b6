/*
 * Checks how the engine's state turns into the words shown to the user: which problem is reported,
 * how progress is counted and when the tray has nothing to add. find_problem gets the failures
 * remembered from the last run, a detection of the model server and the settings, and returns at
 * most one problem with its message and advice. A table pairs such states with the expected kind
 * and parts of the Czech texts, so the order of precedence can be read from rows that combine
 * several failures.
 */
#include "desktop_agent/engine_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

using namespace desktop_agent;
namespace json = boost::json;
using ::testing::HasSubstr;

namespace {

using Failure = EngineRunner::StepFailure;

// Joins the names in the order they are stored, so a comparison checks the order as well as the
// set of members.
std::string keys(const json::object& o) {
  std::string out;
  for (const auto& member : o) {
    if (!out.empty()) out += ',';
    out += member.key();
  }
  return out;
}

// A null pointer becomes JSON null, which is how a missing model or message is told apart from an
// empty text.
json::object detection(bool running, const char* model, const char* message = nullptr) {
  return json::object{{"running", running},
                      {"models", json::array()},
                      {"vision_model", model ? json::value(model) : json::value(nullptr)},
                      {"message", message ? json::value(message) : json::value(nullptr)}};
}

TEST(EngineHealth, TheMostPressingProblemWinsAndSaysWhatToDo) {
  const auto up = detection(true, "qwen2.5vl:7b");
  const auto down = detection(false, nullptr, "Ollama na http://127.0.0.1:11434 neodpovídá.");
  const auto no_model = detection(true, nullptr);
  // The last two members are the server address and the model name. The name stays empty where no
  // particular model is concerned.
  const Failure unreachable{"ollama_unreachable", "Ollama neodpovídá (ConnectError).",
                            "http://127.0.0.1:11434", ""};
  const Failure missing{"model_missing", "Není nainstalovaný žádný obrazový model.",
                        "http://127.0.0.1:11434", "llava:13b"};
  const Failure web{"web_unreachable", "Web není dostupný (ConnectError).", "", ""};
  const Failure expired{"login_expired", "Přihlášení vypršelo.", "", ""};
  const Failure cycle{"cycle_failed", "JsonParseError: JSON není objekt.", "", ""};
  AppConfig local;
  AppConfig chosen;
  chosen.model = "llava:13b";
  AppConfig network;
  // An address in the home network gets different advice from localhost, since the server then
  // runs on another machine and starting it here would not help.
  network.ollama_url = "http://192.168.1.10:11435";

  struct Case {
    const char* what;
    EngineRunner::Health health;
    // Null when no detection is at hand. The remembered failures then decide alone.
    const json::object* detection;
    const AppConfig* cfg;
    const char* kind;  // nullptr: no problem
    const char* message_part;
    const char* action_part;
  };
  // How this system starts the model server.
#ifdef _WIN32
  const char* start_ollama = "z nabídky Start";
#else
  const char* start_ollama = "ollama serve";
#endif
  // The three members of the health are the failures of the cycle, the web and the analysis, in
  // this order. A fresh detection outweighs an older analysis failure: with the server running
  // again, a remembered ollama_unreachable is reported as analysis_failed and the advice is to run
  // again. A cycle failure wins even over a server that is down now, as the row combining all four
  // shows.
  const Case cases[] = {
      {"all well", {}, &up, &local, nullptr, "", ""},
      {"all well, nothing detected", {}, nullptr, nullptr, nullptr, "", ""},
      {"server down now", {}, &down, &local, "ollama_unreachable", "neodpovídá", start_ollama},
      {"server in the home network down",
       {},
       &down,
       &network,
       "ollama_unreachable",
       "neodpovídá",
       "sdílenou Ollamou"},
      {"no vision model", {}, &no_model, &local, "model_missing", "žádný model", "obrazovce Model"},
      {"chosen model missing", {}, &no_model, &chosen, "model_missing", "„llava:13b“", "Stáhnout"},
      {"the last pass found no server",
       {{}, {}, unreachable},
       nullptr,
       nullptr,
       "ollama_unreachable",
       "ConnectError",
       start_ollama},
      {"the last pass found no chosen model",
       {{}, {}, missing},
       nullptr,
       nullptr,
       "model_missing",
       "„llava:13b“",
       "obrazovce Model"},
      {"server back, last pass failed",
       {{}, {}, unreachable},
       &up,
       &local,
       "analysis_failed",
       "ConnectError",
       "Spustit teď"},
      {"a failed cycle comes before all else",
       {cycle, web, unreachable},
       &down,
       &local,
       "cycle_failed",
       "JsonParseError",
       "Spustit teď"},
      {"cycle failed",
       {cycle, web, {}},
       &up,
       &local,
       "cycle_failed",
       "JsonParseError",
       "Spustit teď"},
      {"login expired", {{}, expired, {}}, &up, &local, "login_expired", "vypršelo", "Nastavení"},
      {"web unreachable",
       {{}, web, {}},
       &up,
       &local,
       "web_unreachable",
       "ConnectError",
       "z telefonu počkají"},
  };
  for (const auto& c : cases) {
    auto problem = find_problem(c.health, c.detection, c.cfg);
    if (!c.kind) {
      EXPECT_FALSE(problem) << c.what;
      // No kind means that no problem may be reported, so there is nothing further to compare.
      continue;
    }
    // Fatal, because the problem is dereferenced from here on.
    ASSERT_TRUE(problem) << c.what;
    EXPECT_EQ(problem->kind, c.kind) << c.what;
    // Parts of the texts suffice, so the wording around them can change without touching the
    // table.
    EXPECT_THAT(problem->message, HasSubstr(c.message_part)) << c.what;
    EXPECT_THAT(problem->action, HasSubstr(c.action_part)) << c.what;
    EXPECT_EQ(keys(problem->to_json()), "kind,message,action") << c.what;
  }
}

TEST(EngineHealth, ProgressCountsTheDocumentAtWorkFromOne) {
  struct Case {
    EngineRunner::Progress progress;
    const char* text;
  };
  // The count given is of finished documents, so the one at work is one higher: 2 done of 12 reads
  // as 3 of 12. In the last row 5 done would give 6, which is held down to the total of 3.
  const Case cases[] = {
      {{0, 12, "a.jpg"}, "Zpracovávám 1 z 12 …"},
      {{2, 12, "c.jpg"}, "Zpracovávám 3 z 12 …"},
      {{11, 12, "l.jpg"}, "Zpracovávám 12 z 12 …"},
      // A count that lags behind the documents never shows more done than in all.
      {{5, 3, "x.jpg"}, "Zpracovávám 3 z 3 …"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.progress), c.text) << c.progress.done;
  // The JSON passes on the number of finished documents, 2, without the step up to 3 that the text
  // makes.
  EXPECT_EQ(progress_json({2, 12, "c.jpg"}),
            (json::object{{"done", 2}, {"total", 12}, {"file", "c.jpg"}}));
}

TEST(EngineHealth, TheTrayHasNoWordsOfItsOwnWhileAllIsWellOrPaused) {
  // A runner that has not been started has no failure and no progress to tell of. Pausing it must
  // not produce a text either.
  EngineRunner runner;
  EXPECT_FALSE(engine_tooltip(runner));
  runner.pause();
  EXPECT_FALSE(engine_tooltip(runner));
}

}  // namespace
