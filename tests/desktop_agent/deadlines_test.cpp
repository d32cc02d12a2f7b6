/*
 * Follows deadlines, the alerts kept in the sidecar next to each document, from listing through
 * marking as done to what happens when the document is corrected or read again. The fixture writes
 * documents and sidecars into a temporary base folder and compares listings as short lines of
 * text. Deadlines lists and marks, Documents corrects a document or sends it back for reading, and
 * process_folder reads it again with a fake model server. The last two share the carry file, which
 * holds a mark while no sidecar exists.
 */
#include "desktop_agent/deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/sidecar.hpp"
#include "net/run_blocking.hpp"
#include "platform/files.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono;
using test_support::FakeOllama;
using test_support::read_text;
using test_support::write_text;

namespace {

// Goes through the same JSON parsing as a real definition, so the field types and alert rules
// below are written as an agent would bring them.
AgentDefinition agent_from(const std::string& text) {
  return AgentDefinition::from_json(base::json_io::parse(text));
}

// With TODAY on 1 March 2025, valid_to 2025-03-20 is 19 days away and alerts, as does any past
// date, while 2026-01-01 is 306 days away and does not. A missing date triggers the second rule on
// the same field, so a contract without an end still yields a deadline, only without a date. The
// amount has to exceed 1000.
const AgentDefinition CONTRACTS = agent_from(R"({"id": "smlouva", "name": "Smlouvy",
  "target_local_folder": "Smlouvy", "system_prompt": "Čti.",
  "extraction_schema": [{"name": "vendor"}, {"name": "valid_to", "type": "date",
                         "description": "Konec platnosti"},
                        {"name": "amount", "type": "number"}],
  "alert_rules": [{"field": "valid_to", "op": "days_until_lt", "value": 30, "level": "high",
                   "message": "Smlouva končí {value}."},
                  {"field": "valid_to", "op": "empty", "level": "info",
                   "message": "Konec platnosti chybí."},
                  {"field": "amount", "op": "gt", "value": 1000, "level": "info",
                   "message": "Vysoká částka {value}"}]})");

// A second agent with its own folder, so listings have to merge and sort across agents.
const AgentDefinition CARS = agent_from(R"({"id": "auto", "name": "Auto",
  "target_local_folder": "Auto", "system_prompt": "Čti.",
  "extraction_schema": [{"name": "stk_date", "type": "date"}],
  "alert_rules": [{"field": "stk_date", "op": "days_until_lt", "value": 30, "level": "high",
                   "message": "STK {value}"}]})");

// Fixed, so that which alerts fire and the number of days in the JSON do not depend on the day the
// tests run.
const year_month_day TODAY{2025y / March / 1};

struct DeadlinesTest : ::testing::Test {
  test_support::TempAgentHome home;
  fs::path root = home.root() / "docs";
  AppConfig cfg;
  // Passed both to Documents and to the pass, which is how a mark gets from one to the other. It
  // lies outside the documents folder.
  fs::path carry_file = home.root() / "done_alerts.json";

  // The folder names must equal target_local_folder of the two agents, as analysed builds its
  // paths from that field.
  DeadlinesTest() {
    cfg.base_folder = base::to_utf8(root);
    fs::create_directories(root / "Smlouvy");
    fs::create_directories(root / "Auto");
  }

  // Each call gives a new instance that remembers nothing, so listed() shows what is on the disk.
  Deadlines deadlines() const {
    return Deadlines({[] { return std::vector{CONTRACTS, CARS}; }});
  }
  std::unique_ptr<Documents> documents() const {
    Documents::Collaborators c;
    c.load_agents = [] { return std::vector{CONTRACTS, CARS}; };
    c.failures = FailureLog(home.root() / "failures.json");
    c.done_carry = DoneCarry(carry_file);
    // Corrections evaluate the alerts again, and they must use the same day as the sidecars
    // written by analysed.
    c.today = [] { return TODAY; };
    return std::make_unique<Documents>(std::move(c));
  }

