/*
 * Checks how conversations are kept as one JSON file each: id validation, file layout, titles,
 * trimming, listing, pruning and removal. The fixture gives the store a folder that does not exist
 * yet and a clock that moves only when a test steps it, so timestamps and the order by "updated"
 * are predictable. Tests go through create, get, save, list and remove, then read the files
 * directly, or write files themselves to see how the store treats content it did not produce.
 */
#include "desktop_agent/chat/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent::chat;
namespace json = boost::json;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

namespace {

// A clock that starts at 2025-03-15T08:00:05Z and moves on by a second whenever asked to.
struct SteppingClock {
  // Shared rather than held by value: clock() copies the pointer into its lambda, so a later
  // step() also moves the time seen by a store that already has the clock.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(
          std::chrono::sys_days(std::chrono::year(2025) / 3 / 15) + std::chrono::hours(8) +
          std::chrono::seconds(5));
  void step() { *now += std::chrono::seconds(1); }
  ChatStore::Clock clock() const {
    return [now = now] { return *now; };
  }
};

struct StoreTest : ::testing::Test {
  test_support::TempDir dir;
  // Two levels below the temporary folder, so the first create has to make the parent as well.
  fs::path folder = dir.path() / "home" / "chat";
  SteppingClock time;
  // Built from folder and time, so it must be declared after both.
  ChatStore store{folder, time.clock()};
};

// Repeats a whole UTF-8 sequence, which std::string(n, c) cannot do for a letter of more than one
// byte such as "ž".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Returns an empty string when nothing is thrown. Exceptions other than ChatError pass through and
// fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ChatError& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "";
}

TEST_F(StoreTest, MalformedIdsFailBeforeTheDiskIsTouched) {
  // The ids miss the form of 32 lowercase hex digits by length, case or character. "../" with 29
  // letters has the right length, so a length check alone would let it through as a path; the last
  // one has just a trailing newline too many.
  for (std::string id : std::vector<std::string>{
           "ABC", "", std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
           std::string(31, 'a') + "g", std::string("../") + std::string(29, 'a'),
           std::string(32, 'a') + "\n"}) {
    EXPECT_EQ(error_of([&] { store.get(id); }), "ChatNotFound: Konverzace neexistuje.") << id;
    EXPECT_EQ(error_of([&] { store.remove(id); }), "ChatNotFound: Konverzace neexistuje.") << id;
    json::object c{{"id", id}, {"messages", json::array()}};
    EXPECT_EQ(error_of([&] { store.save(c); }), "ChatNotFound: Konverzace neexistuje.") << id;
  }
  EXPECT_FALSE(fs::exists(folder));
  // A well-formed id gives the same error when the folder itself is missing.
  EXPECT_EQ(error_of([&] { store.get(std::string(32, 'a')); }),
            "ChatNotFound: Konverzace neexistuje.");
}

TEST_F(StoreTest, CreateWritesTheFileInItsLayout) {
  json::object c = store.create("  Kolik jsem utratil?  ");
  std::string id(c.at("id").as_string());
  ASSERT_TRUE(is_valid_id(id)) << id;
  // In a random (version 4) UUID written without dashes, digit 12 is the version and digit 16 the
  // variant, one of 8, 9, a or b.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos);
  EXPECT_EQ(read_text(folder / (id + ".json")),
            "{\n"
            " \"id\": \"" +
                id +
                "\",\n"
                " \"title\": \"Kolik jsem utratil?\",\n"
                " \"created\": \"2025-03-15T08:00:05+00:00\",\n"
                " \"updated\": \"2025-03-15T08:00:05+00:00\",\n"
                " \"messages\": []\n"
                "}");
  EXPECT_EQ(store.get(id), c);
  // No temporary file may stay behind beside the finished one.
  EXPECT_FALSE(fs::exists(folder / (id + ".tmp")));
  // The clock has not moved, so the ids must differ by more than the time.
  EXPECT_NE(store.create("x").at("id"), c.at("id"));
}

