/*
 * Runs the document pass on real temporary folders with a fake model server. A file is pending
 * while it has a readable extension and no sidecar beside it; a pass sends each pending document
 * to the model, writes its sidecar and returns a summary of processed, failed and alerted files.
 * Since the sidecar is the only mark of a finished document, a stopped pass is simply run again
 * and goes on where it ended. Further tests cover the size limit, reuse of the connection, the log
 * of files that keep failing, and copies that take over an earlier reading.
 */
#include "desktop_agent/processor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <functional>
#include <regex>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/failures.hpp"
#include "desktop_agent/imaging.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono;
using test_support::Answer;
using test_support::FakeOllama;
using test_support::read_text;
using test_support::write_text;

namespace {

// Keeps the order given, so comparisons with the result check the sorting as well.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Stands for a build that cannot read PDF files. The calls that leave out this argument treat PDF
// as readable.
bool without_pdf(std::string_view ext) { return ext != ".pdf" && can_read(ext); }

// The same folder is looked at with both abilities: c.pdf is unsupported in one and pending in the
// other, while notes.txt is neither in both. a.jpg is left out because its sidecar exists.
TEST(PendingDocuments, MixedFolderWithAndWithoutPdfCapability) {
  test_support::TempDir dir;
  auto f = dir.path();
  write_text(f / "a.jpg", test_support::make_raster({40, 30}));
  write_text(f / "a.jpg.zentadok.json", "{}");
  write_text(f / "B.png",
             test_support::make_raster(test_support::RasterFixture(40, 30).as(".png")));
  write_text(f / "c.pdf", test_support::make_pdf({200, 200}));
  write_text(f / "notes.txt", "poznámky");
  EXPECT_EQ(names(find_pending_images(f, without_pdf)), std::vector<std::string>{"B.png"});
  EXPECT_EQ(names(find_unsupported(f, without_pdf)), std::vector<std::string>{"c.pdf"});
  EXPECT_EQ(names(find_pending_images(f)), (std::vector<std::string>{"B.png", "c.pdf"}));
  EXPECT_TRUE(find_unsupported(f).empty());
  // The result holds full paths and not bare names, which the names helper would hide.
  EXPECT_EQ(find_pending_images(f)[0], f / "B.png");
  auto counts = count_documents(f, without_pdf);
  EXPECT_EQ(counts.pending, 1u);
  EXPECT_EQ(counts.unsupported, 1u);
}

// Between changes the counts come from memory; a document added, a sidecar written or a file
// removed moves the folder's time and is counted at once.
TEST(PendingDocuments, CountCacheFollowsEveryChangeOfTheFolder) {
  test_support::TempDir dir;
  auto f = dir.path() / "docs";
  fs::create_directories(f);
  DocumentCountCache cache;
  // Setting the folder's time ten seconds back makes sure that the next change gives it a
  // different time, even where the file system keeps coarse timestamps.
  auto age = [&] { fs::last_write_time(f, fs::file_time_type::clock::now() - 10s); };
  auto pending = [&] { return cache.count(f).pending; };
  write_text(f / "a.jpg", "x");
  EXPECT_EQ(pending(), 1u);
  age();
  EXPECT_EQ(pending(), 1u);
  write_text(f / "b.jpg", "x");
  EXPECT_EQ(pending(), 2u);
  age();
  EXPECT_EQ(pending(), 2u);
  // The sidecar takes a.jpg out of the count and leaves b.jpg, although the number of files in the
  // folder has grown.
  write_text(f / "a.jpg.zentadok.json", "{}");
  EXPECT_EQ(pending(), 1u);
  age();
  EXPECT_EQ(pending(), 1u);
  fs::remove(f / "b.jpg");
  EXPECT_EQ(pending(), 0u);
  // A folder that does not exist counts as empty and raises no error.
  EXPECT_EQ(cache.count(dir.path() / "missing").pending, 0u);
}

TEST(PendingDocuments, WhatCountsAndInWhichOrder) {
  test_support::TempDir dir;
  auto f = dir.path();
  // The names probe the extension rule: x.JPEG counts despite its case and .hidden.jpg despite its
  // dot, while noext and photo. have no extension to go by.
  for (auto name : {"b.jpg", "C.jpg", ".hidden.jpg", "x.JPEG", "noext", "photo.",
                    "d.jpg.zentadok.json.tmp", "e.webp", "Ž.jpg", "z.jpg"})
    write_text(f / name, "bytes");
  // A directory with a photo's name must not be taken for a document, and the search does not go
  // down into sub.
  fs::create_directories(f / "folder.jpg");
  fs::create_directories(f / "sub");
  write_text(f / "sub" / "inner.jpg", "bytes");
  write_text(f / "e.webp.zentadok.json", "{}");
  // A link to an existing file counts as a document of its own, but one whose target is missing
  // does not.
  fs::create_symlink(f / "b.jpg", f / "link.jpg");
  fs::create_symlink(f / "missing.jpg", f / "dangling.jpg");
  write_text(f / "d.jpg", "bytes");  // its leftover temporary sidecar does not count
  // The order is by bytes: the dot comes first, capitals before small letters, and Ž last, since
  // its UTF-8 form starts above the ASCII range.
  EXPECT_EQ(names(find_pending_images(f)),
            (std::vector<std::string>{".hidden.jpg", "C.jpg", "b.jpg", "d.jpg", "link.jpg",
                                      "x.JPEG", "z.jpg", "Ž.jpg"}));
  EXPECT_EQ(count_pending_images(f), 8u);
  EXPECT_EQ(count_pending_images(f / "nope"), 0u);
  EXPECT_TRUE(find_pending_images(f / "nope").empty());
  // Given a file in place of a folder, the search also returns nothing and does not throw.
  EXPECT_TRUE(find_pending_images(f / "b.jpg").empty());
  EXPECT_TRUE(find_unsupported(f / "nope").empty());
  // The suffix goes after the whole name, extension included, so that a photo and a PDF with the
  // same stem keep separate sidecars.
  EXPECT_EQ(sidecar_path(f / "2025-01-31_17_uctenka.jpg"),
            f / "2025-01-31_17_uctenka.jpg.zentadok.json");
}

AgentDefinition agent_from(const std::string& json_text) {
  return AgentDefinition::from_json(base::json_io::parse(json_text));
}

// The folder is pasted into the JSON text unescaped, so it must hold no quotes or backslashes. Of
// the two alert rules, the one on amount fires above 1000 and puts the value in its message, and
// the one on vendor fires when the field is empty and has no message of its own.
AgentDefinition receipt_agent(const std::string& folder) {
  return agent_from(R"({"id": "paragon", "name": "Účtenky", "target_local_folder": ")" + folder +
                    R"(", "system_prompt": "Čti.", "extraction_schema": [
          {"name": "vendor"}, {"name": "amount", "type": "number"}, {"name": "items", "type": "integer"}],
        "alert_rules": [{"field": "amount", "op": "gt", "value": 1000, "message": "Velký nákup {value}"},
                        {"field": "vendor", "op": "empty"}]})");
}

