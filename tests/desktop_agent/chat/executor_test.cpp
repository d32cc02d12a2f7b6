/*
 * Runs query plans against small sets of document records and checks the whole reply: the Czech
 * answer, the source files, the warnings, the verify flag and the count. A plan and its records go
 * through run(), which builds the field catalog from three fixed agents and calls execute. Record
 * selection and the plan's description in words are also tested directly, without execute.
 * Expected texts are exact, so a change of wording, number format, order or plural form shows up
 * here.
 */
#include "desktop_agent/chat/executor.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "tests/support/chat_fixtures.hpp"

using namespace desktop_agent;
using namespace desktop_agent::chat;
namespace json = boost::json;
using std::chrono::year;
using test_support::agent_from;

namespace {

// Separates thousands and stands before the currency in formatted amounts. It prints like an
// ordinary space, so a mismatch between the two is hard to see in test output.
const std::string NBSP = "\u00A0";
const std::string VERIFY = "Ověřte v originále. Údaje čte model a může se splést.";

// The field sets differ on purpose: some names have a Czech label in the answers, such as amount
// and vendor, while city and price appear as written. The medical agent's records and fields bring
// out the verification warning.
std::vector<AgentDefinition> agents() {
  return {agent_from(R"({"id": "paragon", "name": "Účtenky", "target_local_folder": "P",
              "system_prompt": "x", "extraction_schema": [
                {"name": "vendor", "required": true},
                {"name": "date", "type": "date"},
                {"name": "vat_rate", "type": "number"},
                {"name": "amount", "type": "number"},
                {"name": "city"}]})"),
          agent_from(R"({"id": "lekarska-zprava", "name": "Zprávy", "target_local_folder": "L",
              "system_prompt": "x", "extraction_schema": [
                {"name": "doctor", "required": true},
                {"name": "diagnoza"},
                {"name": "date", "type": "date"}]})"),
          agent_from(R"({"id": "servis", "name": "Servis", "target_local_folder": "S",
              "system_prompt": "x", "extraction_schema": [
                {"name": "garage", "required": true},
                {"name": "odometer_km", "type": "integer"},
                {"name": "price", "type": "integer"}]})")};
}

// The data is parsed once and held through a shared pointer to a const object, so copies of a
// record share it. The agent id doubles as the agent name. sha256 is left unset, and records
// without a hash are not treated as copies of each other.
DocRecord record(std::string file, std::string agent, std::string_view data,
                 bool needs_review = false, bool first_page_only = false) {
  DocRecord r;
  r.file = file;
  r.path = "/docs/" + file;
  r.folder = "/docs";
  r.agent_id = agent;
  r.agent_name = agent;
  r.data = std::make_shared<const json::object>(base::json_io::parse_object(data));
  r.needs_review = needs_review;
  r.first_page_only = first_page_only;
  return r;
}

DocRecord receipt(std::string file, std::string_view data, bool needs_review = false) {
  return record(std::move(file), "paragon", data, needs_review);
}

// Leaves the other plan members at their defaults; the listing tests rely on those being newest
// first and ten rows.
Plan plan_of(std::string operation, std::optional<std::string> field = std::nullopt) {
  Plan p;
  p.operation = std::move(operation);
  p.field = std::move(field);
  return p;
}

// Agents and catalog are rebuilt on each call, so no case can influence the next. The list has a
// name because both build_catalog and execute read it.
json::object run(const Plan& plan, const std::vector<DocRecord>& records) {
  auto list = agents();
  return execute(plan, records, build_catalog(list), list);
}

// Keeps the order of the sources, which the tests compare as well, because it shows how ties and
// sorting were settled.
std::vector<std::string> source_files(const json::object& result) {
  std::vector<std::string> out;
  for (const auto& s : result.at("sources").as_array())
    out.emplace_back(s.as_object().at("file").as_string());
  return out;
}

