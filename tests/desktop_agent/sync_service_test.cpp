/*
 * Runs whole inbox passes against a fake web service and a temporary home, then compares the
 * returned summary, the files on disk, the saved state and the requests the fake received. A test
 * queues documents on the fake, plants whatever files or links it needs, and only then calls
 * pass(), which hands the current settings and agents to sync_inbox and waits for the result.
 * Since settings, agents and state outlive a pass, a second pass in the same test shows how
 * records from the first meet a changed setup. Three plain tests cover name cleaning, agent
 * matching and the state file on their own.
 */
#include "desktop_agent/sync_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <boost/json.hpp>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "net/run_blocking.hpp"
#include "platform/local_time.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;
using net::run_blocking;
using test_support::Answer;
using test_support::FakeWeb;
using test_support::read_text;
using test_support::write_text;

namespace {

using test_support::error_of;

// The explicit length is needed because the bytes hold NULs: built from the bare literal, the
// string would stop at the first one and keep 4 bytes instead of 11.
const std::string JPEG("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
// Served with an image/jpeg header in one test, to show that the bytes decide the extension and
// not the header or the uploaded name.
const std::string PDF = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n";
// Matches neither signature above, so the saved extension has to come from elsewhere:
// "Poznámka.TXT" gives ".txt", and a document with no name gives ".jpg" although its header says
// image/png.
const std::string UNKNOWN = "plain bytes";

// Sets just the four fields that matching and target folders depend on; the rest of the definition
// keeps its defaults. The folder may stay empty where a test only matches categories.
AgentDefinition agent(std::string id, std::string name, std::vector<std::string> categories,
                      std::string folder = "") {
  AgentDefinition a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.category_names = std::move(categories);
  a.target_local_folder = std::move(folder);
  return a;
}

// An inbox document of user 7; "-" leaves a member out.
json::object doc(std::int64_t id, json::value category, json::value filename, json::value created) {
  json::object d{{"id", id}, {"user_id", 7}};
  // The type is tested first because as_string() may only be used on a string value. A null is not
  // a string, so it is stored as a JSON null; tests can thus tell absent, null and empty members
  // apart.
  if (!category.is_string() || category.as_string() != "-") d["category_name"] = category;
  if (!filename.is_string() || filename.as_string() != "-") d["original_filename"] = filename;
  if (!created.is_string() || created.as_string() != "-") d["created_at"] = created;
  return d;
}

// Every regular file under `root`, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  // A root that was never created counts as holding no files; the iterator below would throw on
  // it.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order, so the list is sorted before it is compared with an
  // expected one.
  std::sort(out.begin(), out.end());
  return out;
}

// Member order matters here: the fake must exist before the constructor body asks it for its
// address, and the pool comes last for the reason given at its declaration.
struct SyncTest : ::testing::Test {
  test_support::TempAgentHome home;
  FakeWeb web;
  AppConfig settings;
  // Two agents with separate folders. A category that neither of them takes sends a document to
  // "Ostatni" under the base folder. Tests may edit this list between passes; agents.front() is
  // the receipts agent.
  std::vector<AgentDefinition> agents{
      agent("paragon", "Účtenky", {"paragon", "účtenky"}, "Paragony"),
      agent("faktury", "Faktury", {"faktura"}, "Faktury")};

  // Declared last, so it is destroyed first: its destructor joins the worker threads while the
  // settings, agents, fake service and home folder still exist.
  boost::asio::thread_pool pool{2};

  // The token given to the settings and the one the fake accepts have to agree, or each pass would
  // end with the expired-login error. User id 7 matches the documents that doc() builds.
  SyncTest() {
    settings.server_url = web.url();
    settings.session_token = "tok";
    settings.user_id = 7;
    settings.base_folder = docs().string();
    web.accept_token("tok");
  }

  // Deep enough that a name climbing three folders out of an agent folder stays in the test's
  // own folder, where the test can see it.
  fs::path docs() const { return home.root() / "a" / "docs"; }