// The order of the members matters: context takes its executor from pool and folder takes its path
// from home, so both sources must be declared first. In destruction the pool goes before the fake
// server and the temporary home.
struct PassTest : ::testing::Test {
  test_support::TempAgentHome home;
  FakeOllama fake;
  boost::asio::thread_pool pool{2};
  // The date is fixed, so nothing derived from it depends on the day the tests run.
  PassContext context{pool.get_executor(), [] { return year_month_day{2025y / January / 1}; }};
  fs::path folder = home.root() / "docs";

  AppConfig cfg() {
    AppConfig c;
    c.ollama_url = fake.url();
    c.base_folder = (home.root() / "root").string();
    return c;
  }
  // Every call builds a new client, so state and connections held in a client do not carry over
  // between two passes run this way.
  json::object run_folder(const AgentDefinition& agent) {
    OllamaClient client(cfg());
    return net::run_blocking(process_folder(agent, folder, client, "qwen2.5vl:7b", context));
  }
};

// Only a stamp of exactly 25 characters is replaced, such as 2025-01-01T00:00:00+00:00. One of
// another length stays in the text and makes the comparison fail.
std::string without_stamp(std::string text) {
  return std::regex_replace(text, std::regex(R"("processed_at": "[0-9T:+-]{25}")"),
                            R"("processed_at": "STAMP")");
}

