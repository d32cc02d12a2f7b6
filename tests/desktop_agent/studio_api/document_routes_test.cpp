/*
 * Drives the document endpoints of the local API over real files in a temporary home, from listing
 * and search through previews and corrections to the CSV export. Each test writes documents and
 * their `.zentadok.json` sidecars straight into the two agent folders, calls the API over HTTP,
 * and then checks the answer or reads the sidecar back from disk. The engine does not run here, so
 * a document's state changes only through what the test itself writes or requests. Ids are looked
 * up through the listing: `id` uses `item`, which uses `listing`, which uses `call`.
 */
#include "desktop_agent/studio_api/document_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/failures.hpp"
#include "desktop_agent/sidecar.hpp"
#include "platform/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Copies the first two field entries, which for `paragon` are vendor and amount, so a comparison
// need not spell out all five. The item must have at least two fields, since the end iterator is
// not checked.
json::array albert_fields(const json::object& item) {
  const auto& all = item.at("fields").as_array();
  return json::array(all.begin(), all.begin() + 2);
}

// The `paragon` schema covers five kinds of field: `vendor` has no type and is listed as a string,
// and the others are a number, a date, an integer and a boolean. The rule fires on amounts above
// 1000, so a correction to 1500 raises one alert while 120.5 would raise none. `auto` has neither
// an amount nor a vendor, which the sorting and look-alike tests rely on.
const char* AGENTS = R"({"agents": [
  {"id": "paragon", "name": "Účtenky", "target_local_folder": "Paragony", "system_prompt": "Čti.",
   "extraction_schema": [{"name": "vendor"}, {"name": "amount", "type": "number"},
                         {"name": "date", "type": "date"}, {"name": "items", "type": "integer"},
                         {"name": "paid", "type": "boolean"}],
   "alert_rules": [{"field": "amount", "op": "gt", "value": 1000, "level": "high",
                    "message": "Vysoká částka {value}"}]},
  {"id": "auto", "name": "Auto", "target_local_folder": "Auto", "system_prompt": "Čti.",
   "extraction_schema": [{"name": "stk_date", "type": "date"}]}]})";

// The local API over two agent folders that each test fills.
struct DocumentRoutesTest : ::testing::Test {
  // Must stay the first member: `docs` is built from its home folder, and `receipts` and `car`
  // from `docs`, in the order of declaration.
  test_support::LocalApi api{"document-routes-test"};
  fs::path docs = api.home.root() / "docs";
  fs::path receipts = docs / "Paragony";
  fs::path car = docs / "Auto";

  // Settings, agent definitions and folders are in place before the server starts. The two folder
  // names have to equal the `target_local_folder` values in `AGENTS`, or the API would look for
  // the documents elsewhere. With the engine off, pending documents stay pending while a test
  // looks at them.
  DocumentRoutesTest() {
    AppConfig cfg;
    cfg.base_folder = base::to_utf8(docs);
    save_config(cfg, api.tokens);
    test_support::write_text(agents_path(), AGENTS);
    fs::create_directories(receipts);
    fs::create_directories(car);
    api.start({.run_engine = false});
  }
  // Runs before the members are destroyed, so the server stops while its temporary home still
  // exists.
  ~DocumentRoutesTest() override {
    if (api.handle) api.handle->stop();
  }

