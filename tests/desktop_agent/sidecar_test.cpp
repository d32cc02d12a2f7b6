/*
 * Checks the analysis results kept beside a document as JSON: how they are named, written, read
 * back and listed. The tests turn a SidecarContent into text with sidecar_text, store it in a
 * temporary folder and give the path to read_sidecar, or feed the reader text made by hand to see
 * what it keeps and what it refuses. The listing test goes by directory entries alone. No state
 * passes from one test to another, so their order is free.
 */
#include "desktop_agent/sidecar.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::write_text;

namespace {

// The suffix has to end the name and match in exact case. A bare suffix yields an empty document
// name, which is a result of its own and differs from nullopt.
TEST(Sidecar, NamesOfDocumentsAndTheirSidecars) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> document;
  };
  for (auto [name, document] : std::initializer_list<Case>{
           {"a.jpg.zentadok.json", "a.jpg"},
           {".zentadok.json", ""},
           {"a.jpg.zentadok.json.tmp", std::nullopt},
           {"a.jpg.ZENTADOK.JSON", std::nullopt},
           {"zentadok.json", std::nullopt},
           {"a.jpg", std::nullopt},
       })
    EXPECT_EQ(sidecar_document(name), document) << name;
}

// What the pass writes reads back as it was meant, the PDF members included.
TEST(Sidecar, WrittenTextReadsBack) {
  test_support::TempDir dir;
  struct Case {
    json::object data;
    std::optional<int> pages;
    bool needs_review;
    bool first_page_only;
  };
  // The content built below carries neither flag, so both are worked out on writing: 3 pages must
  // give first_page_only, 1 page or no page count must not. The same warning alert goes into each
  // case and two of them expect no review, so a warning alone does not ask for one.
  for (const auto& c : std::initializer_list<Case>{
           {{{"vendor", "Albert"}, {"amount", 1250.0}}, std::nullopt, false, false},
           {{{"vendor", nullptr}}, 3, true, true},
           {{}, 1, false, false},
       }) {
    SidecarContent content{"paragon",
                           "qwen2.5vl:7b",
                           "2025-01-31T08:15:00+00:00",
                           c.data,
                           {Alert{"warning", "amount", "Velký nákup"}},
                           c.pages};
    const fs::path file = dir.path() / "a.jpg.zentadok.json";
    write_text(file, sidecar_text(content));
    auto stored = read_sidecar(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->agent, "paragon");
    EXPECT_EQ(stored->model, "qwen2.5vl:7b");
    EXPECT_EQ(stored->processed_at, "2025-01-31T08:15:00+00:00");
    ASSERT_TRUE(stored->data_object());
    // Boost.JSON holds a double and an integer unequal, so 1250.0 must be written in a form that
    // parses as a double again.
    EXPECT_EQ(*stored->data_object(), c.data);
    EXPECT_EQ(base::json_io::write(stored->alerts),
              R"([{"level":"warning","field":"amount","message":"Velký nákup"}])");
    EXPECT_EQ(stored->needs_review, c.needs_review);
    EXPECT_EQ(stored->first_page_only, c.first_page_only);
  }
}

