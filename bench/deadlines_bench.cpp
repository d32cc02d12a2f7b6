// The deadlines over a large archive: 20 000 analysed documents in two agent folders, one in ten
// with a date alert, listed as GET /api/deadlines and each reminder check list them (every
// sidecar read, nothing kept between calls).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>

#include "base/paths.hpp"
#include "desktop_agent/deadlines.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;

namespace {

constexpr int DOCUMENTS = 20'000;

struct Archive {
  test_support::TempDir dir;
  AppConfig cfg;
  std::vector<AgentDefinition> agents;

  Archive() {
    cfg.base_folder = base::to_utf8(dir.path());
    for (std::string id : {"faktura", "smlouva"}) {
      AgentDefinition agent;
      agent.id = id;
      agent.name = id;
      agent.target_local_folder = id;
      agent.system_prompt = "Čti.";
      agent.extraction_schema = {{"vendor", "string", "", false},
                                 {"amount", "number", "", false},
                                 {"due_date", "date", "", false}};
      agents.push_back(agent);
      fs::create_directories(dir.path() / id);
    }
    for (int i = 0; i < DOCUMENTS; ++i) {
      const auto& agent = agents[i % 2];
      const fs::path doc = dir.path() / agent.id / fmt::format("{:06}_doklad.pdf", i);
      const std::string date = fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
      const std::string alerts = i % 10 == 0
                                     ? fmt::format(R"([{{"level": "warning", "field": "due_date", )"
                                                   R"("message": "Faktura je splatná {}."}}])",
                                                   date)
                                     : "[]";
      test_support::write_text(doc, "x");
      test_support::write_text(
          fs::path(doc) += ".zentadok.json",
          fmt::format(R"({{"agent": "{}", "model": "m", "processed_at": )"
                      R"("2025-01-01T00:00:00+00:00", "data": {{"vendor": "Obchod {}", )"
                      R"("amount": {}.5, "due_date": "{}"}}, "alerts": {}, )"
                      R"("needs_review": false}})",
                      agent.id, i % 500, i % 9000, date, alerts));
    }
  }
};

Archive& archive() {
  static Archive made;
  return made;
}

// Every sidecar read: the first listing of a run.
void BM_DeadlinesFirst(benchmark::State& state) {
  auto& a = archive();
  std::size_t listed = 0;
  for (auto _ : state) {
    const Deadlines deadlines({[&] { return a.agents; }});
    listed = deadlines.list(a.cfg).size();
  }
  state.counters["deadlines"] = static_cast<double>(listed);
  state.counters["documents"] = DOCUMENTS;
}
BENCHMARK(BM_DeadlinesFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sidecars kept: every later listing (the screen, each reminder check).
void BM_DeadlinesAgain(benchmark::State& state) {
  auto& a = archive();
  const Deadlines deadlines({[&] { return a.agents; }});
  deadlines.list(a.cfg);
  for (auto _ : state) benchmark::DoNotOptimize(deadlines.list(a.cfg).size());
}
BENCHMARK(BM_DeadlinesAgain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
