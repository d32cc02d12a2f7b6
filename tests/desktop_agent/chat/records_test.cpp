/*
 * Checks the data side of the chat: finding analysed documents on disk, describing their fields,
 * and turning stored values into the text shown to the user. load_records combines the configured
 * base folder with each agent's own folder and pairs every document with the JSON sidecar beside
 * it, either in sequence or on an executor with the same result. build_catalog merges the agents'
 * schemas into one list of fields, whose types then steer how values are formatted. The file tests
 * write real folders under a temporary directory, while the formatting tests mostly work on values
 * in memory.
 */
#include "desktop_agent/chat/records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
using namespace desktop_agent::chat;
namespace json = boost::json;
namespace fs = std::filesystem;
using std::chrono::year;
using test_support::agent_from;
using test_support::write_analysed;
using test_support::write_text;

namespace {

// Has one required text field and one optional text field, which the title test needs to tell the
// two apart.
constexpr std::string_view RECEIPTS = R"({"id": "paragon", "name": "Účtenky",
    "target_local_folder": "Paragony", "system_prompt": "Čti.",
    "extraction_schema": [
      {"name": "vendor", "required": true, "description": "Obchod"},
      {"name": "note"},
      {"name": "date", "type": "date", "description": "Datum nákupu"},
      {"name": "amount", "type": "number", "description": "Celková částka"}]})";

// Repeats the name amount with another type and description, to show which agent wins in the
// catalog. None of its fields is required, so a title has to come from the optional insurer.
constexpr std::string_view CONTRACTS = R"({"id": "smlouva-pojistka", "name": "Smlouvy",
    "target_local_folder": "Smlouvy", "system_prompt": "Čti.",
    "extraction_schema": [
      {"name": "amount", "type": "integer", "description": "Pojistné"},
      {"name": "valid_to", "type": "date"},
      {"name": "insurer"}]})";

// Reduces records to agent and file name, which is enough to compare both selection and order in
// one assertion with a readable difference.
std::vector<std::string> files_of(const std::vector<DocRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.agent_id + "/" + r.file);
  return out;
}

// Two agent folders with documents in mixed case, and every kind of sidecar that must be
// passed over; the folder of a third agent does not exist.
struct Fixture {
  test_support::TempDir dir;
  AppConfig cfg;
  std::vector<AgentDefinition> agents;

  Fixture() {
    // Agents' folders are relative to this one, so the receipts are looked for in docs/Paragony.
    cfg.base_folder = (dir.path() / "docs").string();
    // The agent whose folder is missing stands between the other two, so the load has to go on
    // past it to reach the contracts.
    agents = {agent_from(RECEIPTS), agent_from(R"({"id": "nic", "name": "Nic",
        "target_local_folder": "Chybi", "system_prompt": "x"})"),
              agent_from(CONTRACTS)};
    fs::path receipts = dir.path() / "docs" / "Paragony";
    // Plain byte order would give A, Z, b, á. The expected order ignores case but does not fold
    // accents, so it is A, b, Z, á.
    for (std::string name : {"b.jpg", "Z.jpg", "A.jpg", "á.jpg"})
      write_analysed(receipts, name, "paragon", {{"vendor", name}});
    write_analysed(receipts, "deleted.jpg", "paragon", {{"vendor", "x"}});
    // Leaves a sidecar whose document is gone; a record must not be made from the sidecar alone.
    fs::remove(receipts / "deleted.jpg");
    // Here and in the next line the sidecar is valid JSON but its data is not an object, so there
    // are no fields to read.
    write_analysed(receipts, "data-null.jpg", "paragon", {}, {{"data", nullptr}});
    write_analysed(receipts, "data-list.jpg", "paragon", {}, {{"data", json::array{1}}});
    write_text(receipts / "broken.jpg", "x");
    // JSON cut off in the middle, as after an interrupted write. It must be skipped without an
    // exception that would lose the other documents.
    write_text(receipts / "broken.jpg.zentadok.json", R"({"data": {"vendor": )");
    write_text(receipts / "array.jpg", "x");
    // Parses correctly, but the top level is an array and not an object.
    write_text(receipts / "array.jpg.zentadok.json", R"([{"data": {}}])");
    write_text(receipts / "no-data.jpg", "x");
    write_text(receipts / "no-data.jpg.zentadok.json", R"({"agent": "paragon"})");
    // A document without a sidecar has not been analysed and yields no record.
    write_text(receipts / "notes.txt", "x");
    write_analysed(receipts, "target.jpg", "paragon", {{"vendor", "t"}});
    // The link exists but its target does not, so it counts as a missing document even though its
    // sidecar is good.
    fs::create_symlink(receipts / "gone.jpg", receipts / "dangling.jpg");
    write_text(receipts / "dangling.jpg.zentadok.json", R"({"data": {}})");
    // A link to an existing file is a document in its own right: it is listed as link.jpg, beside
    // target.jpg, with its own sidecar.
    fs::create_symlink(receipts / "target.jpg", receipts / "link.jpg");
    write_text(receipts / "link.jpg.zentadok.json", R"({"data": {}})");
    write_analysed(dir.path() / "docs" / "Smlouvy", "pojistka.pdf", "smlouva-pojistka",
                   {{"amount", 1200}},
                   {{"pages", 3}, {"first_page_only", true}, {"sha256", "ab12"}});
  }
};