  // Builds a new client on each call, so a change a test makes to the settings takes effect at its
  // next pass. An error raised inside the pass comes out of run_blocking, where the tests catch
  // it.
  DownloadSummary pass() {
    WebClient client(settings);
    return run_blocking(sync_inbox(settings, agents, client, pool.get_executor()));
  }
  // The summary as text, which lets one comparison cover the three counts, the file list and the
  // member order.
  std::string pass_json() { return base::json_io::write(pass().to_json()); }
};

TEST(SafeFilename, CleansUploadNames) {
  struct Case {
    std::string name, expected;
  };
  // Accents are dropped and a run of other characters becomes one "_": in "faktura (1).PDF" the
  // space and "(" give one, and ")" gives the next. An underscore already in the name stays, so
  // "-a- _ b_." keeps three in the middle. Dots and underscores at the ends are trimmed, which is
  // why "привет.jpg" is reduced to "jpg". The result is cut to 80 characters.
  for (const auto& c : std::vector<Case>{
           {"Účtenka Albert.jpg", "Uctenka_Albert.jpg"},
           {"Žluťoučký kůň.heic", "Zlutoucky_kun.heic"},
           {"../../etc/passwd", "etc_passwd"},
           {"faktura (1).PDF", "faktura_1_.PDF"},
           {"   ", "dokument"},
           {"", "dokument"},
           {"привет.jpg", "jpg"},
           {"-a- _ b_.", "-a-___b"},
           {"ﬁle①.png", "file1.png"},
           {std::string(100, 'a'), std::string(80, 'a')},
           // Trimming comes first, so the cut can leave a "." or "_" at the end.
           {"._" + std::string(100, 'b'), std::string(80, 'b')},
           {std::string(79, 'c') + "._d", std::string(79, 'c') + "."},
       })
    EXPECT_EQ(safe_filename(c.name), c.expected) << c.name;
  // The name consists of dots alone, so trimming leaves nothing and the second argument is used in
  // place of the default "dokument".
  EXPECT_EQ(safe_filename("...", "soubor"), "soubor");
}

TEST(MatchAgent, ByNameOrCategoryInLowerCase) {
  // The second agent also lists the receipts category, in capitals, so a match on it shows that
  // the earlier agent in the list wins. The spaces around " pojistka " are deliberate input for
  // the table below.
  const std::vector<AgentDefinition> agents{
      agent("paragon", "Účtenky", {"paragon", "účtenky"}),
      agent("faktury", "Faktury", {"ÚČTENKY", "faktura"}),
      agent("smlouvy", "Smlouvy", {"SMLOUVA", " pojistka "}),
  };
  struct Case {
    std::string category;
    std::string agent;  // empty: none
  };
  // Both sides are lower-cased, beyond ASCII too, but only the document's category is trimmed: "
  // ÚČTENKY \t" finds its agent, while "pojistka" does not equal the agent's " pojistka ". An
  // agent's name counts as well as its categories, as "faktury" shows.
  for (const auto& c : std::vector<Case>{{"  ÚČTENKY \t", "paragon"},
                                         {"Paragon", "paragon"},
                                         {"faktury", "faktury"},
                                         {"FAKTURA", "faktury"},
                                         {"smlouva", "smlouvy"},
                                         {"pojistka", ""},
                                         {"", ""},
                                         {"Ostatní", ""}}) {
    // A null result means that no agent takes the category; the table writes that as an empty id.
    const AgentDefinition* found = match_agent(agents, c.category);
    EXPECT_EQ(found ? found->id : "", c.agent) << c.category;
  }
  // A blank category is not refused as such. " " trims to "", which found no agent above but does
  // match one that lists an empty category.
  auto with_empty = agents;
  with_empty.push_back(agent("vse", "Vše", {""}));
  EXPECT_EQ(match_agent(with_empty, " ")->id, "vse");
}

TEST(DownloadState, LoadAndSave) {
  test_support::TempAgentHome home;
  // With no state file yet, loading gives an empty "downloaded" object, so callers can look
  // records up without a special first run.
  EXPECT_EQ(base::json_io::write(load_state()), R"({"downloaded":{}})");

  // Holds a member besides "downloaded", a null and non-ASCII text, to show that saving keeps all
  // of them and their order.
  json::object state{{"version", 2},
                     {"downloaded", json::object{{"42", json::object{{"path", "/d/Účtenka.jpg"},
                                                                     {"agent", nullptr},
                                                                     {"category", "účtenky"}}}}}};
  save_state(state);
  // Pins the file byte for byte: two spaces per level, letters such as "Ú" written as they are and
  // not as escapes, and no line break at the end.
  EXPECT_EQ(read_text(state_path()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"downloaded\": {\n"
            "    \"42\": {\n"
            "      \"path\": \"/d/Účtenka.jpg\",\n"
            "      \"agent\": null,\n"
            "      \"category\": \"účtenky\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The name the save might use on its way must not be left behind once it has finished.
  EXPECT_FALSE(fs::exists(home.home() / "state.tmp"));
  EXPECT_EQ(load_state(), state);

  // Four contents that do not give a JSON object: a cut text, an array, an empty file and an
  // object behind a byte order mark. Each loads as the empty state and not as an error.
  for (const std::string text : {"{\"downloaded\": ", "[1, 2]", "", "\xEF\xBB\xBF{}"}) {
    write_text(state_path(), text);
    EXPECT_EQ(base::json_io::write(load_state()), R"({"downloaded":{}})") << text;
  }
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one. Unlike malformed
  // JSON, text that is not valid UTF-8 is reported to the caller instead of being read as an empty
  // state.
  write_text(state_path(), "{\"downloaded\": {\"1\": {\"path\": \"\xC3\x28\"}}}");
  // Twelve characters cover just the error's type and colon, so the wording after it is free to
  // change.
  EXPECT_EQ(error_of([] { load_state(); }).substr(0, 12), "DecodeError:");
}

TEST_F(SyncTest, NeedsLoginAndUserId) {
  settings.session_token = "";
  EXPECT_EQ(error_of([&] { pass(); }), "AuthExpired: Nejste přihlášen. Spusťte: orlenza login");
  // The token is put back first, so that the missing user id is the only thing wrong in the second
  // attempt.
  settings.session_token = "tok";
  settings.user_id.reset();
  EXPECT_EQ(error_of([&] { pass(); }),
            "SyncError: Chybí ID uživatele, přihlaste se znovu (login).");
  // Both refusals come before any work: no request went out and not even the agent's home folder
  // was created.
  EXPECT_TRUE(web.requests().empty());
  EXPECT_FALSE(fs::exists(home.home()));
}

TEST_F(SyncTest, InboxFailurePassesOnAndWritesNothing) {
  // With a document waiting, the empty folders checked below cannot be explained by an empty
  // inbox.
  web.add_document(doc(42, "faktura", "a.pdf", "2025-01-31"),
                   FakeWeb::file(PDF, "application/pdf"));
  // Changed after the fixture registered "tok" with the fake, so the service itself turns the
  // request down.
  settings.session_token = "refused";
  EXPECT_EQ(error_of([&] { pass(); }), "AuthExpired: Přihlášení vypršelo. Spusťte: orlenza login");
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_TRUE(files_under(home.root()).empty());
}

TEST_F(SyncTest, DownloadsNamesAndRecordsEachDocument) {
  // Documents without a creation date are stamped with the current local date, so the expected
  // names are built from the same source.
  const std::string today = base::date_text(platform::local_today());
  // The padded, upper-case category still finds the receipts agent, while the record further down
  // keeps it exactly as the service sent it.
  web.add_document(doc(42, " ÚČTENKY ", "Účtenka Albert.jpg", "2025-01-31T10:00:00+00:00"),
                   FakeWeb::file(JPEG, "image/jpeg"));
  // Content wins over the uploaded name.
  web.add_document(doc(43, "Faktura", "scan.jpg", "2025-02-01T08:00:00Z"),
                   FakeWeb::file(PDF, "image/jpeg"));
  // No category means the fallback folder. The content is not recognised, so the name's own
  // extension is kept, in lower case.
  web.add_document(doc(44, nullptr, "Poznámka.TXT", "2025-02-02"),
                   FakeWeb::file(UNKNOWN, "image/png"));
  // Category and date are absent and the name is null: the fallback folder, "dokument" and today's
  // date stand in for them.
  web.add_document(doc(45, "-", nullptr, "-"), FakeWeb::file(UNKNOWN, "image/png"));
  // Fails although the bytes are a JPEG, because the declared type is not one the client
  // downloads.
  web.add_document(doc(46, "faktura", "x.jpg", "2025-02-03"), FakeWeb::file(JPEG, "text/html"));
  web.add_document(doc(47, "faktura", "cizí.jpg", "2025-02-03"), FakeWeb::file(JPEG, "image/jpeg"));
  // Used as a date stamp, this would climb three folders, from docs/Faktury up to home.root(). It
  // must count as failed and leave no file there.
  web.add_document(doc(48, "faktura", "ven.jpg", "../../../x/2025"),
                   FakeWeb::file(JPEG, "image/jpeg"));
  // Empty strings lead to the same folder, name and date as missing members, but the category is
  // recorded as "" and not as null.
  web.add_document(doc(49, "", "", ""), FakeWeb::file(JPEG, "image/jpeg"));
  {
    // Another user's document in the same inbox is not this agent's business.
    auto other = doc(50, "faktura", "b.jpg", "2025-02-03");
    // This document must not show up in any of the three counts, not even as skipped.
    other["user_id"] = 8;
    web.add_document(other, FakeWeb::file(JPEG, "image/jpeg"));
  }
  // Its id was recorded earlier in the same pass, so it is counted as skipped and not fetched a
  // second time.
  web.add_document(json::object{{"id", 47}, {"user_id", 7}}, Answer{});  // a repeated id

  // A saved name is the date, the document id and the cleaned upload name joined by "_", with an
  // extension that follows the content where that is recognised: "scan.jpg" holding a PDF becomes
  // "2025-02-01_43_scan.pdf".
  const fs::path receipt = docs() / "Paragony" / "2025-01-31_42_Uctenka_Albert.jpg";
  const fs::path invoice = docs() / "Faktury" / "2025-02-01_43_scan.pdf";
  const fs::path note = docs() / "Ostatni" / "2025-02-02_44_Poznamka.txt";
  const fs::path unnamed = docs() / "Ostatni" / (today + "_45_dokument.jpg");
  const fs::path foreign = docs() / "Faktury" / "2025-02-03_47_cizi.jpg";
  const fs::path blank = docs() / "Ostatni" / (today + "_49_dokument.jpg");
  auto summary = pass();
  // New are 42, 43, 44, 45, 47 and 49, skipped is the second 47, and failed are 46 for its type
  // and 48 for its date. The files are listed in inbox order.
  EXPECT_EQ(
      base::json_io::write(summary.to_json()),
      base::json_io::write(json::object{
          {"new", 6},
          {"skipped", 1},
          {"failed", 2},
          {"files", json::array{json::string(receipt.string()), json::string(invoice.string()),
                                json::string(note.string()), json::string(unnamed.string()),
                                json::string(foreign.string()), json::string(blank.string())}}}));

  EXPECT_EQ(read_text(receipt), JPEG);
  EXPECT_EQ(read_text(invoice), PDF);
  EXPECT_EQ(read_text(note), UNKNOWN);
  // The full list of files under the test's root, so a leftover partial download or a file that
  // climbed out of its folder would fail the comparison too.
  std::vector<std::string> written{"a/docs/Faktury/2025-02-01_43_scan.pdf",
                                   "a/docs/Faktury/2025-02-03_47_cizi.jpg",
                                   "a/docs/Ostatni/" + today + "_45_dokument.jpg",
                                   "a/docs/Ostatni/" + today + "_49_dokument.jpg",
                                   "a/docs/Ostatni/2025-02-02_44_Poznamka.txt",
                                   "a/docs/Paragony/2025-01-31_42_Uctenka_Albert.jpg",
                                   "home/state.json"};
  // Where the two names with today's date sort depends on the day the test runs, so the expected
  // list is sorted as well.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(files_under(home.root()), written);

  // One state record. The agent is null for a document in the fallback folder, and the category is
  // the service's own value, null when it sent none.
  auto record = [&](std::string path, json::value agent, json::value category) {
    return json::object{{"path", std::move(path)}, {"agent", agent}, {"category", category}};
  };
  // Compared as text, so that the member order counts.
  EXPECT_EQ(
      base::json_io::write(load_state()),
      base::json_io::write(json::object{
          {"downloaded", json::object{{"42", record(receipt.string(), "paragon", " ÚČTENKY ")},
                                      {"43", record(invoice.string(), "faktury", "Faktura")},
                                      {"44", record(note.string(), nullptr, nullptr)},
                                      {"45", record(unnamed.string(), nullptr, nullptr)},
                                      {"47", record(foreign.string(), "faktury", "faktura")},
                                      {"49", record(blank.string(), nullptr, "")}}}}));
  EXPECT_TRUE(web.requests_to("PUT", "/api/documents/42/status").empty());
  // Archiving is off unless a test switches it on, so a pass may read from the service but must
  // not change anything there.
  for (const auto& r : web.requests()) EXPECT_NE(r.method, "PUT") << r.target;
}

TEST_F(SyncTest, RecordedDocumentIsSkippedUntilItsFileIsGone) {
  web.add_document(doc(42, "paragon", "a.jpg", "2025-01-31"), FakeWeb::file(JPEG, "image/jpeg"));
  EXPECT_EQ(pass_json(), R"({"new":1,"skipped":0,"failed":0,"files":[")" +
                             (docs() / "Paragony" / "2025-01-31_42_a.jpg").string() + R"("]})");
  const fs::path file = docs() / "Paragony" / "2025-01-31_42_a.jpg";

