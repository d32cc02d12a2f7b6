/*
 * Changes a document folder step by step and lists it after each change in four ways: with an
 * instance that may remember sidecars and with a new one, each both directly and on a thread pool.
 * The four listings have to agree with the text written in the step. A difference in a remembered
 * listing alone points at stale memory, one in the pool listings alone at the parallel reading.
 */
#include "desktop_agent/documents.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "net/run_blocking.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;

namespace {

// The kept sidecars must give what a fresh read gives, whatever happened to the folder; the
// listing awaited on a pool, which reads them on several threads, the same as the direct one.
TEST(Documents, KeptSidecarsFollowEveryChangeOfTheFolder) {
  boost::asio::thread_pool pool(4);
  test_support::TempDir dir;
  AppConfig cfg;
  cfg.base_folder = base::to_utf8(dir.path());
  AgentDefinition agent;
  agent.id = "paragon";
  agent.name = "Účtenky";
  agent.target_local_folder = "P";
  agent.extraction_schema = {{"vendor", "string", "", false}};
  const fs::path folder = dir.path() / "P";
  fs::create_directories(folder);
  // Gives an instance with nothing remembered. The agent is copied into the loader, and the
  // failure log lies outside the listed folder.
  auto make = [&] {
    Documents::Collaborators c;
    c.load_agents = [agent] { return std::vector{agent}; };
    c.failures = FailureLog(dir.path() / "failures.json");
    return std::make_unique<Documents>(std::move(c));
  };
  // Writes the document first and then its sidecar, named after the full file name: a.jpg gets
  // a.jpg.zentadok.json.
  auto sidecar = [&](const std::string& file, const std::string& vendor) {
    test_support::write_text(folder / file, "x");
    platform::replace_file(folder / (file + ".zentadok.json"),
                           R"({"agent": "paragon", "data": {"vendor": ")" + vendor + R"("}})");
  };
  // Makes the last change of the folder look an hour old, so that the next change is clearly newer
  // than what was listed.
  auto settle = [&] {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // Joins the items in listed order as "file={data} " with a space after each, the last one too. A
  // document without a readable sidecar shows {}.
  auto vendors = [&](const Documents& docs, bool on_pool = false) {
    std::string out;
    const auto page =
        on_pool ? net::run_blocking(docs.list(cfg, {}, pool.get_executor())) : docs.list(cfg, {});
    for (const auto& item : page.items)
      out += item.file + "=" + base::json_io::write(item.data) + " ";
    return out;
  };
  const auto kept = make();
  // A separate instance, so that the pool listing cannot simply reuse what the direct one has just
  // read.
  const auto kept_on_pool = make();
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
  // The steps build on each other: each starts from the folder as the previous one left it, so
  // they cannot be reordered or run alone.
  for (const auto& step : std::vector<Step>{
           {"first", [&] { sidecar("a.jpg", "Albert"); }, R"(a.jpg={"vendor":"Albert"} )"},
           {"settled", settle, R"(a.jpg={"vendor":"Albert"} )"},
           {"rewritten", [&] { sidecar("a.jpg", "Lidl"); }, R"(a.jpg={"vendor":"Lidl"} )"},
           {"added after settling",
            [&] {
              settle();
              sidecar("b.jpg", "Billa");
            },
            R"(a.jpg={"vendor":"Lidl"} b.jpg={"vendor":"Billa"} )"},
           {"removed",
            [&] {
              settle();
              // Just the sidecar goes. The document is still listed, but its remembered data must
              // disappear with it.
              fs::remove(folder / "a.jpg.zentadok.json");
            },
            R"(a.jpg={} b.jpg={"vendor":"Billa"} )"},
           {"several, one damaged",
            [&] {
              // Several new sidecars at once give the pool something to share out, and names in
              // the values would reveal results assigned to the wrong document. The damaged one
              // yields {} without spoiling its neighbours.
              for (const char* name : {"c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg"})
                sidecar(name, std::string("Coop ") + name);
              platform::replace_file(folder / "e.jpg.zentadok.json", "{\"data\": ");
            },
            R"(a.jpg={} b.jpg={"vendor":"Billa"} c.jpg={"vendor":"Coop c.jpg"} )"
            R"(d.jpg={"vendor":"Coop d.jpg"} e.jpg={} f.jpg={"vendor":"Coop f.jpg"} )"
            R"(g.jpg={"vendor":"Coop g.jpg"} )"},
       }) {
    step.change();
    EXPECT_EQ(vendors(*kept), step.expected) << step.name;
    EXPECT_EQ(vendors(*make()), step.expected) << step.name;
    EXPECT_EQ(vendors(*kept_on_pool, true), step.expected) << step.name;
    EXPECT_EQ(vendors(*make(), true), step.expected) << step.name;
  }
  // Waits for the threads to end before the test returns.
  pool.join();
}

}  // namespace