// Just what must survive from the fixture. Agents keep the order in which they were given, and
// names are sorted within each agent, so Z.jpg follows target.jpg and á.jpg comes after both.
const std::vector<std::string> FIXTURE_ORDER = {"paragon/A.jpg",
                                                "paragon/b.jpg",
                                                "paragon/link.jpg",
                                                "paragon/target.jpg",
                                                "paragon/Z.jpg",
                                                "paragon/á.jpg",
                                                "smlouva-pojistka/pojistka.pdf"};

TEST(LoadRecords, AgentOrderThenNamesWithoutCaseAndBadSidecarsPassedOver) {
  Fixture f;
  auto records = load_records(f.cfg, f.agents);
  EXPECT_EQ(files_of(records), FIXTURE_ORDER);

  // The contracts agent is last and has a single document, so the last record is the one written
  // with the extra sidecar members.
  const DocRecord& pdf = records.back();
  fs::path folder = f.dir.path() / "docs" / "Smlouvy";
  EXPECT_EQ(pdf.path, (folder / "pojistka.pdf").string());
  EXPECT_EQ(pdf.folder, folder.string());
  EXPECT_EQ(pdf.agent_name, "Smlouvy");
  EXPECT_EQ(base::json_io::write(*pdf.data), R"({"amount":1200})");
  EXPECT_TRUE(pdf.first_page_only);
  EXPECT_FALSE(pdf.needs_review);
  EXPECT_EQ(pdf.sha256, "ab12");
  // A.jpg was written without a hash, and that reads as an empty string, not as a failure.
  EXPECT_EQ(records.front().sha256, "");
  // The hash is the chat's own: answers and conversations carry the source as they did.
  EXPECT_EQ(base::json_io::write(pdf.source()),
            R"({"file":"pojistka.pdf","path":")" + pdf.path + R"(","folder":")" + folder.string() +
                R"(","agent":"smlouva-pojistka","agent_name":"Smlouvy","needs_review":false})");
}

// The 300 files alternate between two folders, 150 in each, and are created in falling order of
// number, so neither creation order nor the order in which workers finish gives the right answer
// by chance. With the fixture's own 7 records the total is 307.
TEST(LoadRecords, ParallelReadKeepsTheOrder) {
  Fixture f;
  // Enough files that every worker takes many of them.
  for (int i = 0; i < 300; ++i)
    write_analysed(f.dir.path() / "docs" / (i % 2 ? "Paragony" : "Smlouvy"),
                   std::string("doc-") + std::to_string(299 - i) + ".jpg", "x", {{"vendor", i}});
  boost::asio::thread_pool pool(4);
  // The sequential overload serves as the reference; the other one is a coroutine, which
  // run_blocking drives to its end on this thread's behalf.
  auto sequential = load_records(f.cfg, f.agents);
  auto parallel = net::run_blocking(load_records(f.cfg, f.agents, pool.get_executor()));
  ASSERT_EQ(sequential.size(), FIXTURE_ORDER.size() + 300);
  EXPECT_EQ(files_of(parallel), files_of(sequential));
  // Names alone would not reveal a record that got the contents of another file, so the data is
  // compared too. Each added file holds its own number as vendor, which makes a mix-up visible.
  for (std::size_t i = 0; i < parallel.size(); ++i)
    EXPECT_EQ(*parallel[i].data, *sequential[i].data) << parallel[i].file;
}