  // Nothing new: no download, and the state file is left exactly as it is.
  const std::string compact = base::json_io::write(load_state());
  // save_state would write the state indented. Putting it in compact form first means that any
  // rewrite, even one with equal content, would show in the comparison below.
  write_text(state_path(), compact);
  EXPECT_EQ(pass_json(), R"({"new":0,"skipped":1,"failed":0,"files":[]})");
  // Still the one request from the first pass: the record and the existing file were enough to
  // skip the download.
  EXPECT_EQ(web.requests_to("GET", "/api/documents/42/file").size(), 1u);
  EXPECT_EQ(read_text(state_path()), compact);

  // The user deleted the file: it comes again, and its record is rewritten.
  fs::remove(file);
  // A new target folder makes the new path differ from the recorded one, so a stale record could
  // not pass the check below.
  agents.front().target_local_folder = "Nove";
  EXPECT_EQ(pass().new_count, 1);
  EXPECT_EQ(web.requests_to("GET", "/api/documents/42/file").size(), 2u);
  const fs::path again = docs() / "Nove" / "2025-01-31_42_a.jpg";
  EXPECT_EQ(read_text(again), JPEG);
  EXPECT_EQ(load_state().at("downloaded").at("42").at("path"), json::value(again.string()));
  // The temporary name must be gone once the download stands under its final name.
  EXPECT_FALSE(fs::exists(fs::path(again.string() + ".part")));
}