  // Writes a document together with the sidecar that makes it count as analysed. `data` is pasted
  // in as raw JSON, so it must be a valid object and its strings need their own quotes. The alerts
  // are written empty whatever the amount is; no rule is evaluated here.
  void receipt(const std::string& file, const std::string& data, bool needs_review,
               const std::string& processed_at) {
    test_support::write_text(receipts / file, "document " + file);
    test_support::write_text(receipts / (file + ".zentadok.json"),
                             R"({"agent": "paragon", "model": "m", "processed_at": ")" +
                                 processed_at + R"(", "data": )" + data +
                                 R"(, "alerts": [], "needs_review": )" +
                                 (needs_review ? "true" : "false") + "}");
  }

  // Five receipts in every state and one car document.
  void fill() {
    receipt("albert.jpg",
            R"({"vendor": "Albert Šumava", "amount": 120.5, "date": "2025-01-05", "items": 3,
                "paid": true})",
            false, "2025-01-06T10:00:00+00:00");
    // Three empty values and the review flag: the row that sorts last by amount, matches
    // `state=review`, and gives the correction test something to fill in.
    receipt("lidl.jpg",
            R"({"vendor": "Lidl", "amount": null, "date": "2025-02-10", "items": null,
                "paid": null})",
            true, "2025-02-11T10:00:00+00:00");
    // No sidecar and no recorded failure, which is what makes a document pending.
    test_support::write_text(receipts / "novy.jpg", "new");
    test_support::write_text(receipts / "smlouva.docx", "docx");
    test_support::write_text(receipts / "rozmazany.jpg", "broken");
    test_support::write_text(receipts / "stahuje.jpg.part", "partial");
    // The failure is recorded with the stamp of the file as it is now, so the file has to be
    // written first: `stamp_of` gives an optional that is dereferenced unchecked. A later change
    // of the file no longer matches this stamp.
    FailureLog(failures_path())
        .record(receipts / "rozmazany.jpg", *stamp_of(receipts / "rozmazany.jpg"),
                "Obrázek nelze přečíst (DecodeError).", "2025-03-01T10:00:00+00:00");
    test_support::write_text(car / "stk.pdf", "pdf");
    test_support::write_text(car / "stk.pdf.zentadok.json",
                             R"({"agent": "auto", "model": "m", "processed_at": )"
                             R"("2025-03-01T08:00:00+00:00", "data": {"stk_date": "2026-04-01"},)"
                             R"( "alerts": [], "needs_review": false})");
  }

  // Names a content type only when there is a body, so a plain POST such as confirm goes out
  // without one.
  net::Response call(std::string method, std::string target, std::string body = {}) const {
    net::Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return api.call(std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  json::object listing(const std::string& query = "") const {
    // `query` brings its own question mark. A wrong status is reported but does not stop the
    // helper, so the body is parsed in either case.
    auto r = call("GET", "/api/documents" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return base::json_io::parse(r.body).as_object();
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // filter.
  std::vector<std::string> files(const std::string& query) const {
    std::vector<std::string> out;
    // Held in a local because the loop below walks a reference into it; looping over
    // `listing(query).at("items")` directly could leave that reference dangling.
    const auto page = listing(query);
    for (const auto& item : page.at("items").as_array())
      out.emplace_back(item.at("file").as_string());
    return out;
  }
  // Asks for 500 rows, the largest page the API accepts, so that the default page of 50 cannot
  // hide a document. The first row with the name wins, whichever agent it belongs to. With no
  // match it records a failure and returns an empty object, on which the caller's next `at`
  // throws.
  json::object item(const std::string& file) const {
    const auto page = listing("?limit=500");
    for (const auto& i : page.at("items").as_array())
      if (i.at("file").as_string() == file) return i.as_object();
    ADD_FAILURE() << "no " << file;
    return {};
  }
  std::string id(const std::string& file) const {
    return std::string(item(file).at("id").as_string());
  }
  // Reads the sidecar from disk, not from an answer, so a test sees what was really saved. It
  // looks only in the receipts folder.
  json::object stored(const std::string& file) const {
    return base::json_io::parse(platform::read_file(receipts / (file + ".zentadok.json")))
        .as_object();
  }
};

TEST_F(DocumentRoutesTest, EveryDocumentWithItsStateInTheListedMemberOrder) {
  fill();
  auto page = listing();
  // Five receipts and the car document make six.
  EXPECT_EQ(page.at("total").as_int64(), 6);  // the download in progress is left out
  EXPECT_EQ(page.at("offset").as_int64(), 0);
  EXPECT_EQ(page.at("limit").as_int64(), 50);
  // A Boost.JSON object keeps its members in the order they were parsed, so this compares the
  // order in the answer and not just the set of names.
  std::vector<std::string> keys;
  for (const auto& member : item("albert.jpg")) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "file", "agent", "agent_name", "state", "processed_at",
                                      "needs_review", "alerts", "data", "error", "size", "modified",
                                      "fields", "duplicate_of", "possible_duplicate_of"}));
  // `vendor` has no type in the schema and comes out as `string`; the labels are Czech words for
  // the field names, which `AGENTS` does not contain.
  EXPECT_EQ(base::json_io::write(albert_fields(item("albert.jpg"))),
            R"([{"name":"vendor","type":"string","label":"obchodník"},)"
            R"({"name":"amount","type":"number","label":"částka"}])");
  struct Case {
    std::string file, state;
    json::value error;
  };
  // Only the unsupported and the failed document carry an error text; for the other two the member
  // is present but null. The failed one repeats the text given to the failure log in `fill`.
  for (const auto& c : std::vector<Case>{
           {"albert.jpg", "analysed", nullptr},
           {"novy.jpg", "pending", nullptr},
           {"smlouva.docx", "unsupported", "Tento typ souboru program nečte (.docx)."},
           {"rozmazany.jpg", "failed", "Obrázek nelze přečíst (DecodeError)."},
       }) {
    auto i = item(c.file);
    EXPECT_EQ(i.at("state"), json::value(c.state)) << c.file;
    EXPECT_EQ(i.at("error"), c.error) << c.file;
  }
  auto albert = item("albert.jpg");
  EXPECT_EQ(albert.at("agent_name"), "Účtenky");
  // `receipt` wrote "document albert.jpg": 9 characters and 10 more.
  EXPECT_EQ(albert.at("size").as_int64(), 19);
  EXPECT_EQ(albert.at("id").as_string().size(), 20u);
  // The same id on another call, another agent's file of that name would differ.
  EXPECT_EQ(albert.at("id"), item("albert.jpg").at("id"));
  // The agent is part of the id, so equal file names in two folders do not collide.
  EXPECT_NE(document_id("paragon", "a.jpg"), document_id("auto", "a.jpg"));

  // A file changed after its failure is pending again.
  test_support::write_text(receipts / "rozmazany.jpg", "a new photo of it");
  EXPECT_EQ(item("rozmazany.jpg").at("state"), "pending");
}