// The flags accept any JSON value and follow the usual notion of truth: zero, the empty string,
// null, false and a missing member are false, while [0] is true because the array is not empty.
TEST(LoadRecords, ReviewAndFirstPageFlagsAreTruthValues) {
  struct Case {
    std::string_view member;  // JSON text of the sidecar member, empty: missing
    bool expected;
  };
  for (auto [member, expected] : std::initializer_list<Case>{{"true", true},
                                                             {"1", true},
                                                             {R"("ano")", true},
                                                             {"[0]", true},
                                                             {"", false},
                                                             {"null", false},
                                                             {"false", false},
                                                             {"0", false},
                                                             {"0.0", false},
                                                             {R"("")", false}}) {
    test_support::TempDir dir;
    AppConfig cfg;
    cfg.base_folder = dir.path().string();
    // Both flags get the same value. For "1" the sidecar becomes {"data": {}, "needs_review": 1,
    // "first_page_only": 1}; for an empty member neither name is written.
    std::string members = member.empty()
                              ? ""
                              : std::string(", \"needs_review\": ") + std::string(member) +
                                    std::string(", \"first_page_only\": ") + std::string(member);
    // The document itself has to exist, otherwise the sidecar would be passed over and no flag
    // could be read. The empty data object is enough for a record.
    write_text(dir.path() / "Paragony" / "a.jpg", "x");
    write_text(dir.path() / "Paragony" / "a.jpg.zentadok.json", "{\"data\": {}" + members + "}");
    auto records = load_records(cfg, {agent_from(RECEIPTS)});
    // Stops the test before the first record is accessed when nothing was loaded.
    ASSERT_EQ(records.size(), 1u) << member;
    EXPECT_EQ(records[0].needs_review, expected) << member;
    EXPECT_EQ(records[0].first_page_only, expected) << member;
  }
}

// Fields appear in the order in which they are first met. The second agent therefore adds valid_to
// and insurer at the end, while its amount only extends the list of agents of the existing entry
// and leaves the type "number" untouched.
TEST(Catalog, FirstAgentDecidesTypeAndDescriptionAllAgentsListed) {
  auto catalog = build_catalog({agent_from(RECEIPTS), agent_from(CONTRACTS)});
  std::vector<std::string> names;
  for (const auto& info : catalog) names.push_back(info.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"vendor", "note", "date", "amount", "valid_to", "insurer"}));
  const FieldInfo* amount = catalog.find("amount");
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->type, "number");
  EXPECT_EQ(amount->description, "Celková částka");
  EXPECT_EQ(amount->agents, (std::vector<std::string>{"paragon", "smlouva-pojistka"}));
  // find gives a pointer to the entry, or null for an unknown name, so a caller has to test the
  // result unless the name is known to exist.
  EXPECT_EQ(catalog.find("valid_to")->agents, std::vector<std::string>{"smlouva-pojistka"});
  EXPECT_FALSE(catalog.find("missing"));
}

// Some names, such as amount and stk_date, have a fixed label that beats the description.
// Otherwise the description is cut at the first bracket, comma or full stop and trimmed; when
// nothing is left, the field name is used. The limit of 40 counts characters and not bytes, so the
// accented sentence ends after "den" and no letter is split.
TEST(Catalog, Labels) {
  struct Case {
    std::string name, description, label;
  };
  for (const auto& c : std::vector<Case>{
           {"amount", "Cokoli", "částka"},
           {"stk_date", "", "termín STK"},
           {"total_price", "Celková cena (včetně DPH), v Kč", "Celková cena"},
           {"x", "Cena, včetně DPH. Jinak", "Cena"},
           {"x", "Datum. Další (věta)", "Datum"},
           {"note", "", "note"},
           {"note", "  (jen závorka)", "note"},
           {"long", std::string(45, 'x'), std::string(40, 'x')},
           {"long", "Žluťoučký kůň úpěl ďábelské ódy celý den a noc",
            "Žluťoučký kůň úpěl ďábelské ódy celý den"},
       }) {
    FieldInfo info{c.name, "string", c.description, {}};
    EXPECT_EQ(info.label(), c.label) << c.name << " / " << c.description;
  }
}