  // A document with its sidecar as the pass writes it, alerts evaluated on TODAY.
  void analysed(const AgentDefinition& agent, const std::string& file, json::object data) {
    const fs::path folder = root / agent.target_local_folder;
    // A real image rather than placeholder text, because the new reading test sends this file
    // through process_folder.
    write_text(folder / file, test_support::make_raster({40, 30}));
    // Has to come before the sidecar text is built, since data is moved away there.
    auto alerts = evaluate_alerts(agent, data, TODAY);
    write_text(sidecar_path(folder / file),
               sidecar_text({agent.id, "m", "2025-03-01T08:00:00+00:00", std::move(data),
                             std::move(alerts), std::nullopt}));
  }

  json::object stored(const AgentDefinition& agent, const std::string& file) const {
    return base::json_io::parse(read_text(sidecar_path(root / agent.target_local_folder / file)))
        .as_object();
  }

  // "file field date done" per deadline, in the listed order.
  std::vector<std::string> listed() const {
    // An undated deadline prints "-" in place of the date, and the suffix appears just on those
    // marked done.
    std::vector<std::string> out;
    for (const auto& d : deadlines().list(cfg))
      out.push_back(d.file + " " + d.field + " " + (d.date ? base::date_text(*d.date) : "-") +
                    (d.done ? " done" : ""));
    return out;
  }
};

TEST_F(DeadlinesTest, OpenByDateUndatedAfterThenDoneOnes) {
  analysed(CONTRACTS, "pojistka.jpg", {{"vendor", "Kooperativa"}, {"valid_to", "2025-03-20"}});
  // Two rules fire on this document, a date already past and an amount over 1000, so it appears
  // twice, in two different places of the list.
  analysed(CONTRACTS, "najem.jpg",
           {{"vendor", "Byt"}, {"valid_to", "2025-02-10"}, {"amount", 15000.0}});
  // Null counts as empty, so the second rule on valid_to fires and the deadline has no date.
  analysed(CONTRACTS, "bez-konce.jpg", {{"vendor", "Energie"}, {"valid_to", nullptr}});
  analysed(CONTRACTS, "pozdeji.jpg", {{"vendor", "Ne"}, {"valid_to", "2026-01-01"}});  // no alert
  analysed(CARS, "stk.jpg", {{"stk_date", "2025-03-05"}});
  analysed(CARS, "stk-vcera.jpg", {{"stk_date", "2025-02-28"}});
  // Passed over: a sidecar whose document is gone, one that cannot be read, a program's own
  // temporary file.
  write_text(root / "Auto" / "pryc.jpg.zentadok.json",
             R"({"data": {"stk_date": "2025-03-02"}, "alerts": [{"field": "stk_date"}]})");
  // The document exists, so its absence from the list can come only from the damaged sidecar.
  write_text(root / "Auto" / "rozbity.jpg", "x");
  write_text(root / "Auto" / "rozbity.jpg.zentadok.json", "{\"data\": ");

  // Dated deadlines run from the oldest across both agents, with overdue ones first. The two
  // undated ones follow.
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "najem.jpg valid_to 2025-02-10", "stk-vcera.jpg stk_date 2025-02-28",
                          "stk.jpg stk_date 2025-03-05", "pojistka.jpg valid_to 2025-03-20",
                          "bez-konce.jpg valid_to -", "najem.jpg amount -"}));

  const auto ds = deadlines();
  const auto all = ds.list(cfg);
  const auto& first = all.front();
  // From 2025-02-10 to 1 March is 19 days, hence days -19 for an overdue deadline. The label is
  // not the description given in the schema, which reads "Konec platnosti". The text is compared
  // whole, so the order of members counts too.
  EXPECT_EQ(base::json_io::write(first.to_json(TODAY)),
            R"({"id":")" + document_id("smlouva", "najem.jpg") +
                R"(","file":"najem.jpg","agent":"smlouva","agent_name":"Smlouvy",)"
                R"("field":"valid_to","label":"platnost do","level":"high",)"
                R"("message":"Smlouva končí 2025-02-10.","date":"2025-02-10","days":-19,)"
                R"("value":"2025-02-10","done":false})");
  // The last item is the amount alert, which has no date: days is null rather than 0, which would
  // mean today. The value keeps its JSON type, a number.
  EXPECT_TRUE(all.back().to_json(TODAY).at("days").is_null());
  EXPECT_EQ(all.back().value, 15000.0);

  // Marked done: apart, after the open ones, in date order; undone: back in its place.
  ds.mark(cfg, document_id("auto", "stk.jpg"), "stk_date", true);
  ds.mark(cfg, document_id("smlouva", "bez-konce.jpg"), "valid_to", true);
  ds.mark(cfg, document_id("smlouva", "najem.jpg"), "valid_to", true);
  // A mark belongs to one field of one document: najem.jpg moves to the end with valid_to while
  // its amount stays among the open ones.
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          "stk-vcera.jpg stk_date 2025-02-28", "pojistka.jpg valid_to 2025-03-20",
                          "najem.jpg amount -", "najem.jpg valid_to 2025-02-10 done",
                          "stk.jpg stk_date 2025-03-05 done", "bez-konce.jpg valid_to - done"}));
  ds.mark(cfg, document_id("smlouva", "najem.jpg"), "valid_to", false);
  ds.mark(cfg, document_id("auto", "stk.jpg"), "stk_date", true);  // twice: still once
  EXPECT_EQ(listed().front(), "najem.jpg valid_to 2025-02-10");

  // The member goes after the sidecar's own, which keep their order.
  std::vector<std::string> keys;
  for (const auto& m : stored(CARS, "stk.jpg")) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "model", "processed_at", "data", "alerts",
                                            "needs_review", "done_alerts"}));
  EXPECT_EQ(stored(CARS, "stk.jpg").at("done_alerts"), json::array{"stk_date"});
  // Undoing the last mark leaves an empty array, not a missing member.
  EXPECT_EQ(stored(CONTRACTS, "najem.jpg").at("done_alerts"), json::array());
}