// The sidecars are compared as whole files, so a change in the order of members, the indentation
// or the final characters shows up here.
TEST_F(PassTest, SidecarsOfPhotosAndPdfsByteForByte) {
  write_text(folder / "one.pdf", test_support::make_pdf({200, 300}));
  write_text(folder / "three.pdf", test_support::make_pdf({200, 300}, 3));
  write_text(folder / "photo.jpg", test_support::make_raster({60, 40}));
  // The amount comes as text with a space between the digits. It must become 1250.0 before the
  // rule for amounts above 1000 can fire, once for each of the three documents.
  fake.set_content(R"({"vendor": "Albert", "amount": "1 250", "items": 3})");
  auto summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(
      base::json_io::write(summary),
      R"({"agent":"paragon","processed":3,"failed":0,"alerts":[)"
      R"({"file":"one.pdf","level":"warning","field":"amount","message":"Velký nákup 1250.0"},)"
      R"({"file":"photo.jpg","level":"warning","field":"amount","message":"Velký nákup 1250.0"},)"
      R"({"file":"three.pdf","level":"warning","field":"amount","message":"Velký nákup 1250.0"}]})");
  // The part shared by all three sidecars. After it a PDF adds its page count and whether only the
  // first page was read, which is true for three pages and false for one; a photo adds neither.
  const std::string common =
      "{\n"
      "  \"agent\": \"paragon\",\n"
      "  \"model\": \"qwen2.5vl:7b\",\n"
      "  \"processed_at\": \"STAMP\",\n"
      "  \"data\": {\n"
      "    \"vendor\": \"Albert\",\n"
      "    \"amount\": 1250.0,\n"
      "    \"items\": 3\n"
      "  },\n"
      "  \"alerts\": [\n"
      "    {\n"
      "      \"level\": \"warning\",\n"
      "      \"field\": \"amount\",\n"
      "      \"message\": \"Velký nákup 1250.0\"\n"
      "    }\n"
      "  ],\n"
      "  \"needs_review\": false";
  // The hash of the document's own bytes, not of what the model was sent.
  auto hash = [this](std::string_view file) {
    return ",\n  \"sha256\": \"" + base::crypto::sha256_hex(read_text(folder / file)) + "\"\n}";
  };
  EXPECT_EQ(without_stamp(read_text(folder / "photo.jpg.zentadok.json")),
            common + hash("photo.jpg"));
  EXPECT_EQ(without_stamp(read_text(folder / "three.pdf.zentadok.json")),
            common + ",\n  \"pages\": 3,\n  \"first_page_only\": true" + hash("three.pdf"));
  EXPECT_EQ(without_stamp(read_text(folder / "one.pdf.zentadok.json")),
            common + ",\n  \"pages\": 1,\n  \"first_page_only\": false" + hash("one.pdf"));
  EXPECT_TRUE(find_pending_images(folder).empty());
  EXPECT_FALSE(fs::exists(folder / "photo.jpg.zentadok.json.tmp"));
}