// A byte copy names its original; documents that only look alike (the same date, amount and
// shop, other bytes) name another such one; neither is ever merged.
TEST_F(DocumentRoutesTest, ByteCopiesAndLookAlikes) {
  // Hides the fixture's `stored` within this test, and it writes where the other reads. `vendor`
  // and `amount` are raw JSON, which lets a case pass `null`; `more` is either empty or starts
  // with a comma, because it is appended after the last member.
  auto stored = [&](const std::string& file, const std::string& vendor, const std::string& amount,
                    const std::string& more) {
    test_support::write_text(receipts / file, "document " + file);
    test_support::write_text(receipts / (file + ".zentadok.json"),
                             R"({"agent": "paragon", "model": "m", "processed_at": )"
                             R"("2025-01-06T10:00:00+00:00", "data": {"vendor": )" +
                                 vendor + R"(, "amount": )" + amount +
                                 R"(, "date": "2025-01-05"}, "alerts": [], "needs_review": false)" +
                                 more + "}");
  };
  // The id follows from the agent and the file name alone, so it can be computed before the file
  // exists.
  const std::string a = document_id("paragon", "a.jpg");
  stored("a.jpg", R"("Albert")", "100.0", R"(, "sha256": "aa")");
  stored("a-kopie.jpg", R"("Albert")", "100.0",
         R"(, "sha256": "aa", "duplicate_of": ")" + a + R"(")");
  // Differs from `a.jpg` in letter case, surrounding spaces and the way the number is written, yet
  // still counts as the same shop and amount: 100 equals 100.0.
  stored("b.jpg", R"(" ALBERT ")", "100", R"(, "sha256": "bb")");
  stored("c.jpg", R"("Albert")", "101.0", R"(, "sha256": "cc")");
  stored("d.jpg", R"("Albert")", "100.0", R"(, "sha256": "aa")");  // the same bytes as a.jpg
  // `e.jpg` lacks the amount and `f.jpg` the shop. An unknown value matches nothing, so neither
  // gets a mark.
  stored("e.jpg", R"("Albert")", "null", "");
  stored("f.jpg", "null", "100.0", "");
  test_support::write_text(car / "stk.pdf", "pdf");
  struct Case {
    std::string file;
    json::value duplicate_of, possible;
  };
  const std::string b = document_id("paragon", "b.jpg");
  // `duplicate_of` repeats what the sidecar says: `d.jpg` has the hash of `a.jpg` but no such
  // member, so it stays null. For look-alikes equal hashes are passed over, so `a.jpg` and `d.jpg`
  // both name `b.jpg` and not each other. `b.jpg` could name several and gets `a.jpg`. The
  // recorded copy `a-kopie.jpg` has no second mark, and `c.jpg` differs by one crown in the
  // amount.
  for (const auto& c : std::vector<Case>{
           {"a.jpg", nullptr, json::value(b)},
           {"a-kopie.jpg", json::value(a), nullptr},
           {"b.jpg", nullptr, json::value(a)},
           {"c.jpg", nullptr, nullptr},
           {"d.jpg", nullptr, json::value(b)},
           {"e.jpg", nullptr, nullptr},
           {"f.jpg", nullptr, nullptr},
           {"stk.pdf", nullptr, nullptr},
       }) {
    const auto i = item(c.file);
    EXPECT_EQ(i.at("duplicate_of"), c.duplicate_of) << c.file;
    EXPECT_EQ(i.at("possible_duplicate_of"), c.possible) << c.file;
  }
  // A changed reading changes the marks: a.jpg and d.jpg are the same bytes, no look-alikes.
  stored("b.jpg", R"("Albert")", "250.5", R"(, "sha256": "bb")");
  // With `b.jpg` at 250.5, the receipts left at 100 all share one hash, so no look-alike remains.
  for (const std::string file : {"a.jpg", "b.jpg", "d.jpg"})
    EXPECT_EQ(item(file).at("possible_duplicate_of"), nullptr) << file;
  // Puts the first reading back, so the checks below run on the original marks.
  stored("b.jpg", R"(" ALBERT ")", "100", R"(, "sha256": "bb")");
  // Filters leave the marks as they are: the other document need not be on the page.
  const auto page = listing("?q=kopie");
  // An assertion that ends the test, because the next line reads the first element.
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  EXPECT_EQ(page.at("items").at(0).at("duplicate_of"), json::value(a));
  // One document on its own, as the window asks for the original of a copy.
  auto one = call("GET", "/api/documents/" + a);
  ASSERT_EQ(one.status, 200) << one.body;
  // The single document has the same members and values as its row in the listing.
  EXPECT_EQ(base::json_io::parse(one.body).as_object(), item("a.jpg"));
  EXPECT_EQ(call("GET", "/api/documents/nothing").status, 404);
}

