#include "desktop_agent/sidecar_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/documents.hpp"
#include "net/run_blocking.hpp"
#include "platform/files.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;
using test_support::write_text;

namespace {

// Two agent folders, the documents and sidecars written as each test step says.
struct Archive {
  test_support::TempDir dir;
  AppConfig cfg;
  std::vector<AgentDefinition> agents;
  fs::path receipts = dir.path() / "docs" / "P";
  fs::path contracts = dir.path() / "docs" / "S";

  Archive() {
    cfg.base_folder = base::to_utf8(dir.path() / "docs");
    agents = {test_support::agent_from(R"({"id": "paragon", "name": "Účtenky",
        "target_local_folder": "P", "system_prompt": "Čti.", "extraction_schema": [
          {"name": "vendor", "required": true}, {"name": "amount", "type": "number"}]})"),
              test_support::agent_from(R"({"id": "smlouva", "name": "Smlouvy",
        "target_local_folder": "S", "system_prompt": "Čti.", "extraction_schema": [
          {"name": "insurer"}]})")};
    fs::create_directories(receipts);
    fs::create_directories(contracts);
  }

  static std::string sidecar_text(const std::string& vendor, double amount) {
    return R"({"agent": "paragon", "processed_at": "2025-01-01T00:00:00+00:00", "data": {"vendor": ")" +
           vendor + R"(", "amount": )" + base::json_io::write(json::value(amount)) +
           R"(}, "alerts": [], "needs_review": false})";
  }
  // As the folder pass writes: the sidecar renamed into place.
  void analysed(const std::string& file, const std::string& vendor, double amount = 1.5) {
    write_text(receipts / file, "x");
    platform::replace_file(receipts / (file + ".zentadok.json"), sidecar_text(vendor, amount));
  }
  // As an editor may write: the sidecar's own bytes replaced, the file kept.
  void in_place(const std::string& file, const std::string& text) {
    std::ofstream out(receipts / (file + ".zentadok.json"), std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::path sidecar(const std::string& file) const { return receipts / (file + ".zentadok.json"); }

  // Until the file system's clock has moved on from the last change: two writes within one of
  // its ticks carry the same times.
  void next_tick() {
    const fs::path probe = dir.path() / "probe";
    write_text(probe, "x");
    const auto before = platform::look_at_file(probe)->changed_ns;
    ASSERT_TRUE(test_support::eventually([&] {
      write_text(probe, "x");
      return platform::look_at_file(probe)->changed_ns != before;
    }));
  }
};

// Everything the chat and the document view answer from the sidecars, as bytes; with a cache,
// the chat's records come through `memory` as between questions.
std::string answers(const Archive& a, std::shared_ptr<SidecarCache> cache,
                    boost::asio::thread_pool& pool,
                    std::shared_ptr<chat::RecordMemory> memory = nullptr) {
  const std::vector<chat::DocRecord> fresh =
      cache ? std::vector<chat::DocRecord>() : chat::load_records(a.cfg, a.agents);
  const chat::Records records = cache ? net::run_blocking(chat::load_record_set(
                                            a.cfg, a.agents, pool.get_executor(), cache, memory))
                                      : chat::Records(fresh);
  std::string out;
  for (const auto& part : records.parts())
    for (const auto& r : *part)
      out += base::json_io::write(r.source()) + base::json_io::write(*r.data) +
             (r.first_page_only ? " first\n" : "\n");
  Documents::Collaborators c;
  c.load_agents = [agents = a.agents] { return agents; };
  c.failures = FailureLog(a.dir.path() / "failures.json");
  c.sidecars = cache;
  const Documents docs(std::move(c));
  DocumentQuery searching;
  searching.q = "lidl";
  searching.sort = "file";
  for (const auto& query : {DocumentQuery{}, searching}) {
    const auto page = cache ? net::run_blocking(docs.list(a.cfg, query, pool.get_executor()))
                            : docs.list(a.cfg, query);
    out += base::json_io::write(json::value(page.to_json())) + "\n";
  }
  return out;
}

// Whatever happens to the folders, the kept sidecars answer byte for byte what a fresh read
// does: with the real clock (the files just written, so read again until they are older than
// the clock's steps) and with a clock an hour on, when every file looks old and only its size
// and times tell that it changed.
TEST(SidecarCache, AnswersAsAFreshReadAfterEveryChange) {
  struct Clock {
    std::string_view name;
    std::chrono::hours ahead;
  };
  for (const auto [clock, ahead] : {Clock{"real clock", std::chrono::hours(0)},
                                    Clock{"every file old", std::chrono::hours(1)}}) {
    Archive a;
    boost::asio::thread_pool pool(4);
    auto kept = std::make_shared<SidecarCache>(
        [ahead] { return std::chrono::system_clock::now() + ahead; });
    auto memory = std::make_shared<chat::RecordMemory>();
    struct Step {
      std::string name;
      std::function<void()> change;
    };
    fs::file_time_type old_time;
    const std::vector<Step> steps{
        {"first documents",
         [&] {
           a.analysed("b.jpg", "Billa");
           a.analysed("A.jpg", "Albert");
           a.analysed("a.jpg", "Lidl Praha");
           test_support::write_analysed(a.contracts, "pojistka.pdf", "smlouva",
                                        {{"insurer", "Kooperativa"}}, {{"first_page_only", true}});
           write_text(a.receipts / "notes.txt", "x");
         }},
        {"unchanged", [] {}},
        {"added", [&] { a.analysed("c.jpg", "Coop"); }},
        {"rewritten larger", [&] { a.analysed("b.jpg", "Billa Brno", 2.5); }},
        {"rewritten in place, same size, at once",
         [&] { a.in_place("b.jpg", Archive::sidecar_text("Lidl Jihla", 2.5)); }},
        {"same size, the old modification time put back",
         [&] {
           old_time = fs::last_write_time(a.sidecar("b.jpg"));
           a.next_tick();
           a.in_place("b.jpg", Archive::sidecar_text("Lidl Plzen", 2.5));
           fs::last_write_time(a.sidecar("b.jpg"), old_time);
         }},
        {"damaged", [&] { a.in_place("c.jpg", R"({"data": {"vendor": )"); }},
        {"mended", [&] { a.in_place("c.jpg", Archive::sidecar_text("Coop Lidl", 3)); }},
        {"sidecar removed", [&] { fs::remove(a.sidecar("A.jpg")); }},
        {"document removed, its sidecar left", [&] { fs::remove(a.receipts / "c.jpg"); }},
        {"renamed with its sidecar",
         [&] {
           fs::rename(a.receipts / "b.jpg", a.receipts / "Z.jpg");
           fs::rename(a.sidecar("b.jpg"), a.sidecar("Z.jpg"));
         }},
        {"a document's name taken by another",
         [&] {
           fs::rename(a.sidecar("a.jpg"), a.sidecar("A.jpg"));
           fs::remove(a.receipts / "a.jpg");
         }},
        {"a link to a document elsewhere",
         [&] {
           write_text(a.dir.path() / "elsewhere.jpg", "x");
           fs::create_symlink(a.dir.path() / "elsewhere.jpg", a.receipts / "l.jpg");
           platform::replace_file(a.sidecar("l.jpg"), Archive::sidecar_text("Lidl Linka", 4));
         }},
        {"the link's target gone", [&] { fs::remove(a.dir.path() / "elsewhere.jpg"); }},
        {"folder gone", [&] { fs::remove_all(a.contracts); }},
    };
    for (const auto& step : steps) {
      // Every file looking old, only its times tell a change: one within the same tick of the
      // file system's clock and of the same size would pass unseen (the real clock's rule).
      if (ahead.count()) a.next_tick();
      step.change();
      const std::string fresh = answers(a, nullptr, pool);
      EXPECT_EQ(answers(a, kept, pool, memory), fresh) << clock << ": " << step.name;
      // And again, now that the cache holds what it just read.
      EXPECT_EQ(answers(a, kept, pool, memory), fresh) << clock << ": " << step.name << ", again";
    }
  }
}

// A sidecar is read again only when it changed, or while it is too new for its times to prove
// that; a folder that stayed as it was gives the same snapshot.
TEST(SidecarCache, ReadsOnlyWhatChanged) {
  Archive a;
  auto hour_on = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  for (std::string name : {"a.jpg", "b.jpg", "c.jpg"}) a.analysed(name, "Albert");
  SidecarCache old_files(hour_on);
  const auto first = old_files.snapshot(a.receipts);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ(old_files.snapshot(a.receipts), first);

  a.analysed("b.jpg", "Billa");
  const auto second = old_files.snapshot(a.receipts);
  EXPECT_EQ(second->find("a.jpg"), first->find("a.jpg"));
  EXPECT_EQ(second->find("c.jpg"), first->find("c.jpg"));
  EXPECT_NE(second->find("b.jpg"), first->find("b.jpg"));
  EXPECT_EQ(second->find("b.jpg")->stored.data_object()->at("vendor"), "Billa");

  // With the real clock the files were changed a moment ago: each look is read again.
  SidecarCache now;
  const auto fresh = now.snapshot(a.receipts);
  EXPECT_NE(now.snapshot(a.receipts)->find("a.jpg"), fresh->find("a.jpg"));
}

}  // namespace