// A kept listing must give what a fresh one gives, whatever happened to the sidecars.
TEST_F(DeadlinesTest, AKeptListingFollowsEveryChangeOfTheSidecars) {
  // Lives through the whole test and may keep what it has read, unlike listed(), which starts with
  // a new instance.
  const auto kept = deadlines();
  // Listed as the change left the folder, once its time has settled in the past, and again
  // from memory alone.
  auto both = [&] {
    std::vector<std::string> out;
    kept.list(cfg);
    // Setting the folder's time an hour back makes it look settled without waiting. The list call
    // after it reads under the settled time, and the loop below then asks once more with nothing
    // changed in between.
    fs::last_write_time(root / "Auto", fs::file_time_type::clock::now() - hours(1));
    kept.list(cfg);
    for (const auto& d : kept.list(cfg))
      out.push_back(d.file + " " + d.field + (d.done ? " done" : ""));
    // A size check against a fresh instance. The content is compared by the callers, which spell
    // out the expected lines.
    EXPECT_EQ(out.size(), listed().size());
    return out;
  };
  analysed(CARS, "a.jpg", {{"stk_date", "2025-03-05"}});
  analysed(CARS, "b.jpg", {{"stk_date", "2025-03-06"}});
  EXPECT_EQ(both(), (std::vector<std::string>{"a.jpg stk_date", "b.jpg stk_date"}));
  // Marked through another instance, read again without an alert, removed, damaged.
  deadlines().mark(cfg, document_id("auto", "b.jpg"), "stk_date", true);
  EXPECT_EQ(both(), (std::vector<std::string>{"a.jpg stk_date", "b.jpg stk_date done"}));
  // The new date is far beyond 30 days and the alert list is empty, so a.jpg leaves the listing
  // although the document and its sidecar are still there.
  platform::replace_file(sidecar_path(root / "Auto" / "a.jpg"),
                         sidecar_text({"auto",
                                       "m",
                                       "2025-03-01T08:00:00+00:00",
                                       {{"stk_date", "2026-03-05"}},
                                       {},
                                       std::nullopt}));
  EXPECT_EQ(both(), (std::vector<std::string>{"b.jpg stk_date done"}));
  // Written anew without done marks, so the deadline comes back open.
  analysed(CARS, "a.jpg", {{"stk_date", "2025-03-05"}});
  // Removes just the document. Its sidecar, with the mark inside, stays behind and must no longer
  // be listed.
  fs::remove(root / "Auto" / "b.jpg");
  EXPECT_EQ(both(), (std::vector<std::string>{"a.jpg stk_date"}));
  // JSON cut off in the middle drops the document from the listing without an exception, also when
  // an instance has read its good version before.
  platform::replace_file(sidecar_path(root / "Auto" / "a.jpg"), "{\"alerts\": [");
  EXPECT_EQ(both(), (std::vector<std::string>{}));
}