TEST_F(DocumentRoutesTest, SearchFiltersSortAndPages) {
  fill();
  struct Case {
    std::string query;
    std::vector<std::string> files;
  };
  // The search ignores case and accents, and takes the words one by one: "ŠUMAVA albert" finds
  // "Albert Šumava" although the order is reversed. It also looks into values such as 120.5.
  // Without `order` the dates run from newest to oldest: for `processed_at` that is 1 March, 11
  // February, 6 January. Date filters leave out documents that have not been analysed. With
  // `offset=1&limit=2`, the five receipts sorted by name give the second and third.
  for (const auto& c : std::vector<Case>{
           {"?q=sumava", {"albert.jpg"}},
           {"?q=%C5%A0UMAVA%20albert", {"albert.jpg"}},  // "ŠUMAVA albert"
           {"?q=120.5", {"albert.jpg"}},
           {"?q=stk", {"stk.pdf"}},
           {"?q=nic%20takoveho", {}},
           {"?agent=auto", {"stk.pdf"}},
           {"?state=review", {"lidl.jpg"}},
           {"?state=unsupported", {"smlouva.docx"}},
           {"?from=2025-02-01", {"stk.pdf", "lidl.jpg"}},
           {"?from=2025-01-01&to=2025-01-31", {"albert.jpg"}},
           {"?sort=date&order=asc&state=analysed", {"albert.jpg", "lidl.jpg", "stk.pdf"}},
           // Without an amount last, whichever the order.
           {"?sort=amount&state=analysed", {"albert.jpg", "lidl.jpg", "stk.pdf"}},
           {"?sort=processed_at&state=analysed", {"stk.pdf", "lidl.jpg", "albert.jpg"}},
           {"?sort=file&order=asc&agent=paragon",
            {"albert.jpg", "lidl.jpg", "novy.jpg", "rozmazany.jpg", "smlouva.docx"}},
           {"?sort=file&order=asc&agent=paragon&offset=1&limit=2", {"lidl.jpg", "novy.jpg"}},
       })
    EXPECT_EQ(files(c.query), c.files) << c.query;
  // The total counts the documents that match, not those on the page: six, though the page holds
  // one.
  EXPECT_EQ(listing("?sort=file&offset=4&limit=1").at("total").as_int64(), 6);
}