TEST(Formatting, Numbers) {
  struct Case {
    double value;
    bool money;
    std::string text;  // "_" stands for U+00A0
  };
  for (const auto& c : std::vector<Case>{
           {1234.5, true, "1_234,50_Kč"},
           {1500, true, "1_500_Kč"},
           {1500.5, true, "1_500,50_Kč"},
           {0.004, true, "0_Kč"},
           {-42, true, "-42_Kč"},
           {999.999, true, "1_000_Kč"},
           {-1234567.5, true, "-1_234_567,50_Kč"},
           {12345, false, "12_345"},
           {7, false, "7"},
           {-0.0, false, "0"},
           {1e20, false, "100_000_000_000_000_000_000"},
           {3.14159, false, "3,14"},
           {1234567.891, false, "1_234_567,89"},
           {-1234.5, false, "-1_234,50"},
           {0.125, false, "0,12"},
           {0.375, false, "0,38"},
           {2.675, false, "2,67"},
       }) {
    std::string expected;
    // Copying byte by byte is harmless for the č in "Kč", since the underscore never occurs inside
    // a multi-byte UTF-8 character.
    for (char ch : c.text) expected += ch == '_' ? std::string("\u00A0") : std::string(1, ch);
    EXPECT_EQ(fmt_number(c.value, c.money), expected) << c.value;
  }
}

// The two decimals are rounded from the very value that the sidecar holds, at every magnitude:
// reading the stored number must not move it to a neighbouring double first.
TEST(Formatting, StoredNumbersKeepTheirExactValue) {
  struct Case {
    std::string_view stored;  // the number as the sidecar holds it
    std::string text;         // "_" stands for U+00A0
  };
  // Near 123456789012345 doubles are 1/64 apart, so .675 is held as .671875 and gives ,67.
  // 9007199254740993 has no double of its own and becomes ...992. The double nearest to -0.005
  // lies slightly further from zero, hence -0,01.
  const std::vector<Case> cases{
      {"1000000000000000.5", "1_000_000_000_000_000,50"},
      {"4503599627370495.5", "4_503_599_627_370_495,50"},
      {"123456789012345.675", "123_456_789_012_345,67"},
      {"2.675", "2,67"},
      {"0.125", "0,12"},
      {"1234567.891", "1_234_567,89"},
      {"9007199254740993.0", "9_007_199_254_740_992"},
      {"1e+22", "10_000_000_000_000_000_000_000"},
      {"-0.005", "-0,01"},
  };
  test_support::TempDir dir;
  AppConfig cfg;
  cfg.base_folder = (dir.path() / "docs").string();
  const std::vector<AgentDefinition> agents{agent_from(RECEIPTS)};
  const fs::path folder = dir.path() / "docs" / "Paragony";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "doc" + std::to_string(i) + ".jpg";
    write_text(folder / name, "x");
    // The number is pasted into the sidecar as text, so the digits in the table are the ones
    // parsed. Writing it through a double would already have rounded it.
    write_text(folder / (name + ".zentadok.json"),
               "{\"data\": {\"weight\": " + std::string(cases[i].stored) + "}}");
  }
  const auto records = load_records(cfg, agents);
  ASSERT_EQ(records.size(), cases.size());
  // A numeric type turns on the grouping and the decimals, and the name is not one for money, so
  // no currency is added.
  const FieldInfo weight{"weight", "number", "Hmotnost", {}};
  for (const auto& r : records) {
    // The file name carries the index of its case, since records come back sorted by name. For
    // "doc7.jpg" the rest after three characters is "7.jpg", and stoul stops at the dot.
    const Case& c = cases.at(std::stoul(r.file.substr(3)));
    std::string expected;
    for (char ch : c.text) expected += ch == '_' ? std::string("\u00A0") : std::string(1, ch);
    EXPECT_EQ(_fmt_value(r.data->at("weight"), &weight), expected) << c.stored;
  }
}