TEST_F(DeadlinesTest, UnknownDocumentOrAFieldWithoutAlertIsRefused) {
  analysed(CONTRACTS, "pojistka.jpg", {{"vendor", "Kooperativa"}, {"valid_to", "2025-03-20"}});
  write_text(root / "Smlouvy" / "neprecteny.jpg", "x");
  // Taken before the refused calls, to compare with at the end.
  const std::string before = read_text(sidecar_path(root / "Smlouvy" / "pojistka.jpg"));
  struct Case {
    std::string id, field;
    base::ErrorKind kind;
  };
  // An id covers the agent as well as the file name, so pojistka.jpg under "auto" is not found.
  // The invalid rows name existing documents: vendor has no rule, amount has one but this document
  // holds no amount, and neprecteny.jpg has no sidecar and therefore no alerts.
  for (const auto& [id, field, kind] : std::vector<Case>{
           {"nope", "valid_to", base::ErrorKind::not_found},
           {document_id("auto", "pojistka.jpg"), "valid_to", base::ErrorKind::not_found},
           {document_id("smlouva", "pojistka.jpg"), "vendor", base::ErrorKind::invalid},
           {document_id("smlouva", "pojistka.jpg"), "amount", base::ErrorKind::invalid},
           {document_id("smlouva", "neprecteny.jpg"), "valid_to", base::ErrorKind::invalid}}) {
    try {
      deadlines().mark(cfg, id, field, true);
      // Reached when mark accepts a pair that it should refuse.
      ADD_FAILURE() << id << " " << field;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), kind) << id << " " << field << ": " << e.what();
    }
  }
  try {
    // The same pair as the third row above, caught here by its own type to check the wording,
    // which names both the file and the field.
    deadlines().mark(cfg, document_id("smlouva", "pojistka.jpg"), "vendor", true);
  } catch (const NoSuchAlert& e) {
    EXPECT_STREQ(e.what(), "Doklad pojistka.jpg nemá u pole vendor žádné upozornění.");
  }
  // A refused mark must leave the sidecar as it was, without so much as an empty done_alerts
  // member.
  EXPECT_EQ(read_text(sidecar_path(root / "Smlouvy" / "pojistka.jpg")), before);
}

TEST_F(DeadlinesTest, DoneSurvivesACorrectionWhileTheAlertStillApplies) {
  analysed(CONTRACTS, "pojistka.jpg",
           {{"vendor", "Kooperativa"}, {"valid_to", "2025-03-20"}, {"amount", 5000.0}});
  const std::string id = document_id("smlouva", "pojistka.jpg");
  deadlines().mark(cfg, id, "valid_to", true);
  deadlines().mark(cfg, id, "amount", true);
  const auto docs = documents();
  // Another date that still falls due, and an amount that no longer alerts.
  docs->correct(cfg, id, {{"valid_to", "2025-03-25"}, {"amount", 500.0}});
  // The new date is 24 days away, so its alert and mark both stay. The amount of 500 is under the
  // limit, so its deadline disappears.
  EXPECT_EQ(listed(), std::vector<std::string>{"pojistka.jpg valid_to 2025-03-25 done"});
  EXPECT_EQ(stored(CONTRACTS, "pojistka.jpg").at("done_alerts"), json::array{"valid_to"});
  // The amount's alert back: it is open, its old mark went with it.
  docs->correct(cfg, id, {{"amount", 9000.0}});
  // The correction named the amount alone, so the date and its mark are taken over from the
  // sidecar.
  EXPECT_EQ(listed(), (std::vector<std::string>{"pojistka.jpg amount -",
                                                "pojistka.jpg valid_to 2025-03-25 done"}));
}