// Names from the service and links left in the folder never lead a write to another file.
TEST_F(SyncTest, WritesLandOnlyOnTheCheckedTarget) {
  const fs::path folder = docs() / "Paragony";
  const fs::path outside = home.root() / "outside.txt";
  write_text(outside, "outside");
  // A file of the user's own whose name is the start of the first document's target path.
  write_text(folder / "x", "mine");
  auto jpeg = [] { return FakeWeb::file(JPEG, "image/jpeg"); };
  // The system would end this name at the NUL, on the user's own file "x".
  web.add_document(doc(42, "paragon", "a.jpg", json::string(std::string_view("x\0", 2))), jpeg());
  // The target itself is a link out of the folder.
  web.add_document(doc(43, "paragon", "b.jpg", "2025-01-31"), jpeg());
  // The link already occupies the exact target name, so the download has to fail; writing through
  // it would replace the text outside.
  fs::create_symlink(outside, folder / "2025-01-31_43_b.jpg");
  // Leftover ".part" files that are links to a file outside.
  web.add_document(doc(44, "paragon", "c.jpg", "2025-01-31"), jpeg());
  fs::create_symlink(outside, folder / "2025-01-31_44_c.jpg.part");
  web.add_document(doc(45, "paragon", "d.jpg", "2025-01-31"), jpeg());
  // A hard link does not show up as a link when its type is asked for, so a check for symbolic
  // links alone would not protect the outside file here.
  fs::create_hard_link(outside, folder / "2025-01-31_45_d.jpg.part");

  const fs::path c = folder / "2025-01-31_44_c.jpg";
  const fs::path d = folder / "2025-01-31_45_d.jpg";
  // Documents 42 and 43 fail because of their targets; 44 and 45 succeed despite the leftovers
  // beside them.
  EXPECT_EQ(pass_json(), R"({"new":2,"skipped":0,"failed":2,"files":[")" + c.string() + R"(",")" +
                             d.string() + R"("]})");
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(read_text(folder / "x"), "mine");
  for (const auto& written : {c, d}) {
    // symlink_status does not follow links, so a link to a regular file would be caught here.
    EXPECT_EQ(fs::symlink_status(written).type(), fs::file_type::regular) << written;
    EXPECT_EQ(read_text(written), JPEG) << written;
  }
  // The leftovers are neither written through nor needed: each write has a fresh name.
  EXPECT_TRUE(fs::is_symlink(folder / "2025-01-31_44_c.jpg.part"));
  // The two names are outside.txt and the leftover itself, so the pass neither removed nor
  // replaced the leftover.
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  const json::object state = load_state();
  std::vector<std::string> recorded;
  // The failed documents must have no record, or later passes would take them for finished.
  for (const auto& record : state.at("downloaded").as_object()) recorded.emplace_back(record.key());
  EXPECT_EQ(recorded, (std::vector<std::string>{"44", "45"}));
}