TEST_F(PassTest, EmptyAgentNullFieldsAndFailures) {
  write_text(folder / "a.jpg", test_support::make_raster({60, 40}));
  // Without a schema and rules there is nothing to extract or to check, so data is empty and no
  // review is asked for, yet the document still counts as processed.
  auto bare = agent_from(
      R"({"id": "bare", "name": "B", "target_local_folder": "b", "system_prompt": "x"})");
  EXPECT_EQ(base::json_io::write(run_folder(bare)),
            R"({"agent":"bare","processed":1,"failed":0,"alerts":[]})");
  auto sidecar = base::json_io::parse_object(read_text(folder / "a.jpg.zentadok.json"));
  EXPECT_EQ(base::json_io::write(sidecar.at("data")), "{}");
  EXPECT_FALSE(sidecar.at("needs_review").as_bool());
  EXPECT_EQ(base::json_io::write(sidecar.at("alerts")), "[]");

  // Deleting the sidecar is all it takes to make the document pending again.
  fs::remove(folder / "a.jpg.zentadok.json");
  // The amount of 12 stays below its rule, so the only alert is for the empty vendor. That rule
  // has no message, and the default text is built from the field and its missing value.
  fake.set_content(R"({"vendor": null, "amount": 12})");
  auto summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(base::json_io::write(summary),
            R"({"agent":"paragon","processed":1,"failed":0,"alerts":[)"
            R"({"file":"a.jpg","level":"warning","field":"vendor","message":"vendor: None"}]})");
  sidecar = base::json_io::parse_object(read_text(folder / "a.jpg.zentadok.json"));
  EXPECT_TRUE(sidecar.at("needs_review").as_bool());

  // A text file named like a photo goes to the model unchanged; its refusal fails that document.
  write_text(folder / "broken.jpg", "not an image at all");
  write_text(folder / "c.jpg", test_support::make_raster({60, 40}));
  fake.on_chat([](const json::object& body, int) {
    auto image = body.at("messages").at(1).at("images").at(0).as_string();
    // The literal is the base64 form of the text in broken.jpg, so a match proves that the bytes
    // arrived unaltered. Index 1 is the user's message, which follows the system prompt.
    if (image == "bm90IGFuIGltYWdlIGF0IGFsbA==") return Answer::text("image: unknown format", 500);
    return FakeOllama::chat_answer(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  });
  // a.jpg keeps its sidecar from the run before, so this pass sees only broken.jpg and c.jpg: one
  // fails and one is processed.
  summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(base::json_io::write(summary),
            R"({"agent":"paragon","processed":1,"failed":1,"alerts":[],)"
            R"("errors":["broken.jpg: Ollama vrátila chybu 500: „image: unknown format“"]})");
  EXPECT_FALSE(fs::exists(folder / "broken.jpg.zentadok.json"));
  // A failed document gets no sidecar and so stays pending for a later pass.
  EXPECT_EQ(names(find_pending_images(folder)), std::vector<std::string>{"broken.jpg"});
}

TEST_F(PassTest, ImagingFailureCountsAndNextDocumentFollows) {
  // The extension makes it a document, but the content cannot be turned into an image, so it fails
  // before any request is made.
  write_text(folder / "a.pdf", "%PDF-1.4 broken");
  write_text(folder / "b.jpg", test_support::make_raster({60, 40}));
  fake.set_content(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  auto summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(summary.at("processed").as_int64(), 1);
  EXPECT_EQ(summary.at("failed").as_int64(), 1);
  auto error = std::string(summary.at("errors").at(0).as_string());
  EXPECT_TRUE(error.starts_with("a.pdf: ")) << error;
  // The single request belongs to b.jpg, which shows that the failure neither reached the server
  // nor ended the pass.
  EXPECT_EQ(fake.chat_bodies().size(), 1u);
}

TEST_F(PassTest, LongNamesAndWhatLiesAtOldTemporaryNamesDoNotStopThePass) {
  // The longest document name whose sidecar name still fits in 255 bytes.
  const std::string longest = std::string(237, 'a') + ".jpg";
  // The name has 237 + 4 = 241 bytes and the sidecar suffix adds 14, which makes 255. Adding .tmp
  // to that would be too long for the file system, so the temporary name cannot be built that way.
  write_text(folder / longest, test_support::make_raster({30, 20}));
  write_text(folder / "b.jpg", test_support::make_raster({30, 20}));
  write_text(folder / "c.jpg", test_support::make_raster({30, 20}));
  // A directory at this name could not be opened for writing, so a pass that used the name would
  // fail on b.jpg.
  fs::create_directories(folder / "b.jpg.zentadok.json.tmp");
  auto outside = home.root() / "outside.txt";
  write_text(outside, "keep");
  // Writing through this link would overwrite a file outside the folder, and renaming the link
  // into place would leave a sidecar that is itself a link. The last two checks rule out both.
  fs::create_symlink(outside, folder / "c.jpg.zentadok.json.tmp");
  fake.set_content(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  auto summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(summary.at("processed").as_int64(), 3);
  EXPECT_TRUE(fs::is_regular_file(folder / (longest + ".zentadok.json")));
  EXPECT_TRUE(fs::is_regular_file(folder / "b.jpg.zentadok.json"));
  EXPECT_FALSE(fs::is_symlink(folder / "c.jpg.zentadok.json"));
  EXPECT_EQ(read_text(outside), "keep");
}

TEST_F(PassTest, DocumentsAboveTheSizeLimitFailWithoutBeingRead) {
  // One byte over the limit fails and exactly the limit passes, so the bound is inclusive.
  write_text(folder / "big.jpg", std::string(2 * 1024 * 1024 + 1, 'x'));
  write_text(folder / "fits.jpg", std::string(2 * 1024 * 1024, 'x'));
  fake.set_content(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  // The limit is set on a copy, so the fixture's own context, used again below, stays as it was.
  PassContext limited = context;
  limited.max_document_bytes = 2 * 1024 * 1024;
  OllamaClient client(cfg());
  auto summary = net::run_blocking(
      process_folder(receipt_agent("x"), folder, client, "qwen2.5vl:7b", limited));
  EXPECT_EQ(base::json_io::write(summary.at("errors")),
            R"(["big.jpg: Soubor je větší než povolený limit (2 MB)."])");
  EXPECT_EQ(summary.at("processed").as_int64(), 1);
  // Only fits.jpg was sent to the model.
  EXPECT_EQ(fake.chat_bodies().size(), 1u);

  // A whole pass takes the limit from the settings.
  fake.set_models({"qwen2.5vl:7b"});
  auto c = cfg();
  // The setting is in units of 1024 * 1024 bytes, and the file below is one byte larger than that.
  // The context passed in is the one without the lower limit, so the refusal can only come from
  // the settings.
  c.max_download_mb = 1;
  write_text(fs::path(c.base_folder) / "Paragony" / "a.jpg", std::string(1024 * 1024 + 1, 'x'));
  OllamaClient pass_client(c);
  auto result =
      net::run_blocking(process_all(c, {receipt_agent("Paragony")}, pass_client, context));
  EXPECT_EQ(base::json_io::write(result.at("agents").at(0).at("errors")),
            R"(["a.jpg: Soubor je větší než povolený limit (1 MB)."])");
}

// The server goes away at the third document and stays away until the next pass. The third
// document goes out twice: once over the kept connection, which looks like an idle close, and
// once over a fresh connection, whose failure stops the pass.
TEST_F(PassTest, ServerStoppingMidPassKeepsWrittenSidecarsAndResumesNextPass) {
  for (auto name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"})
    write_text(folder / name, test_support::make_raster({30, 20}));
  // Atomic because the fake's handler may run on another thread than the test body, which resets
  // the flag between the passes.
  std::atomic<bool> down{false};
  fake.on_chat([&down](const json::object&, int index) {
    // The index counts chat requests from zero, so 2 is the third one. The flag then also covers
    // the repeated request, whose index is 3.
    if (index == 2) down = true;
    if (down) {
      Answer gone;
      gone.raw = "";
      return gone;
    }
    return FakeOllama::chat_answer(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  });
  auto agent = receipt_agent("x");
  OllamaClient client(cfg());
  // An unreachable server ends the pass with an exception, while a document the server refuses is
  // only counted as failed. Going on would fail every remaining document for a reason that is not
  // its own.
  try {
    net::run_blocking(process_folder(agent, folder, client, "m", context));
    FAIL() << "the pass went on";
  } catch (const OllamaUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), "Ollama neodpovídá (RemoteProtocolError).");
  }
  // The sidecars of 1.jpg and 2.jpg were written before the stop and are kept.
  EXPECT_EQ(names(find_pending_images(folder)),
            (std::vector<std::string>{"3.jpg", "4.jpg", "5.jpg"}));
  down = false;
  // The same client is used again, so it must recover from the broken connection by itself.
  auto summary = net::run_blocking(process_folder(agent, folder, client, "m", context));
  EXPECT_EQ(summary.at("processed").as_int64(), 3);
  // Two answered requests, two attempts at the third document and three in the second pass make
  // seven.
  EXPECT_EQ(fake.chat_bodies().size(), 7u);
}

// One connection carries a whole pass while the server keeps it; a server that closes after
// each answer, or drops the kept connection while it is idle, costs a connection per document
// and nothing else.
TEST_F(PassTest, PassKeepsOneConnectionWhileTheServerAllowsIt) {
  constexpr int DOCUMENTS = 4;
  for (int i = 0; i < DOCUMENTS; ++i)
    write_text(folder / (std::to_string(i) + ".jpg"), test_support::make_raster({30, 20}));
  const std::string content = R"({"vendor": "Lidl", "amount": 5, "items": 1})";
  auto answer_then = [&](std::string_view connection) {
    Answer a = FakeOllama::chat_answer(content);
    // Without this header an HTTP/1.1 connection stays open by default.
    if (!connection.empty()) a.headers.emplace_back("Connection", std::string(connection));
    return a;
  };
  // Sent as it is, then the connection is closed without a word about it.
  auto answer_and_drop = [&] {
    Answer a = FakeOllama::chat_answer(content);
    // The length is stated and correct, so the client can tell that the answer is complete. The
    // drop then hits an idle connection and not a response under way.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\n\r\n";
    a.raw = head + a.body;
    return a;
  };
  struct Case {
    std::string_view name;
    std::function<Answer()> answer;
    std::size_t connections;
  };
  // The last number is how many connections the server should see for four documents.
  const Case cases[] = {
      {"kept", [&] { return answer_then(""); }, 1},
      {"closed by the server after each answer", [&] { return answer_then("close"); }, DOCUMENTS},
      {"dropped while idle", answer_and_drop, DOCUMENTS},
  };
  for (const auto& c : cases) {
    // A new server for each case starts its counts of connections and requests at zero.
    FakeOllama server;
    server.on_chat([&](const json::object&, int) { return c.answer(); });
    // Removing the sidecars makes all four documents pending again for the next case.
    for (const auto& entry : fs::directory_iterator(folder))
      if (base::to_utf8(entry.path()).ends_with(SIDECAR_SUFFIX)) fs::remove(entry.path());
    AppConfig settings = cfg();
    settings.ollama_url = server.url();
    OllamaClient client(settings);
    auto summary =
        net::run_blocking(process_folder(receipt_agent("x"), folder, client, "m", context));
    EXPECT_EQ(summary.at("processed").as_int64(), DOCUMENTS) << c.name;
    // Four requests for four documents: opening new connections must not show a document to the
    // model twice.
    EXPECT_EQ(server.chat_bodies().size(), std::size_t{DOCUMENTS}) << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

// Sidecars are written while the next documents are with the model server: a write that fails
// still stops the pass, nothing after it is renamed into place, and no temporary file stays.
TEST_F(PassTest, SidecarThatCannotBeWrittenStopsThePassBeforeTheNextSidecar) {
  for (auto name : {"1.jpg", "2.jpg", "3.jpg"})
    write_text(folder / name, test_support::make_raster({30, 20}));
  // The obstacle is put there while the first request is being answered. Were it there before the
  // pass, 1.jpg would already have something at its sidecar's name when the pending documents are
  // looked up.
  fake.on_chat([this](const json::object&, int index) {
    // A folder with content where the first sidecar goes: the rename over it fails.
    if (index == 0) write_text(folder / "1.jpg.zentadok.json" / "x", "x");
    return FakeOllama::chat_answer(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  });
  OllamaClient client(cfg());
  // The file system's error leaves the pass as it is and is not counted as a failed document.
  EXPECT_THROW(net::run_blocking(process_folder(receipt_agent("x"), folder, client, "m", context)),
               fs::filesystem_error);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The second name is the obstructing folder itself. There is no sidecar for 2.jpg or 3.jpg,
  // though their requests may already have gone out, and no temporary file.
  EXPECT_EQ(left, (std::vector<std::string>{"1.jpg", "1.jpg.zentadok.json", "2.jpg", "3.jpg"}));
}

// Ostatni belongs to no agent, so its photo must be left alone, and the agent whose folder was
// never created reports zeros and no error.
TEST_F(PassTest, WholePassChoosesTheModelOnceAndVisitsOnlyAgentFolders) {
  auto c = cfg();
  write_text(fs::path(c.base_folder) / "Paragony" / "a.jpg", test_support::make_raster({30, 20}));
  write_text(fs::path(c.base_folder) / "Ostatni" / "b.jpg", test_support::make_raster({30, 20}));
  // The preferred model is listed second, so the expected result shows a choice by preference and
  // not by position.
  fake.set_models({"llava:7b", "qwen2.5vl:7b"});
  fake.set_content(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  std::vector<AgentDefinition> agents{receipt_agent("Paragony"), receipt_agent("Empty")};
  // The helper gives every agent the same id, and this change tells the two apart in the result.
  agents[1].id = "second";
  OllamaClient client(c);
  auto result = net::run_blocking(process_all(c, agents, client, context));
  EXPECT_EQ(base::json_io::write(result),
            R"({"model":"qwen2.5vl:7b","agents":[)"
            R"({"agent":"paragon","processed":1,"failed":0,"alerts":[]},)"
            R"({"agent":"second","processed":0,"failed":0,"alerts":[]}]})");
  EXPECT_TRUE(fs::exists(fs::path(c.base_folder) / "Paragony" / "a.jpg.zentadok.json"));
  EXPECT_FALSE(fs::exists(fs::path(c.base_folder) / "Ostatni" / "b.jpg.zentadok.json"));
}

TEST_F(PassTest, WholePassFailsBeforeAnyFolderWithoutServerOrModel) {
  auto c = cfg();
  write_text(fs::path(c.base_folder) / "Paragony" / "a.jpg", test_support::make_raster({30, 20}));
  std::vector<AgentDefinition> agents{receipt_agent("Paragony")};
  // The server answers but has only a text model, which is a different failure from not being
  // reachable.
  fake.set_models({"llama3.1:8b"});
  OllamaClient client(c);
  try {
    net::run_blocking(process_all(c, agents, client, context));
    FAIL();
  } catch (const OllamaUnavailable&) {
    FAIL() << "not unavailable";
  } catch (const OllamaError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Není nainstalovaný žádný obrazový model. Např.: ollama pull qwen2.5vl:7b");
  }
  fake.set_tags_answer(Answer::text("no", 401));
  // With the key refused already at the model list, the pass reports the server as unavailable.
  EXPECT_THROW(net::run_blocking(process_all(c, agents, client, context)), OllamaUnavailable);
  // Neither failure may cost a request for a document, since the model is settled before the
  // folders are visited.
  EXPECT_TRUE(fake.chat_bodies().empty());
}

}  // namespace

TEST_F(PassTest, AFileThatKeepsFailingWaitsUntilItChangesOrIsRetried) {
  // The log lies outside the document folder. The same path is opened separately below, so the
  // test reads what the pass really left on disk.
  context.failures_file = home.root() / "failures.json";
  const FailureLog log(context.failures_file);
  write_text(folder / "broken.jpg", "not an image at all");
  int requests = 0;
  fake.on_chat([&requests](const json::object&, int) {
    ++requests;
    return Answer::text(R"({"error": "image: unknown format"})", 500);
  });
  // The values expected after each pass: failures in its summary, requests made so far in total,
  // and attempts in the record.
  struct Pass {
    int failed, requests, attempts;
  };
  // Three tries of the unchanged file, then it waits: no request, no failure in the summary.
  for (const auto& [failed, total, attempts] :
       std::vector<Pass>{{1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {0, 3, 3}, {0, 3, 3}}) {
    auto summary = run_folder(receipt_agent("x"));
    EXPECT_EQ(summary.at("failed").as_int64(), failed);
    EXPECT_EQ(requests, total);
    // Stops the test when there is no record, because the next line takes the first one.
    ASSERT_EQ(log.read().size(), 1u);
    EXPECT_EQ(log.read()[0].attempts, attempts);
  }
  const auto record = log.read()[0];
  EXPECT_EQ(record.reason, "Ollama vrátila chybu 500: „image: unknown format“");
  // The stamp's size is the length of the text in broken.jpg, 19 bytes.
  EXPECT_EQ(record.stamp.size, 19u);
  EXPECT_FALSE(record.first_failure.empty());
  // A changed file counts afresh.
  write_text(folder / "broken.jpg", "another broken photo");
  run_folder(receipt_agent("x"));
  EXPECT_EQ(requests, 4);
  // The count starts again at one, which also leaves the file free to be tried in the pass below.
  EXPECT_EQ(log.read()[0].attempts, 1);
  // Read at last: the record goes.
  fake.on_chat([](const json::object&, int) {
    return FakeOllama::chat_answer(R"({"vendor": "Lidl", "amount": 5, "items": 1})");
  });
  run_folder(receipt_agent("x"));
  EXPECT_TRUE(log.read().empty());
  EXPECT_TRUE(fs::exists(folder / "broken.jpg.zentadok.json"));
}

// A byte copy of a document already read takes the original's reading and is not sent to the
// model; copies are known across passes and program starts from the sidecars' hashes.
TEST_F(PassTest, ByteCopiesTakeTheOriginalsReadingWithoutTheModel) {
  // The context gets only a pointer, so the index must live through every pass that uses it.
  CopyIndex copies;
  context.copies = &copies;
  const std::string photo = test_support::make_raster({60, 40});
  const std::string other = test_support::make_raster({40, 60});
  write_text(folder / "a.jpg", photo);
  write_text(folder / "b.jpg", photo);  // read in the same pass as its original
  write_text(folder / "c.jpg", other);
  int answers = 0;
  fake.on_chat([&answers](const json::object&, int) {
    ++answers;
    return FakeOllama::chat_answer(R"({"vendor": "Albert", "amount": 1500, "items": 2})");
  });
  auto summary = run_folder(receipt_agent("x"));
  // Three documents need two requests, because b.jpg has the bytes of a.jpg. All three still count
  // as processed.
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(summary.at("processed"), 3);
  EXPECT_EQ(base::json_io::write(summary.at("copies")), R"([{"file":"b.jpg","original":"a.jpg"}])");
  // The copy's alerts are its own, evaluated as for any document.
  EXPECT_EQ(summary.at("alerts").as_array().size(), 3u);

  const auto original = base::json_io::parse_object(read_text(folder / "a.jpg.zentadok.json"));
  const auto copy = base::json_io::parse_object(read_text(folder / "b.jpg.zentadok.json"));
  // The members are listed in file order, which puts duplicate_of last, after the hash.
  std::vector<std::string_view> keys;
  for (const auto& member : copy) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"agent", "model", "processed_at", "data", "alerts",
                                                 "needs_review", "sha256", "duplicate_of"}));
  EXPECT_EQ(copy.at("data"), original.at("data"));
  EXPECT_EQ(copy.at("alerts"), original.at("alerts"));
  EXPECT_EQ(copy.at("sha256").as_string(), base::crypto::sha256_hex(photo));
  // The link names the original by its document id, built from the agent's id and the file name,
  // and not by a path.
  EXPECT_EQ(copy.at("duplicate_of").as_string(), document_id("paragon", "a.jpg"));
  EXPECT_FALSE(original.contains("duplicate_of"));

  // After a restart the index comes from the sidecars; the original's correction is what the
  // next copy takes over.
  CopyIndex restarted;
  context.copies = &restarted;
  auto corrected = original;
  // Stands for a user's correction, stored in the sidecar and not known to the model, which would
  // still answer Albert.
  corrected["data"].as_object()["vendor"] = "Albert Hypermarket";
  write_text(folder / "a.jpg.zentadok.json", base::json_io::write(corrected));
  write_text(folder / "d.jpg", photo);
  write_text(folder / "e.jpg", other);
  summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(answers, 2);
  // d.jpg is traced to a.jpg and not to b.jpg, although all three have the same bytes, so copies
  // do not form chains.
  EXPECT_EQ(base::json_io::write(summary.at("copies")),
            R"([{"file":"d.jpg","original":"a.jpg"},{"file":"e.jpg","original":"c.jpg"}])");
  EXPECT_EQ(base::json_io::parse_object(read_text(folder / "d.jpg.zentadok.json"))
                .at("data")
                .at("vendor"),
            "Albert Hypermarket");

  // An original that has gone, or was changed since it was read, is no original: the document
  // goes to the model and becomes the original of later copies.
  fs::remove(folder / "a.jpg");
  write_text(folder / "c.jpg", other + "more");
  write_text(folder / "f.jpg", photo);
  write_text(folder / "g.jpg", other);
  summary = run_folder(receipt_agent("x"));
  // Both f.jpg and g.jpg were sent, which takes the count from two to four.
  EXPECT_EQ(answers, 4);
  EXPECT_FALSE(summary.contains("copies"));
  EXPECT_FALSE(base::json_io::parse_object(read_text(folder / "f.jpg.zentadok.json"))
                   .contains("duplicate_of"));
  // f.jpg was read by the model in the pass before, so it now serves as the original for the same
  // photo.
  write_text(folder / "h.jpg", photo);
  summary = run_folder(receipt_agent("x"));
  EXPECT_EQ(answers, 4);
  EXPECT_EQ(base::json_io::write(summary.at("copies")), R"([{"file":"h.jpg","original":"f.jpg"}])");

  // Another agent's folder reads its documents with its own fields: a copy there is read.
  const fs::path elsewhere = home.root() / "elsewhere";
  write_text(elsewhere / "a.jpg", photo);
  OllamaClient client(cfg());
  auto invoice = receipt_agent("x");
  // The folder, the agent's id and the document differ, while the index is the same one that
  // already knows this photo from f.jpg.
  invoice.id = "faktura";
  summary = net::run_blocking(process_folder(invoice, elsewhere, client, "qwen2.5vl:7b", context));
  EXPECT_EQ(answers, 5);
  EXPECT_FALSE(summary.contains("copies"));
}