// The file name is a conversation's identity; the id inside a file is only a copy of it.
TEST_F(StoreTest, StoredIdThatNamesAnotherFileChangesOnlyItsOwnFile) {
  const std::string a(32, 'a'), b(32, 'b');
  fs::create_directories(folder);
  // The year 2099 keeps this file the newest throughout, so pruning has no reason to pick it
  // unless it follows the id stored in the other file.
  const std::string other =
      R"({"id": ")" + b + R"(", "title": "B", "updated": "2099-01-01", "messages": []})";
  write_text(folder / (b + ".json"), other);
  write_text(folder / (a + ".json"),
             R"({"id": ")" + b + R"(", "title": "A", "updated": "2025-01-01", "messages": []})");
  // get puts the requested id in place of the stored one; without that, the save below would
  // overwrite the other conversation.
  auto conversation = store.get(a);
  EXPECT_EQ(conversation.at("id"), json::value(a));
  store.save(conversation);
  EXPECT_EQ(read_text(folder / (b + ".json")), other);
  EXPECT_EQ(base::json_io::parse_object(read_text(folder / (a + ".json"))).at("id"),
            json::value(a));
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), json::value(b));
  EXPECT_EQ(listed[1].at("id"), json::value(a));

  // Pruning names files by their own names too.
  write_text(folder / (a + ".json"),
             R"({"id": ")" + b + R"(", "title": "A", "updated": "2000-01-01", "messages": []})");
  // Two files plus 99 new ones make 101, one over the limit, so the last create removes the file
  // dated 2000.
  for (int i = 0; i < 99; ++i) {
    time.step();
    store.create("x");
  }
  EXPECT_FALSE(fs::exists(folder / (a + ".json")));
  EXPECT_EQ(read_text(folder / (b + ".json")), other);
}

TEST_F(StoreTest, Titles) {
  struct Case {
    std::string given, title;
  };
  // Titles are trimmed first and then cut to 60 characters. The third case therefore keeps the
  // space at position 60, and the last keeps 8 characters of "Účtenky " plus 52 of "ž", counted as
  // characters and not bytes.
  for (const auto& [given, title] : std::vector<Case>{
           {"   ", "Nová konverzace"},
           {"", "Nová konverzace"},
           {std::string(" ") + std::string(59, 'x') + " yz", std::string(59, 'x') + " "},
           {std::string(70, 'x'), std::string(60, 'x')},
           {std::string("Účtenky ") + repeat("ž", 60), std::string("Účtenky ") + repeat("ž", 52)},
       })
    EXPECT_EQ(store.create(given).at("title"), json::value(title)) << given;
}

TEST_F(StoreTest, SaveKeepsOtherMembersAndTheLastMessages) {
  std::string id(store.create("q").at("id").as_string());
  // A file as another version of the program may have written it.
  json::array messages;
  for (int i = 0; i < 202; ++i) messages.emplace_back(json::object{{"role", "user"}, {"n", i}});
  // Has no title or created, though the file on disk does. The key list below shows that save
  // replaces the file instead of merging into it, and keeps unknown members in their order.
  json::object c{{"pinned", true},
                 {"id", id},
                 {"updated", "old"},
                 {"messages", std::move(messages)},
                 {"tags", json::array{"a"}}};
  time.step();
  store.save(c);
  json::object stored = store.get(id);
  std::vector<std::string> keys;
  for (const auto& m : stored) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pinned", "id", "updated", "messages", "tags"}));
  EXPECT_EQ(stored.at("updated"), "2025-03-15T08:00:06+00:00");
  const auto& kept = stored.at("messages").as_array();
  // Of the messages numbered 0 to 201 the first two go, leaving 2 to 201.
  ASSERT_EQ(kept.size(), MAX_MESSAGES);
  EXPECT_EQ(kept.front().at("n"), 2);
  EXPECT_EQ(kept.back().at("n"), 201);
  // save also changes its argument: c started with "old" and 202 messages, and now equals what was
  // written.
  EXPECT_EQ(stored, c);
}