std::vector<std::string> warnings_of(const json::object& result) {
  std::vector<std::string> out;
  for (const auto& w : result.at("warnings").as_array()) out.emplace_back(w.as_string());
  return out;
}

std::string answer_of(const json::object& result) {
  return std::string(result.at("answer").as_string());
}

// The string "200" is read as a number, so the sum is 100.5 + 200 = 300.50. The null amount is
// left out of the sum and the sources and reported in a warning.
TEST(Execute, SumSkipsMissingValuesAndSaysSo) {
  auto result = run(plan_of("sum", "amount"), {receipt("a.jpg", R"({"amount": 100.5})"),
                                               receipt("b.jpg", R"({"amount": null})"),
                                               receipt("c.jpg", R"({"amount": "200"})")});
  EXPECT_EQ(answer_of(result), "Součet pole „částka“: 300,50" + NBSP + "Kč z 2 dokladů.");
  EXPECT_EQ(source_files(result), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  EXPECT_EQ(warnings_of(result),
            std::vector<std::string>{"U 1 dokladů chybí „částka“, nezapočítal jsem je."});
  EXPECT_FALSE(result.at("verify").as_bool());
  // The count covers all three selected records, while the answer speaks of the two that had a
  // value.
  EXPECT_EQ(result.at("count").as_int64(), 3);
  // Member order of the result.
  std::vector<std::string> keys;
  // Boost.JSON iterates an object in insertion order, so the collected keys show the order in
  // which the members were added.
  for (const auto& m : result) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "sources", "warnings", "verify", "count"}));
}

// The first case needs more than plain left-to-right addition of doubles: 1e16 + 1 rounds back to
// 1e16, and taking away 1e16 would then give 0 instead of 1. Whole results are written without
// decimals, others with two, so 301 / 2 becomes 150,50. The currency depends on the field: amount
// has it, vat_rate and odometer_km do not.
TEST(Execute, Aggregates) {
  struct Case {
    std::string operation, field;
    std::vector<DocRecord> records;
    std::string answer;
    std::vector<std::string> sources;
  };
  // On a tie for max or min the earlier record wins, so b is the single source although c holds
  // the same amount. The brackets name the vendor or garage and fall back to the file name when
  // that is not filled in. A count ignores its field: three records without a vendor still give 3.
  for (const auto& c : std::vector<Case>{
           {"sum",
            "amount",
            {receipt("a", R"({"amount": 1e16})"), receipt("b", R"({"amount": 1.0})"),
             receipt("c", R"({"amount": -1e16})")},
            "Součet pole „částka“: 1" + NBSP + "Kč z 3 dokladů.",
            {"a", "b", "c"}},
           {"avg",
            "amount",
            {receipt("a", R"({"amount": 100})"), receipt("b", R"({"amount": 201})")},
            "Průměr pole „částka“: 150,50" + NBSP + "Kč z 2 dokladů.",
            {"a", "b"}},
           {"avg",
            "vat_rate",
            {receipt("a", R"({"vat_rate": 12})"), receipt("b", R"({"vat_rate": 21})")},
            "Průměr pole „sazba DPH“: 16,50 z 2 dokladů.",
            {"a", "b"}},
           {"max",
            "amount",
            {receipt("a", R"({"vendor": "Lidl", "amount": 50})"),
             receipt("b", R"({"vendor": "Albert", "amount": 1234.5})"),
             receipt("c", R"({"vendor": "Tesco", "amount": 1234.5})")},
            "Největší hodnota pole „částka“: 1" + NBSP + "234,50" + NBSP + "Kč (Albert).",
            {"b"}},
           {"min",
            "amount",
            {receipt("a", R"({"vendor": "Lidl", "amount": 50})"), receipt("b", R"({"amount": 20})"),
             receipt("c", R"({"vendor": "Tesco", "amount": 20})")},
            "Nejmenší hodnota pole „částka“: 20" + NBSP + "Kč (b).",
            {"b"}},
           {"max",
            "odometer_km",
            {record("s1", "servis", R"({"garage": "Pneu", "odometer_km": 120000})")},
            "Největší hodnota pole „stav tachometru“: 120" + NBSP + "000 (Pneu).",
            {"s1"}},
           {"count",
            "vendor",
            {receipt("a", "{}"), receipt("b", "{}"), receipt("c", "{}")},
            "Počet dokladů: 3.",
            {"a", "b", "c"}},
       }) {
    auto result = run(plan_of(c.operation, c.field), c.records);
    EXPECT_EQ(answer_of(result), c.answer) << c.operation << " " << c.field;
    EXPECT_EQ(source_files(result), c.sources) << c.operation << " " << c.field;
  }
}