TEST_F(DocumentRoutesTest, BadParametersAreRefusedNamingTheParameter) {
  struct Case {
    std::string query, name;
  };
  // 0 and 501 lie just outside the accepted limits of 1 to 500. 30 February has the right form but
  // is no real day, so the calendar is checked too. When both dates are valid but reversed, the
  // error names `to`.
  for (const auto& c : std::vector<Case>{{"?limit=0", "limit"},
                                         {"?limit=501", "limit"},
                                         {"?offset=-1", "offset"},
                                         {"?state=hotovo", "state"},
                                         {"?sort=price", "sort"},
                                         {"?order=up", "order"},
                                         {"?from=1.1.2025", "from"},
                                         {"?to=2025-02-30", "to"},
                                         {"?from=2025-02-01&to=2025-01-01", "to"}}) {
    auto r = call("GET", "/api/documents" + c.query);
    ASSERT_EQ(r.status, 422) << c.query;
    auto detail = base::json_io::parse(r.body).at("detail").as_array();
    ASSERT_EQ(detail.size(), 1u) << c.query;
    EXPECT_EQ(detail[0].at("loc"), (json::array{"query", c.name})) << c.query;
    EXPECT_FALSE(detail[0].at("msg").as_string().empty());
  }
  // An unknown id is a missing document, not a bad parameter.
  EXPECT_EQ(call("GET", "/api/documents/nic/file").status, 404);
  EXPECT_EQ(call("GET", "/api/documents", "").status, 200);
}

TEST_F(DocumentRoutesTest, PreviewAndFile) {
  test_support::write_text(receipts / "foto.jpg",
                           test_support::make_raster(test_support::RasterFixture(3000, 2000)));
  // Three portrait pages, so page 2 exists, page 4 does not, and the height is the longer side.
  test_support::write_text(car / "tp.pdf", test_support::make_pdf({595, 842}, 3));
  test_support::write_text(car / "nejde.jpg", "not a picture");
  auto photo = call("GET", "/api/documents/" + id("foto.jpg") + "/preview");
  ASSERT_EQ(photo.status, 200) << photo.body;
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  auto info = test_support::inspect_jpeg(photo.body);
  // The longer side is what gets the fixed length, here the width of a 3000 by 2000 picture.
  EXPECT_EQ(std::max(info.width, info.height), PREVIEW_SIDE);
  // From the cache the second time: the same bytes.
  EXPECT_EQ(call("GET", "/api/documents/" + id("foto.jpg") + "/preview").body, photo.body);

  auto page = call("GET", "/api/documents/" + id("tp.pdf") + "/preview?page=2");
  ASSERT_EQ(page.status, 200) << page.body;
  // Tells the window how many pages there are, whichever page was asked for.
  EXPECT_EQ(page.header("X-Page-Count"), "3");
  EXPECT_EQ(std::max(test_support::inspect_jpeg(page.body).width,
                     test_support::inspect_jpeg(page.body).height),
            PREVIEW_SIDE);
  EXPECT_EQ(call("GET", "/api/documents/" + id("tp.pdf") + "/preview?page=4").status, 422);
  // The extension is that of a picture, but the content cannot be decoded; this is answered like a
  // bad page number, not as a server error.
  EXPECT_EQ(call("GET", "/api/documents/" + id("nejde.jpg") + "/preview").status, 422);

  auto original = call("GET", "/api/documents/" + id("tp.pdf") + "/file");
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(original.header("Content-Type"), "application/pdf");
  // The original is passed on byte for byte, unlike the preview, which is a JPEG even for a PDF.
  EXPECT_EQ(original.body, platform::read_file(car / "tp.pdf"));
}