// A download never takes a name that the folder pass reads as a sidecar: it would mark another
// document as analysed, with whatever values the download holds.
TEST_F(SyncTest, DownloadIsNeverNamedLikeASidecar) {
  const fs::path folder = docs() / "Paragony";
  // With the date stamp "p", document 43 would be saved as this file's name plus the sidecar
  // ending, and so be read as its analysis.
  write_text(folder / "p_43_a.jpg", JPEG);
  const std::string planted = R"({"agent": "paragon", "data": {"amount": 1}})";
  web.add_document(doc(43, "paragon", "a.jpg.zentadok.json", "p"),
                   FakeWeb::file(planted, "image/jpeg"));
  web.add_document(doc(44, "paragon", "b.jpg.ZENTADOK.JSON", "p"),
                   FakeWeb::file(planted, "image/jpeg"));
  EXPECT_EQ(pass().new_count, 2);
  EXPECT_FALSE(fs::exists(folder / "p_43_a.jpg.zentadok.json"));
  // The dots inside the name become underscores and only the last extension stays, which breaks
  // the sidecar ending. The second document shows that capitals do not get around this.
  EXPECT_EQ(read_text(folder / "p_43_a_jpg_zentadok.json"), planted);
  EXPECT_EQ(read_text(folder / "p_44_b_jpg_ZENTADOK.json"), planted);
}