TEST(Execute, NothingToAnswerFrom) {
  // With just a lower bound set the period is still active. An unreadable date and an absent one
  // are both left out and counted together, which leaves no record to answer from.
  Plan period = plan_of("sum", "amount");
  period.date_field = "date";
  period.date_from = year(2025) / 1 / 1;
  auto result = run(period, {receipt("a", R"({"amount": 1, "date": "neznámé"})"),
                             receipt("b", R"({"amount": 2})")});
  EXPECT_EQ(answer_of(result), "Nenašel jsem žádný doklad, který by odpovídal. Nevím.");
  EXPECT_EQ(warnings_of(result),
            std::vector<std::string>{"U 2 dokladů chybí datum, nezapočítal jsem je do období."});
  EXPECT_FALSE(result.at("verify").as_bool());
  EXPECT_EQ(result.at("count").as_int64(), 0);
  EXPECT_TRUE(result.at("sources").as_array().empty());

  // Here records are found, but none has a usable number. They stay listed as sources and verify
  // is set, while no separate warning about missing values is added, since the answer already says
  // it.
  result = run(plan_of("avg", "amount"), {receipt("a", R"({"amount": "?"})"), receipt("b", "{}")});
  EXPECT_EQ(answer_of(result), "U nalezených dokladů (2) není pole „částka“ vyplněné. Nevím.");
  EXPECT_EQ(source_files(result), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(warnings_of(result).empty());
  EXPECT_TRUE(result.at("verify").as_bool());
}

TEST(Execute, SelectionByAgentFiltersAndPeriod) {
  // The stored forms vary on purpose: "250 Kč" has to be read as 250 and "1.2.2025" as 1 February,
  // while c has a null city and z has no city at all.
  std::vector<DocRecord> records{
      receipt("a", R"({"vendor": "ALBERT Hypermarket", "city": "Plzeň", "amount": 100,
                      "date": "2025-02-10"})"),
      receipt("b", R"({"vendor": "Lidl", "city": "Praha", "amount": 0, "date": "2025-03-01"})"),
      receipt("c", R"({"vendor": "Albert", "city": null, "amount": "250 Kč", "date": "1.2.2025"})"),
      record("z", "lekarska-zprava", R"({"doctor": "Albert", "date": "2025-02-11"})")};
  struct Case {
    std::vector<Filter> filters;
    std::optional<std::string> agent;
    bool period;
    std::vector<std::string> selected;
    int missing_date = 0;
  };
  // Text is matched without regard to case or accents, so "Plzen" finds Plzeň. An empty needle
  // matches a filled city but not a null or absent one. The bounds gte and lte work on numbers and
  // dates, so "hodně" or a vendor name selects nothing. Several filters must all hold.
  for (const auto& c : std::vector<Case>{
           {{{"vendor", "contains", "albert"}}, "paragon", false, {"a", "c"}},
           {{{"city", "eq", "Plzen"}}, std::nullopt, false, {"a"}},
           {{{"city", "contains", ""}}, std::nullopt, false, {"a", "b"}},
           // A stored zero normalises to nothing, like the value 0.
           {{{"amount", "eq", "0"}}, std::nullopt, false, {}},
           {{{"amount", "gte", "100"}}, std::nullopt, false, {"a", "c"}},
           {{{"amount", "lte", "100,0"}}, std::nullopt, false, {"a", "b"}},
           {{{"amount", "gte", "hodně"}}, std::nullopt, false, {}},
           {{{"date", "lte", "10. 2. 2025"}}, std::nullopt, false, {"a", "c"}},
           {{{"vendor", "gte", "A"}}, std::nullopt, false, {}},
           {{{"vendor", "contains", "l"}, {"city", "contains", "p"}},
            std::nullopt,
            false,
            {"a", "b"}},
           {{}, std::nullopt, true, {"a", "c", "z"}},
           {{}, "paragon", true, {"a", "c"}},
       }) {
    Plan plan = plan_of("count");
    plan.filters = c.filters;
    plan.agent = c.agent;
    // Both ends are fixed to February: c, dated on the first day, is inside, and b, dated 1 March,
    // is outside.
    if (c.period) {
      plan.date_field = "date";
      plan.date_from = year(2025) / 2 / 1;
      plan.date_to = year(2025) / 2 / 28;
    }
    auto list = agents();
    // Called without execute, so the chosen records can be checked apart from the wording of an
    // answer.
    auto selection = select_records(records, plan, build_catalog(list));
    std::vector<std::string> files;
    for (const auto* r : selection.records) files.push_back(r->file);
    // Rows without filters get a fixed label, which avoids reading the first element of an empty
    // vector.
    std::string what = c.filters.empty() ? "period" : c.filters[0].field + " " + c.filters[0].op;
    EXPECT_EQ(files, c.selected) << what;
    EXPECT_EQ(selection.missing_date, c.missing_date) << what;
  }
}