// The content hash and the original of a copy go after every other member, and only when set.
TEST(Sidecar, HashAndOriginalFollowTheOtherMembers) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "a.pdf.zentadok.json";
  struct Case {
    std::string sha256, duplicate_of;
    std::vector<std::string_view> keys;
  };
  // The content below has 2 pages, so both PDF members belong to the expected order.
  const std::vector<std::string_view> before{"agent", "model",          "processed_at",
                                             "data",  "alerts",         "needs_review",
                                             "pages", "first_page_only"};
  auto with = [&before](std::initializer_list<std::string_view> more) {
    auto keys = before;
    keys.insert(keys.end(), more);
    return keys;
  };
  // As long as a SHA-256 in hex; only the text is compared, so it need not be the digest of
  // anything.
  const std::string hash(64, 'e');
  for (const auto& c : std::initializer_list<Case>{
           {"", "", before},
           {hash, "", with({"sha256"})},
           {hash, "0123456789abcdefghij", with({"sha256", "duplicate_of"})},
       }) {
    SidecarContent content{"paragon", "m", "2025-01-31T08:15:00+00:00", {}, {}, 2};
    content.sha256 = c.sha256;
    content.duplicate_of = c.duplicate_of;
    write_text(file, sidecar_text(content));
    const auto parsed = base::json_io::parse(test_support::read_text(file)).as_object();
    // The views point into `parsed`, which must outlive the comparison. Its members keep the order
    // of the text, so this compares the order in the file.
    std::vector<std::string_view> keys;
    for (const auto& member : parsed) keys.push_back(member.key());
    EXPECT_EQ(keys, c.keys) << c.duplicate_of;
    auto stored = read_sidecar(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sha256, c.sha256);
    EXPECT_EQ(stored->duplicate_of, c.duplicate_of);
  }
  // A number or null under these two names reads as an empty string, while needs_review below
  // keeps the value it finds.
  write_text(file, R"({"sha256": 5, "duplicate_of": null})");
  auto stored = read_sidecar(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sha256, "");
  EXPECT_EQ(stored->duplicate_of, "");
}

// Files made by hand or damaged: what cannot be parsed is no sidecar, missing members are
// absent, other types are kept as they stand.
TEST(Sidecar, ReaderKeepsWhatIsStoredAndRefusesWhatIsNoObject) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "a.jpg.zentadok.json";
  EXPECT_FALSE(read_sidecar(file)) << "missing";
  // The first two do not parse; the last two are valid JSON but no objects.
  for (std::string_view broken : {"", "{\"data\": {", "[1, 2]", "\"text\""}) {
    write_text(file, std::string(broken));
    EXPECT_FALSE(read_sidecar(file)) << broken;
  }
  write_text(file, R"({"needs_review": 1, "data": 5, "first_page_only": "ano"})");
  auto stored = read_sidecar(file);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->agent.is_null());
  EXPECT_TRUE(stored->processed_at.is_null());
  EXPECT_EQ(stored->needs_review, 1);
  ASSERT_TRUE(stored->data);
  EXPECT_EQ(*stored->data, 5);
  EXPECT_FALSE(stored->data_object());
  EXPECT_EQ(stored->alerts, json::array());
  // Any doubt about the type ends here: the string "ano" reads as true, an absent member as false.
  EXPECT_TRUE(stored->first_page_only);
  write_text(file, "{}");
  stored = read_sidecar(file);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->data);
  EXPECT_FALSE(stored->first_page_only);
}

TEST(Sidecar, ListingHoldsEveryDocumentFileWithItsSidecarState) {
  test_support::TempDir dir;
  const fs::path f = dir.path();
  for (const char* name : {"b.jpg", "C.jpg", "a.jpg.zentadok.json", "notes.txt", "c.pdf",
                           "c.pdf.zentadok.json", "gone.png.zentadok.json", ".hidden.jpg"})
    write_text(f / name, "x");
  // Neither a folder with a document's name nor a link to nothing is listed; a link to a file is,
  // under its own name.
  fs::create_directories(f / "sub.jpg");
  fs::create_symlink(f / "notes.txt", f / "link.jpg");
  fs::create_symlink(f / "nowhere", f / "dangling.jpg");
  fs::create_symlink(f / "b.jpg.zentadok.json.target", f / "b.jpg.zentadok.json");

  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& d : list_agent_documents(f)) seen.emplace_back(d.file, d.analysed);
  // The sidecar of b.jpg is a link to nothing: something is there under its name. Upper case
  // sorts first, as code points do.
  const std::vector<std::pair<std::string, bool>> expected{
      {".hidden.jpg", false}, {"C.jpg", false},    {"b.jpg", true},
      {"c.pdf", true},        {"link.jpg", false}, {"notes.txt", false}};
  EXPECT_EQ(seen, expected);
  // A missing folder and a path that is a file both give an empty list, not an exception.
  EXPECT_TRUE(list_agent_documents(f / "missing").empty());
  EXPECT_TRUE(list_agent_documents(f / "notes.txt").empty());
}

}  // namespace