// What counts is where a link leads, not that it is one: `odkaz.jpg` points above the documents
// folder and gives 404, while `druhy.jpg` points to a neighbour and is served. Both appear in the
// listing, or `id` would not find them.
TEST_F(DocumentRoutesTest, LinksLeadingOutOfTheFolderAreNotServed) {
  test_support::write_text(api.home.root() / "secret.jpg", "secret");
  fs::create_symlink(api.home.root() / "secret.jpg", receipts / "odkaz.jpg");
  test_support::write_text(receipts / "uvnitr.jpg", "inside");
  fs::create_symlink(receipts / "uvnitr.jpg", receipts / "druhy.jpg");
  EXPECT_EQ(call("GET", "/api/documents/" + id("odkaz.jpg") + "/file").status, 404);
  EXPECT_EQ(call("GET", "/api/documents/" + id("druhy.jpg") + "/file").body, "inside");
}

TEST_F(DocumentRoutesTest, CorrectionIsCheckedPerFieldAndRewritesTheSidecar) {
  fill();
  const std::string albert = "/api/documents/" + id("albert.jpg");
  struct Bad {
    std::string body, field;
  };
  // One wrong value for each type, and last a field the schema does not have. An integer takes no
  // fraction, a date must be in year-month-day form, a boolean takes no Czech word and a text
  // takes no number. The location ends with the field, so the window can mark the right input.
  for (const auto& c : std::vector<Bad>{{R"({"data": {"amount": "sto"}})", "amount"},
                                        {R"({"data": {"items": 2.5}})", "items"},
                                        {R"({"data": {"date": "5. 1. 2025"}})", "date"},
                                        {R"({"data": {"paid": "ano"}})", "paid"},
                                        {R"({"data": {"vendor": 12}})", "vendor"},
                                        {R"({"data": {"color": "red"}})", "color"}}) {
    auto r = call("PUT", albert, c.body);
    ASSERT_EQ(r.status, 422) << c.body;
    auto detail = base::json_io::parse(r.body).at("detail").as_array();
    EXPECT_EQ(detail.at(0).at("loc"), (json::array{"body", "data", c.field})) << c.body;
  }
  auto r = call("PUT", albert, R"({"data": {"amount": "x"}})");
  // The message speaks of the field by its Czech label, not by `amount`.
  EXPECT_NE(r.body.find("částka"), std::string::npos) << r.body;
  EXPECT_EQ(call("PUT", albert, "[]").status, 422);
  // Every refused correction left the sidecar as `fill` wrote it.
  EXPECT_EQ(stored("albert.jpg").at("data").at("amount"), 120.5);  // untouched

  const std::string lidl = "/api/documents/" + id("lidl.jpg");
  r = call("PUT", lidl, R"({"data": {"amount": 1500, "items": 4, "paid": false}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = base::json_io::parse(r.body).as_object();
  // The three empty values are now filled, so nothing is left to review.
  EXPECT_EQ(answer.at("needs_review"), false);
  // The rules are evaluated again on the corrected data: 1500 is above 1000.
  EXPECT_EQ(answer.at("alerts").as_array().size(), 1u);
  auto sidecar = stored("lidl.jpg");
  std::vector<std::string> keys;
  for (const auto& member : sidecar) keys.emplace_back(member.key());
  // The old members keep their places and `edited_at` is added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "model", "processed_at", "data", "alerts",
                                            "needs_review", "edited_at"}));
  // Only the fields sent have changed. The value is stored by the type of its field: 1500 becomes
  // 1500.0 in a number field, while 4 stays whole in an integer field.
  EXPECT_EQ(base::json_io::write(sidecar.at("data")),
            R"({"vendor":"Lidl","amount":1500.0,"date":"2025-02-10","items":4,"paid":false})");
  EXPECT_EQ(sidecar.at("alerts").at(0).at("message"), "Vysoká částka 1500.0");
  // As long as `2025-02-11T10:00:00+00:00`, the form of `processed_at`.
  EXPECT_EQ(sidecar.at("edited_at").as_string().size(), 25u);
  // A correction is not a new analysis, so this time stays.
  EXPECT_EQ(sidecar.at("processed_at"), "2025-02-11T10:00:00+00:00");

  // Emptying a value marks the document for review again; the event list has each correction.
  r = call("PUT", lidl, R"({"data": {"vendor": "  "}})");
  // A text of spaces alone is stored as null, not as a blank string.
  EXPECT_EQ(stored("lidl.jpg").at("data").at("vendor"), nullptr);
  EXPECT_EQ(stored("lidl.jpg").at("needs_review"), true);
  int corrections = 0;
  for (const auto& e : api.runner->events_since())
    if (e.at("kind") == "correction") ++corrections;
  // Two accepted corrections; the refused ones on `albert.jpg` left no event.
  EXPECT_EQ(corrections, 2);

  // Confirm keeps the empty value and ends the review.
  r = call("POST", lidl + "/confirm");
  ASSERT_EQ(r.status, 200) << r.body;
  sidecar = stored("lidl.jpg");
  EXPECT_EQ(sidecar.at("needs_review"), false);
  EXPECT_TRUE(sidecar.contains("reviewed_at"));
  // Without a sidecar there is no reading to confirm or correct, which is a conflict with the
  // document's state and not a malformed request.
  EXPECT_EQ(call("POST", "/api/documents/" + id("novy.jpg") + "/confirm").status, 409);
  EXPECT_EQ(call("PUT", "/api/documents/" + id("novy.jpg"), R"({"data": {}})").status, 409);
}