// A date stamp with "/" points into a sub-folder: a failed download, never the pass's end.
TEST_F(SyncTest, StampThatNamesASubFolderCountsAsFailed) {
  const fs::path folder = docs() / "Paragony";
  // Only 2025/03 exists. Document 43 could therefore really be written into a sub-folder, while 42
  // points to one that is missing; both have to fail in the same way.
  fs::create_directories(folder / "2025" / "03");
  web.add_document(doc(42, "paragon", "a.jpg", "2025/02/09"), FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(43, "paragon", "b.jpg", "2025/03/09"), FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(44, "paragon", "c.jpg", "2025-03-09"), FakeWeb::file(JPEG, "image/jpeg"));
  // Document 44 comes after the two failures and is still saved, so the pass carried on.
  EXPECT_EQ(pass_json(), R"({"new":1,"skipped":0,"failed":2,"files":[")" +
                             (folder / "2025-03-09_44_c.jpg").string() + R"("]})");
  EXPECT_TRUE(fs::is_empty(folder / "2025" / "03"));
}

TEST_F(SyncTest, StateIsNotWrittenThroughALeftoverLink) {
  const fs::path outside = home.root() / "outside.txt";
  write_text(outside, "outside");
  // The home folder must be made by hand, since nothing has been saved yet and the link needs a
  // place to stand.
  fs::create_directories(home.home());
  // A save that simply opened this name for writing would follow the link and overwrite the file
  // outside.
  fs::create_symlink(outside, home.home() / "state.tmp");
  save_state(json::object{{"downloaded", json::object()}});
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(read_text(state_path()), "{\n  \"downloaded\": {}\n}");
}

// A write that fails ends the pass, and what was finished before it stays recorded.
TEST_F(SyncTest, StateIsSavedAfterEveryNewDocument) {
  web.add_document(doc(42, "paragon", "a.jpg", "2025-01-31"), FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(43, "faktura", "b.jpg", "2025-01-31"), FakeWeb::file(JPEG, "image/jpeg"));
  // A regular file under the folder's name makes it impossible to store document 43. This is a
  // local disk error, so it leaves the pass as an exception and is not counted as a failed
  // document.
  write_text(docs() / "Faktury", "a file where the folder belongs");
  EXPECT_THROW(pass(), fs::filesystem_error);
  const json::object downloaded = load_state().at("downloaded").as_object();
  // Stops the test here if the record is missing, because the next check looks up "42" directly.
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded.at("42").at("path"),
            json::value((docs() / "Paragony" / "2025-01-31_42_a.jpg").string()));
}

