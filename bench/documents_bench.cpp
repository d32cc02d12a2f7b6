// The document view over a large archive: 100 000 documents with sidecars in two agent folders,
// listed with a search, a filter and a sort, the first time (every sidecar read) and again (the
// sidecars kept while they stay as they are); the first time also as the local API lists, its
// reads spread over a worker pool. The folder pass's index of originals, built once from the same
// sidecars.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "desktop_agent/copies.hpp"
#include "desktop_agent/documents.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;

namespace {

constexpr int DOCUMENTS = 100'000;

// With ZENTADOK_BENCH_FIXTURES set, the archive is kept in its "documents" folder for the next run.
struct Archive {
  std::optional<test_support::TempDir> temp;
  fs::path root;
  AppConfig cfg;
  std::vector<AgentDefinition> agents;

  Archive() {
    if (const char* keep = std::getenv("ZENTADOK_BENCH_FIXTURES"); keep && *keep) {
      root = fs::path(keep) / "documents";
    } else {
      temp.emplace();
      root = temp->path();
    }
    const bool written = fs::exists(root / "faktura");
    cfg.base_folder = base::to_utf8(root);
    for (std::string id : {"paragon", "faktura"}) {
      AgentDefinition agent;
      agent.id = id;
      agent.name = id;
      agent.target_local_folder = id;
      agent.system_prompt = "Čti.";
      agent.extraction_schema = {{"vendor", "string", "", false},
                                 {"amount", "number", "", false},
                                 {"date", "date", "", false}};
      agents.push_back(agent);
      fs::create_directories(root / id);
    }
    for (int i = 0; i < DOCUMENTS && !written; ++i) {
      const auto& agent = agents[i % 2];
      const fs::path doc = root / agent.id / fmt::format("{:06}_doklad.jpg", i);
      test_support::write_text(doc, "x");
      test_support::write_text(
          fs::path(doc) += ".zentadok.json",
          fmt::format(
              R"({{"agent": "{}", "model": "m", "processed_at": "2025-01-01T00:00:00+00:00",)"
              R"( "data": {{"vendor": "Obchod Šumava {}", "amount": {}.5, "date": )"
              R"("2025-{:02}-{:02}"}}, "alerts": [], "needs_review": false}})",
              agent.id, i % 500, i % 9000, 1 + i % 12, 1 + i % 28));
    }
  }
};

Archive& archive() {
  static Archive a;
  return a;
}

DocumentQuery searching() {
  DocumentQuery q;
  q.q = "sumava 42";
  q.sort = "amount";
  q.from =
      std::chrono::year_month_day{std::chrono::year(2025), std::chrono::March, std::chrono::day(1)};
  return q;
}

Documents service() {
  Documents::Collaborators c;
  c.load_agents = [] { return archive().agents; };
  c.failures = FailureLog(archive().root / "failures.json");
  return Documents(std::move(c));
}

void BM_ListFirstTime(benchmark::State& state) {
  for (auto _ : state) {
    auto docs = service();
    benchmark::DoNotOptimize(docs.list(archive().cfg, searching()));
  }
}
BENCHMARK(BM_ListFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ListFirstTimeOnPool(benchmark::State& state) {
  // As large as the process's own pool.
  boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    auto docs = service();
    benchmark::DoNotOptimize(
        net::run_blocking(docs.list(archive().cfg, searching(), pool.get_executor())));
  }
  pool.join();
}
BENCHMARK(BM_ListFirstTimeOnPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// As the local API lists after its first listing: the folders listed, every sidecar looked at on
// the pool, none read.
void BM_ListAgainOnPool(benchmark::State& state) {
  boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  auto docs = service();
  net::run_blocking(docs.list(archive().cfg, {}, pool.get_executor()));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        net::run_blocking(docs.list(archive().cfg, searching(), pool.get_executor())));
  pool.join();
}
BENCHMARK(BM_ListAgainOnPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ListAgain(benchmark::State& state) {
  auto docs = service();
  docs.list(archive().cfg, {});
  for (auto _ : state) benchmark::DoNotOptimize(docs.list(archive().cfg, searching()));
}
BENCHMARK(BM_ListAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListAgainSortedByDate(benchmark::State& state) {
  auto docs = service();
  docs.list(archive().cfg, {});
  DocumentQuery q;
  q.sort = "date";
  for (auto _ : state) benchmark::DoNotOptimize(docs.list(archive().cfg, q));
}
BENCHMARK(BM_ListAgainSortedByDate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What the first pass after a start reads before it looks for copies: every sidecar, once.
void BM_CopyIndexFirstLoad(benchmark::State& state) {
  for (auto _ : state) {
    CopyIndex copies;
    for (const auto& agent : archive().agents)
      copies.load(agent.id, agent_folder(archive().cfg, &agent));
    benchmark::DoNotOptimize(copies);
  }
}
BENCHMARK(BM_CopyIndexFirstLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