TEST_F(DocumentRoutesTest, ReanalyzeKeepsCorrectionsUnlessToldAndRetryClearsTheFailure) {
  fill();
  const std::string lidl = "/api/documents/" + id("lidl.jpg");
  // Makes `lidl.jpg` a corrected document, which is what the refusal below depends on.
  ASSERT_EQ(call("PUT", lidl, R"({"data": {"amount": 99}})").status, 200);
  auto r = call("POST", lidl + "/reanalyze");
  EXPECT_EQ(r.status, 409);
  // The refusal comes before anything is deleted.
  EXPECT_TRUE(fs::exists(receipts / "lidl.jpg.zentadok.json"));
  r = call("POST", lidl + "/reanalyze", R"({"discard_corrections": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json_io::parse(r.body).at("state"), "pending");
  // Re-analysis works by removing the sidecar; a document without one is pending and waits for the
  // engine.
  EXPECT_FALSE(fs::exists(receipts / "lidl.jpg.zentadok.json"));
  // An uncorrected document needs no permission.
  EXPECT_EQ(call("POST", "/api/documents/" + id("albert.jpg") + "/reanalyze").status, 200);

  r = call("POST", "/api/documents/" + id("rozmazany.jpg") + "/retry");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json_io::parse(r.body).at("state"), "pending");
  // `fill` recorded a single failure, so the log is empty after the retry. A new object is used to
  // read what is on disk.
  EXPECT_TRUE(FailureLog(failures_path()).read().empty());
}

TEST_F(DocumentRoutesTest, ExportForACzechSpreadsheet) {
  fill();
  // The file name and the vendor start with characters that a spreadsheet reads as the start of a
  // formula, while the amount is a genuine negative number.
  receipt("=cmd.jpg", R"({"vendor": "-2+3", "amount": -12.25, "date": "2025-03-07",
                         "items": 1, "paid": true})",
          false, "2025-03-08T10:00:00+00:00");
  auto r =
      call("GET", "/api/documents/export.csv?agent=paragon&state=analysed&sort=file&order=asc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  // The middle of the file name is left open; only its beginning and extension are fixed.
  const auto disposition = r.header("Content-Disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"doklady-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".csv\"")) << disposition;
  // Starts with the UTF-8 byte order mark and separates with semicolons, since the comma is the
  // decimal sign. Texts starting with `=` or `-` get an apostrophe, but the number -12,25 does
  // not. `items` and `paid` have no Czech label and keep their names. Empty values give empty
  // cells, and the review flag turns the state into "k ověření". By file name `=` comes before the
  // letters.
  EXPECT_EQ(r.body,
            "\xEF\xBB\xBF"
            "Soubor;Agent;Přečteno;obchodník;částka;datum;items;paid;Stav\r\n"
            "'=cmd.jpg;Účtenky;8. 3. 2025;'-2+3;-12,25;7. 3. 2025;1;ano;přečteno\r\n"
            "albert.jpg;Účtenky;6. 1. 2025;Albert Šumava;120,5;5. 1. 2025;3;ano;přečteno\r\n"
            "lidl.jpg;Účtenky;11. 2. 2025;Lidl;;10. 2. 2025;;;k ověření\r\n");
}

}  // namespace