TEST(Execute, ListingsOrderAndLines) {
  // Drops the heading line. Without a newline, npos + 1 wraps to 0 and the whole answer is
  // returned.
  auto lines = [](const json::object& result) {
    std::string a = answer_of(result);
    return a.substr(a.find('\n') + 1);
  };
  std::vector<DocRecord> records{
      receipt("a", R"({"vendor": "Albert", "date": "2025-03-07", "amount": 1234.5})"),
      receipt("b", R"({"vendor": "Lidl", "date": null, "amount": 80})"),
      receipt("c", R"({"vendor": "Tesco", "date": "neznámé", "amount": null})"),
      receipt("d", R"({"vendor": "Billa", "date": "2025-03-09"})"),
      receipt("e", R"({"vendor": "Penny", "date": "2025-03-07"})"),
      record("x", "neznamy", R"({"date": "2025-03-08"})")};

  // The default order is newest first. The unreadable date sorts ahead of the real ones and the
  // null date comes last. Records a and e share a day and keep their input order. A null date is
  // spelled out as "neuvedeno", whereas a missing amount is left off the line. The record of an
  // unknown agent shows its file name and nothing more.
  Plan list = plan_of("list");
  EXPECT_EQ(lines(run(list, records)),
            "• Tesco · neznámé\n"
            "• Billa · 9. 3. 2025\n"
            "• x\n"
            "• Albert · 7. 3. 2025 · 1\u00A0234,50\u00A0Kč\n"
            "• Penny · 7. 3. 2025\n"
            "• Lidl · neuvedeno · 80\u00A0Kč");
  // Ascending order does not swap the tied a and e. The limit is applied after sorting, so the
  // sources hold the four rows shown while the heading still gives all six.
  list.order = "asc";
  list.limit = 4;
  auto result = run(list, records);
  EXPECT_EQ(answer_of(result),
            "Nalezeno dokladů: 6. Ukazuji prvních 4.\n"
            "• Albert · 7. 3. 2025 · 1\u00A0234,50\u00A0Kč\n"
            "• Penny · 7. 3. 2025\n"
            "• x\n"
            "• Billa · 9. 3. 2025");
  EXPECT_EQ(source_files(result), (std::vector<std::string>{"a", "e", "x", "d"}));

  // A lookup sorts by the field it asks for, as numbers: 80 comes before 1234.5, though as text it
  // would come after. Records without the value follow in input order.
  Plan lookup = plan_of("lookup", "amount");
  lookup.order = "asc";
  EXPECT_EQ(lines(run(lookup, records)),
            "• Lidl: částka 80\u00A0Kč\n"
            "• Albert: částka 1\u00A0234,50\u00A0Kč\n"
            "• Tesco: částka neuvedeno\n"
            "• Billa: částka neuvedeno\n"
            "• Penny: částka neuvedeno\n"
            "• x: částka neuvedeno");

  // Keys of different kinds cannot be ordered: the selection order stays.
  Plan mixed = plan_of("lookup", "vendor");
  // The number 5 among the strings is enough to turn sorting off for the whole list, not just for
  // that record.
  EXPECT_EQ(
      source_files(run(mixed, {receipt("a", R"({"vendor": "b"})"), receipt("b", R"({"vendor": 5})"),
                               receipt("c", R"({"vendor": "a"})")})),
      (std::vector<std::string>{"a", "b", "c"}));
  // With strings throughout, the default descending order applies again: Ž, b, a, which are the
  // files b, a, c.
  EXPECT_EQ(source_files(
                run(mixed, {receipt("a", R"({"vendor": "b"})"), receipt("b", R"({"vendor": "Ž"})"),
                            receipt("c", R"({"vendor": "a"})")})),
            (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Execute, ListHeadShowsHowManyAreShown) {
  std::vector<DocRecord> records;
  for (int i = 0; i < 25; ++i) records.push_back(receipt(std::to_string(i), R"({"vendor": "V"})"));
  // Keeps the heading alone; without a newline, substr runs to the end and returns the whole
  // answer.
  auto head = [](const json::object& result) {
    std::string a = answer_of(result);
    return a.substr(0, a.find('\n'));
  };
  // Sources follow the ten rows shown, while the count reports all 25 matches.
  auto result = run(plan_of("list"), records);
  EXPECT_EQ(head(result), "Nalezeno dokladů: 25. Ukazuji prvních 10.");
  EXPECT_EQ(result.at("sources").as_array().size(), 10u);
  EXPECT_EQ(result.at("count").as_int64(), 25);
  records.resize(7);
  result = run(plan_of("list"), records);
  EXPECT_EQ(head(result), "Nalezeno dokladů: 7.");
  std::string answer = answer_of(result);
  // One newline comes before each row and none after the last, so seven records give exactly
  // seven.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 7);
}

TEST(Execute, WarningsAndVerification) {
  struct Case {
    Plan plan;
    std::vector<DocRecord> records;
    std::vector<std::string> warnings;
    bool verify;
  };
  // Warnings come in a fixed order: missing values, records marked for checking, first-page
  // reading, then the request to verify. In the first case two records are marked, but b has no
  // amount and is not used, so the warning says 1. Verification can be caused by the record's
  // agent or by the plan's field: diagnoza triggers it on a servis record, and lek_davkovani does
  // so although no agent declares it.
  std::vector<Case> cases{
      {plan_of("sum", "amount"),
       {receipt("a", R"({"amount": 10})", true), receipt("b", R"({"amount": null})", true),
        record("c", "paragon", R"({"amount": 5})", false, true)},
       {"U 1 dokladů chybí „částka“, nezapočítal jsem je.",
        "1 z použitých dokladů je označeno k ověření (u některých polí chybí údaj).",
        "1 dokladů bylo čtených jen z první strany PDF.", VERIFY},
       true},
      {plan_of("count"),
       {receipt("a", "{}"), record("z", "lekarska-zprava", "{}")},
       {VERIFY},
       true},
      {plan_of("lookup", "diagnoza"),
       {record("z", "servis", R"({"diagnoza": "x"})")},
       {VERIFY},
       true},
      {plan_of("list", "lek_davkovani"), {receipt("a", "{}")}, {VERIFY}, true},
      // Only the records the answer rests on count: the sensitive one is not the maximum.
      {plan_of("max", "amount"),
       {receipt("a", R"({"amount": 10})"), record("z", "lekarska-zprava", R"({"amount": 5})")},
       {},
       false},
      {plan_of("count", "vendor"), {receipt("a", "{}")}, {}, false},
  };
  for (const auto& c : cases) {
    auto result = run(c.plan, c.records);
    EXPECT_EQ(warnings_of(result), c.warnings) << c.plan.operation;
    EXPECT_EQ(result.at("verify").as_bool(), c.verify) << c.plan.operation;
  }
}

// Byte copies (the same hash) count once, the first in the records' order; without copies the
// answer is what it always was.
TEST(Execute, ByteCopiesCountOnce) {
  // Sets the hash that record() leaves out, which is what makes two records count as copies here.
  auto hashed = [](std::string file, std::string_view data, std::string sha256,
                   std::string agent = "paragon") {
    DocRecord r = record(std::move(file), std::move(agent), data);
    r.sha256 = std::move(sha256);
    return r;
  };
  // The amounts 100, 20 and 3 add up to 123, and each record contributes a distinct share, so a
  // wrongly dropped or doubled one changes the sum visibly.
  const std::vector<DocRecord> plain{hashed("a", R"({"amount": 100})", "h1"),
                                     hashed("b", R"({"amount": 20})", "h2"),
                                     hashed("c", R"({"amount": 3})", "")};
  // The cases take prefixes of this vector, so the order of appending matters: five copies of a,
  // then c2 without a hash, then b2 as a copy of b.
  std::vector<DocRecord> copied = plain;
  for (std::string file : {"a2", "a3", "a4", "a5", "a6"})
    copied.push_back(hashed(file, R"({"amount": 100})", "h1"));
  // Hashes unknown (sidecars of older versions) are never taken for copies.
  copied.push_back(hashed("c2", R"({"amount": 3})", ""));
  copied.push_back(hashed("b2", R"({"amount": 20})", "h2"));
  // The copies member says how many records are appended, not how many are found to be copies.
  // With 7, c2 counts as a document of its own, so the answer is 126 from 4 records with 6 copies
  // left out.
  struct Case {
    Plan plan;
    std::size_t copies;
    std::string answer;
    std::vector<std::string> warnings;
  };
  // Selects an agent that none of these records has. Copies are reported among the selected
  // records, so no copy warning is expected.
  Plan doctor = plan_of("count");
  doctor.agent = "lekarska-zprava";
  // The rows with 1, 2, 4 and 7 appended records cover the three Czech plural forms: one, two to
  // four, and five or more.
  for (const auto& c : std::vector<Case>{
           {plan_of("sum", "amount"),
            0,
            "Součet pole „částka“: 123" + NBSP + "Kč z 3 dokladů.",
            {}},
           {plan_of("sum", "amount"),
            1,
            "Součet pole „částka“: 123" + NBSP + "Kč z 3 dokladů.",
            {"1 doklad je kopie jiného dokladu, započítal jsem ho jednou."}},
           {plan_of("count"),
            2,
            "Počet dokladů: 3.",
            {"2 doklady jsou kopie jiného dokladu, započítal jsem je jednou."}},
           {plan_of("count"),
            4,
            "Počet dokladů: 3.",
            {"4 doklady jsou kopie jiného dokladu, započítal jsem je jednou."}},
           {plan_of("sum", "amount"),
            7,
            "Součet pole „částka“: 126" + NBSP + "Kč z 4 dokladů.",
            {"6 dokladů je kopie jiného dokladu, započítal jsem je jednou."}},
           // Nothing selected, nothing left out.
           {doctor, 7, "Nenašel jsem žádný doklad, který by odpovídal. Nevím.", {}},
       }) {
    // The first `copies` records after the plain ones.
    std::vector<DocRecord> records(copied.begin(), copied.begin() + 3 + c.copies);
    auto result = run(c.plan, records);
    EXPECT_EQ(answer_of(result), c.answer) << c.copies;
    EXPECT_EQ(warnings_of(result), c.warnings) << c.copies;
  }
  // The copy warning follows every other warning; the first of the copies is the one counted.
  std::vector<DocRecord> reviewed{hashed("x", R"({"amount": null})", "h9"),
                                  hashed("y", R"({"amount": 7})", "h9"),
                                  hashed("z", R"({"amount": 7})", "h9", "lekarska-zprava")};
  reviewed[0].needs_review = true;
  // All three records share one hash, and z counts as a copy although it belongs to another agent.
  // The kept record x carries the review mark, so its warning appears next to the copy warning.
  auto result = run(plan_of("count"), reviewed);
  EXPECT_EQ(source_files(result), std::vector<std::string>{"x"});
  EXPECT_EQ(warnings_of(result),
            (std::vector<std::string>{
                "1 z použitých dokladů je označeno k ověření (u některých polí chybí údaj).",
                VERIFY, "2 doklady jsou kopie jiného dokladu, započítal jsem je jednou."}));
  // The copy is dropped before values are read: x is kept for being first, and its null amount is
  // not filled from y, which holds 7. The answer therefore finds no value in its one record.
  result = run(plan_of("sum", "amount"), {reviewed[0], reviewed[1]});
  EXPECT_EQ(answer_of(result), "U nalezených dokladů (1) není pole „částka“ vyplněné. Nevím.");
  EXPECT_EQ(
      warnings_of(result),
      std::vector<std::string>{"1 doklad je kopie jiného dokladu, započítal jsem ho jednou."});
}

// The sentence is built from the plan, the catalog and the agents by id; no records are involved.
TEST(DescribePlan, Sentences) {
  auto list = agents();
  auto catalog = build_catalog(list);
  auto by_id = agents_by_id(list);
  struct Case {
    Plan plan;
    std::string sentence;
  };
  // Shows all the parts in order: operation, field, agent name, filter, period. The period label
  // is inserted as given, and no dates are set on the plan.
  Plan sum = plan_of("sum", "amount");
  sum.agent = "paragon";
  sum.filters = {{"vendor", "contains", "Albert"}};
  sum.period_label = "minulý měsíc";
  // Each filter gets its own "kde", in plan order, with gte, lte and eq written as ≥, ≤ and =. The
  // field city has no Czech label, so its raw name is used.
  Plan listing = plan_of("list");
  listing.agent = "paragon";
  listing.filters = {{"amount", "gte", "100"}, {"amount", "lte", "200"}, {"city", "eq", "Plzeň"}};
  // The agent id is not in the map, so the sentence leaves out the document type instead of
  // showing the id.
  Plan unknown = plan_of("lookup", "odometer_km");
  unknown.agent = "neznamy";
  for (const auto& c : std::vector<Case>{
           {sum,
            "Sečetl jsem pole „částka“ u dokladů typu Účtenky kde obchodník obsahuje Albert za "
            "období minulý měsíc."},
           {plan_of("count", "vendor"), "Spočítal jsem doklady."},
           {listing,
            "Vypsal jsem doklady typu Účtenky kde částka ≥ 100 kde částka ≤ 200 kde city = Plzeň."},
           {unknown, "Vyhledal jsem hodnotu pole „stav tachometru“."},
           {plan_of("avg", "vat_rate"), "Spočítal jsem průměr pole „sazba DPH“."},
           {plan_of("max", "price"), "Hledal jsem největší hodnotu pole „price“."},
           {plan_of("min", "price"), "Hledal jsem nejmenší hodnotu pole „price“."},
       })
    EXPECT_EQ(describe_plan(c.plan, catalog, by_id), c.sentence);
}

}  // namespace
