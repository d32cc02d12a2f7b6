#include "desktop_agent/documents.hpp"

#include <gtest/gtest.h>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;

namespace {

// The kept sidecars must give what a fresh read gives, whatever happened to the folder.
TEST(Documents, KeptSidecarsFollowEveryChangeOfTheFolder) {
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
  auto make = [&] {
    Documents::Collaborators c;
    c.load_agents = [agent] { return std::vector{agent}; };
    c.failures = FailureLog(dir.path() / "failures.json");
    return std::make_unique<Documents>(std::move(c));
  };
  auto sidecar = [&](const std::string& file, const std::string& vendor) {
    test_support::write_text(folder / file, "x");
    platform::replace_file(folder / (file + ".zentadok.json"),
                           R"({"agent": "paragon", "data": {"vendor": ")" + vendor + R"("}})");
  };
  auto settle = [&] {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto vendors = [&](const Documents& docs) {
    std::string out;
    for (const auto& item : docs.list(cfg, {}).items)
      out += item.file + "=" + base::json_io::write(item.data) + " ";
    return out;
  };
  const auto kept = make();
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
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
              fs::remove(folder / "a.jpg.zentadok.json");
            },
            R"(a.jpg={} b.jpg={"vendor":"Billa"} )"},
       }) {
    step.change();
    EXPECT_EQ(vendors(*kept), step.expected) << step.name;
    EXPECT_EQ(vendors(*make()), step.expected) << step.name;
  }
}

}  // namespace