TEST_F(StoreTest, ListNewestFirstAndOnlyReadableConversations) {
  std::string first(store.create("první").at("id").as_string());
  time.step();
  std::string second(store.create("druhá").at("id").as_string());
  time.step();
  // Saving at 08:00:07 moves the older conversation ahead of the one created at 08:00:06.
  json::object c = store.get(first);
  c["messages"].as_array().push_back(json::object{{"role", "user"}});
  store.save(c);
  // Two of these files carry "9999", which would put them at the top if their names were accepted.
  // Of the well-named ones, broken JSON and an array are skipped, while an object without
  // "updated" is listed last with null and takes its id from the file name.
  write_text(folder / "notes.json", R"({"id": "notes", "updated": "9999"})");
  write_text(folder / (std::string(32, 'b') + ".json"), "{broken");
  write_text(folder / (std::string(32, 'c') + ".json"), R"({"title": "bez data"})");
  write_text(folder / (std::string(32, 'd') + ".json"), R"([1, 2])");
  write_text(folder / (std::string(32, 'E') + ".json"), R"({"updated": "9999"})");

  std::string listed;
  for (const auto& s : store.list()) listed += base::json_io::write(s) + "\n";
  EXPECT_EQ(listed, R"({"id":")" + first +
                        R"(","title":"první","updated":"2025-03-15T08:00:07+00:00","messages":1})"
                        "\n"
                        R"({"id":")" +
                        second +
                        R"(","title":"druhá","updated":"2025-03-15T08:00:06+00:00","messages":0})"
                        "\n"
                        R"({"id":")" +
                        std::string(32, 'c') +
                        R"(","title":"bez data","updated":null,"messages":0})"
                        "\n");
  // A file that exists but cannot be parsed is reported differently from a missing one.
  EXPECT_EQ(error_of([&] { store.get(std::string(32, 'b')); }),
            "ChatError: Konverzaci nelze přečíst.");
}

// Listings remember what they read; a file changed, broken or removed behind the store's back
// shows as it is now at the next listing.
TEST_F(StoreTest, ListingSeesFilesChangedOutsideTheStore) {
  std::string a(store.create("a").at("id").as_string());
  std::string b(store.create("b").at("id").as_string());
  ASSERT_EQ(store.list().size(), 2u);
  // The new content has no id and three messages, so the listing must take the id from the file
  // name and count afresh.
  write_text(folder / (a + ".json"),
             R"({"title": "jinak", "updated": "2030", "messages": [{}, {}, {}]})");
  write_text(folder / (b + ".json"), "{broken");
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(base::json_io::write(listed[0]),
            R"({"id":")" + a + R"(","title":"jinak","updated":"2030","messages":3})");
  fs::remove(folder / (a + ".json"));
  EXPECT_TRUE(store.list().empty());
  // A file once skipped as broken must come back after it is repaired.
  write_text(folder / (b + ".json"), R"({"title": "zpět"})");
  ASSERT_EQ(store.list().size(), 1u);
}

TEST_F(StoreTest, RemoveReportsWhetherAFileWent) {
  std::string id(store.create("q").at("id").as_string());
  EXPECT_TRUE(store.remove(id));
  // A well-formed id without a file yields false, not an exception, unlike get below.
  EXPECT_FALSE(store.remove(id));
  EXPECT_EQ(error_of([&] { store.get(id); }), "ChatNotFound: Konverzace neexistuje.");
}

TEST_F(StoreTest, CreatingThe101stConversationDeletesTheOldest) {
  // A conversation whose stored id is malformed is still named by its file, and goes first.
  const fs::path malformed = folder / (std::string(32, 'f') + ".json");
  write_text(malformed, R"({"id": "ABC", "updated": "2000"})");
  std::vector<std::string> ids;
  // With the malformed file already there, the hundredth create makes 101 files and prunes the one
  // dated 2000. Stepping after each create gives every conversation its own "updated".
  for (int i = 0; i < 100; ++i) {
    ids.emplace_back(store.create(fmt::format("q{}", i)).at("id").as_string());
    time.step();
  }
  EXPECT_FALSE(fs::exists(malformed));
  EXPECT_EQ(store.list().size(), 100u);
  // The oldest by "updated" goes, whatever the order of creation.
  json::object c = store.get(ids[0]);
  // Saving without edits is enough to make ids[0] the newest, which leaves ids[1] as the oldest
  // when the next create goes over the limit.
  store.save(c);
  time.step();
  store.create("q100");
  ASSERT_EQ(store.list().size(), 100u);
  EXPECT_FALSE(fs::exists(folder / (ids[1] + ".json")));
  EXPECT_TRUE(fs::exists(folder / (ids[0] + ".json")));
}

TEST(ChatStoreDefault, FolderIsInTheAgentHome) {
  // Must exist before the default constructor runs, since that is where the store picks up its
  // folder.
  test_support::TempAgentHome home;
  EXPECT_EQ(ChatStore().folder(), home.home() / "chat");
}

}  // namespace