// The mark waits in the agent home while the document has no sidecar, and the pass that reads
// the same file again writes it back where its alert still fires.
TEST_F(DeadlinesTest, DoneSurvivesANewReadingWhereTheAlertStillApplies) {
  FakeOllama fake;
  boost::asio::thread_pool pool{2};
  std::string answer;
  // The answer is captured by reference, so each case can set its own reply without a new handler.
  fake.on_chat([&answer](const json::object&, int) { return FakeOllama::chat_answer(answer); });
  const fs::path folder = root / "Smlouvy";
  struct Case {
    std::string file;
    std::string new_answer;
    bool file_changes;
    std::vector<std::string> expected;
  };
  // In each case valid_to is marked and amount is not, so amount comes back open. The first
  // reading gives a date 21 days away and the mark returns. The second gives a date over a year
  // away, so there is no alert to mark. The third repeats the old date, but the file itself has
  // changed, and a mark made for the old content is not applied to the new one.
  for (const auto& c :
       std::vector<Case>{{"stejna.jpg",
                          R"({"vendor": "K", "valid_to": "2025-03-22", "amount": 2000})",
                          false,
                          {"stejna.jpg amount -", "stejna.jpg valid_to 2025-03-22 done"}},
                         {"prodlouzena.jpg",
                          R"({"vendor": "K", "valid_to": "2026-03-20", "amount": 2000})",
                          false,
                          {"prodlouzena.jpg amount -"}},
                         {"vymenena.jpg",
                          R"({"vendor": "K", "valid_to": "2025-03-20", "amount": 2000})",
                          true,
                          {"vymenena.jpg valid_to 2025-03-20", "vymenena.jpg amount -"}}}) {
    SCOPED_TRACE(c.file);
    // Empties the folder so that the listing shows just the document of this case.
    for (const auto& f : fs::directory_iterator(folder)) fs::remove(f.path());
    analysed(CONTRACTS, c.file, {{"vendor", "K"}, {"valid_to", "2025-03-20"}, {"amount", 2000.0}});
    const std::string id = document_id("smlouva", c.file);
    deadlines().mark(cfg, id, "valid_to", true);
    // Removes the sidecar and puts the mark into the carry file. The order matters: the mark has
    // to be in the sidecar before this call.
    documents()->reanalyze(cfg, id, true);
    // Fatal, because with the old sidecar still in place the mark could come from there and the
    // case would prove nothing about the carry file.
    ASSERT_FALSE(fs::exists(sidecar_path(folder / c.file)));
    if (c.file_changes) {
      // A raster of another size changes the content, and the time set an hour ahead makes the
      // change visible even when both writes fall within one tick of the clock.
      write_text(folder / c.file, test_support::make_raster({60, 30}));
      fs::last_write_time(folder / c.file, fs::file_time_type::clock::now() + hours(1));
    }
    answer = c.new_answer;
    PassContext context{pool.get_executor(), [] { return TODAY; }};
    // Must be the file that documents() uses, or the pass would not find the waiting mark.
    context.done_carry_file = carry_file;
    AppConfig with_model = cfg;
    with_model.ollama_url = fake.url();
    OllamaClient client(with_model);
    // Waits for the pass to finish, so the sidecar is complete before it is listed.
    net::run_blocking(process_folder(CONTRACTS, folder, client, "m", context));
    EXPECT_EQ(listed(), c.expected);
  }
  // Documents that are gone leave the record when it next changes.
  analysed(CONTRACTS, "dalsi.jpg", {{"vendor", "K"}, {"valid_to", "2025-03-20"}});
  // The mark is needed first: reanalyze then has something to carry, and that changes the record.
  deadlines().mark(cfg, document_id("smlouva", "dalsi.jpg"), "valid_to", true);
  documents()->reanalyze(cfg, document_id("smlouva", "dalsi.jpg"), true);
  // The array is copied out by auto, as the parsed value lives only to the end of this statement.
  const auto record = base::json_io::parse(read_text(carry_file)).at("documents").as_array();
  // The mark of vymenena.jpg was not used by the pass and its file still exists, so it stays. The
  // first two documents were deleted when later cases emptied the folder. Fatal, because back()
  // needs an element.
  ASSERT_EQ(record.size(), 2u);  // vymenena.jpg (still there) and dalsi.jpg
  // The newest entry stands last and lists the marked fields by name.
  EXPECT_EQ(record.back().at("fields"), json::array{"valid_to"});
}

}  // namespace