TEST_F(SyncTest, PassWithoutNewDocumentsWritesNoState) {
  web.add_document(doc(42, "paragon", "a.jpg", "2025-01-31"), FakeWeb::file(JPEG, "text/plain"));
  // The stamp would put the file one level up, in docs itself, so this one fails on its target and
  // the other on its type.
  web.add_document(doc(43, "paragon", "a.jpg", "../2025-01"), FakeWeb::file(JPEG, "image/jpeg"));
  EXPECT_EQ(pass_json(), R"({"new":0,"skipped":0,"failed":2,"files":[]})");
  // With both documents failed there is nothing to record, so the home folder is not even created
  // for a state file.
  EXPECT_FALSE(fs::exists(home.home()));
}

TEST_F(SyncTest, ArchivesOnTheServiceOnlyWhenSwitchedOn) {
  settings.mark_archived_on_server = true;
  web.add_document(doc(42, "paragon", "a.jpg", "2025-01-31"), FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(43, "paragon", "b.jpg", "2025-01-31"), FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(44, "paragon", "c.jpg", "2025-01-31"), FakeWeb::file(JPEG, "text/html"));
  // The service refuses the status update for 43 alone; its download works as usual.
  web.on("PUT", "/api/documents/43/status", [](const auto&) { return Answer::json("{}", 500); });
  EXPECT_EQ(pass().new_count, 2);
  auto put = web.requests_to("PUT", "/api/documents/42/status");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, R"({"status":"archived"})");
  EXPECT_EQ(web.status_of(42), "archived");
  EXPECT_EQ(web.requests_to("PUT", "/api/documents/43/status").size(), 1u);
  // A document whose download failed must not be archived, or it would leave the inbox without
  // ever being stored.
  EXPECT_TRUE(web.requests_to("PUT", "/api/documents/44/status").empty());
  // The refused update did not cost the download its record.
  EXPECT_EQ(load_state().at("downloaded").as_object().size(), 2u);
  // Archived documents leave the pending inbox.
  EXPECT_EQ(pass_json(), R"({"new":0,"skipped":1,"failed":1,"files":[]})");
}

}  // namespace

namespace {

// A document of a kind no agent read went to the fallback folder; once an agent takes its
// category it moves there and is read. The user's own files there, and recorded documents of
// categories still unmatched, stay.
TEST_F(SyncTest, FallbackDocumentsMoveToTheAgentThatNowTakesTheirCategory) {
  web.add_document(doc(42, "Záruční list", "zaruka.jpg", "2025-01-31"),
                   FakeWeb::file(JPEG, "image/jpeg"));
  web.add_document(doc(43, "Pohlednice", "pozdrav.jpg", "2025-01-31"),
                   FakeWeb::file(JPEG, "image/jpeg"));
  EXPECT_EQ(pass().new_count, 2);
  const fs::path parked = docs() / "Ostatni" / "2025-01-31_42_zaruka.jpg";
  ASSERT_TRUE(fs::exists(parked));
  // Has no record in the state, which is how it differs from the two downloaded files beside it.
  write_text(docs() / "Ostatni" / "moje.jpg", JPEG);

  // Added between the passes: it takes the category of 42 but not that of 43.
  agents.push_back(agent("zarucni-list", "Záruční listy", {"Záruční list"}, "Zaruky"));
  // A move is not a new download: both documents count as skipped and the moved file is not
  // listed.
  EXPECT_EQ(pass_json(), R"({"new":0,"skipped":2,"failed":0,"files":[]})");
  const fs::path moved = docs() / "Zaruky" / "2025-01-31_42_zaruka.jpg";
  EXPECT_EQ(read_text(moved), JPEG);
  EXPECT_EQ(files_under(docs() / "Ostatni"),
            (std::vector<std::string>{"2025-01-31_43_pozdrav.jpg", "moje.jpg"}));
  // The move has to update path and agent together, while the category stays as it was first
  // recorded.
  const auto record = load_state().at("downloaded").at("42");
  EXPECT_EQ(record.at("path"), json::value(moved.string()));
  EXPECT_EQ(record.at("agent"), "zarucni-list");
  EXPECT_EQ(record.at("category"), "Záruční list");
  EXPECT_EQ(load_state().at("downloaded").at("43").at("agent"), nullptr);
  // No download again: the record names the moved file.
  EXPECT_EQ(web.requests_to("GET", "/api/documents/42/file").size(), 1u);
}

}  // namespace