TEST(Formatting, DatesMoneyNamesAndNorm) {
  EXPECT_EQ(fmt_date(year(2025) / 1 / 5), "5. 1. 2025");
  EXPECT_EQ(fmt_date(year(2024) / 12 / 31), "31. 12. 2024");

  // The field's name alone decides, without regard to case. A numeric field such as vat_rate is
  // not money, so the type cannot be used instead.
  for (auto [name, money] :
       std::initializer_list<std::pair<std::string_view, bool>>{{"amount", true},
                                                                {"total_price", true},
                                                                {"cena_s_dph", true},
                                                                {"premium", true},
                                                                {"Castka", true},
                                                                {"odometer_km", false},
                                                                {"vat_rate", false},
                                                                {"date", false}})
    EXPECT_EQ(is_money(name), money) << name;

  struct Case {
    std::string_view json;
    std::string normalised;
  };
  // Normalised text has no accents, capitals or outer spaces, a no-break space becomes a plain
  // one, and the ligature ﬁ becomes two letters. Empty and false values, the number 0 among them,
  // give an empty string, but the string "0" stays. A float keeps its ".0", so 1250.0 and 1250
  // normalise differently.
  for (const auto& [text, normalised] :
       std::initializer_list<Case>{{R"("Plzeň ")", "plzen"},
                                   {R"("ŘÍJEN")", "rijen"},
                                   {R"("  Můj\u00A0Účet ")", "muj ucet"},
                                   {R"("ﬁnance")", "finance"},
                                   {"true", "true"},
                                   {"1250.0", "1250.0"},
                                   {"42", "42"},
                                   {"0", ""},
                                   {"0.0", ""},
                                   {"false", ""},
                                   {"null", ""},
                                   {R"("")", ""},
                                   {R"("0")", "0"}})
    EXPECT_EQ(norm(base::json_io::parse(text)), normalised) << text;
}

// The field's type chooses the format, and a value that does not fit it is shown as it is:
// "neznámé" in a date field, "abc" or true in a numeric one. Without a field, or with a text
// field, 1250.0 gets no grouping and no currency. null gives "neuvedeno" even when there is no
// field.
TEST(Formatting, ShownValues) {
  FieldInfo date{"date", "date", "", {}};
  FieldInfo amount{"amount", "number", "", {}};
  FieldInfo odometer{"odometer_km", "integer", "", {}};
  FieldInfo text{"vendor", "string", "", {}};
  struct Case {
    std::string_view json;
    const FieldInfo* info;
    std::string shown;
  };
  for (const auto& [value, info, shown] :
       std::initializer_list<Case>{{"null", &date, "neuvedeno"},
                                   {"null", nullptr, "neuvedeno"},
                                   {R"("2025-03-07")", &date, "7. 3. 2025"},
                                   {R"("5.1.2025")", &date, "5. 1. 2025"},
                                   {R"("neznámé")", &date, "neznámé"},
                                   {"1234.5", &amount, "1\u00A0234,50\u00A0Kč"},
                                   {R"("abc")", &amount, "abc"},
                                   {"true", &amount, "True"},
                                   {"120000", &odometer, "120\u00A0000"},
                                   {"1250.0", nullptr, "1250.0"},
                                   {"1250.0", &text, "1250.0"},
                                   {"false", &text, "False"},
                                   {R"("Albert")", &text, "Albert"}})
    EXPECT_EQ(_fmt_value(base::json_io::parse(value), info), shown) << value;
}

// The title is the trimmed value of a text field from the agent's schema, and the file name if
// that gives nothing. A blank, null or non-text value counts as nothing, so vendor 42 leads to
// "a.jpg". An agent that is not in the map has no schema to consult, and its vendor is not used.
TEST(Formatting, TitleOfADocument) {
  auto agents = agents_by_id({agent_from(RECEIPTS), agent_from(CONTRACTS)});
  struct Case {
    std::string agent;
    std::string_view data;
    std::string title;
  };
  for (const auto& c : std::vector<Case>{
           {"paragon", R"({"vendor": "  Albert ", "note": "n"})", "Albert"},
           // The optional text field is not tried while a required one exists.
           {"paragon", R"({"vendor": "  ", "note": "poznámka"})", "a.jpg"},
           {"paragon", R"({"vendor": 42})", "a.jpg"},
           {"smlouva-pojistka", R"({"insurer": "Kooperativa"})", "Kooperativa"},
           {"smlouva-pojistka", R"({"insurer": null})", "a.jpg"},
           {"neznamy", R"({"vendor": "Albert"})", "a.jpg"},
       }) {
    // Built by hand with just the file, the agent and the data, which is all these titles depend
    // on; no folder is read.
    DocRecord r;
    r.file = "a.jpg";
    r.agent_id = c.agent;
    r.data = std::make_shared<const json::object>(base::json_io::parse_object(c.data));
    EXPECT_EQ(title_of(r, agents), c.title) << c.agent << " " << c.data;
  }
}

}  // namespace
