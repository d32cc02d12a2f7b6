// Chat record loading over many sidecars: what every question pays before the model is asked.
// 10 000 analysed receipts in ten agent folders, loaded and summed (warm file cache), with the
// reads spread over a thread pool and, for comparison, on one thread.
//
// With ZENTADOK_BENCH_FIXTURES set, the documents are kept in its "chat" folder, so that
// bench/chat_reference.py can read the same files.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "desktop_agent/chat/executor.hpp"
#include "desktop_agent/chat/planner.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/sidecar_cache.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace desktop_agent;
using namespace desktop_agent::chat;

constexpr int AGENTS = 10;
constexpr int DOCUMENTS_PER_AGENT = 1000;

const char* const VENDORS[] = {"Albert", "Lidl", "Tesco", "Billa", "Penny Market", "Kaufland"};

struct Corpus {
  std::optional<test_support::TempDir> temp;
  fs::path root;
  AppConfig cfg;
  std::vector<AgentDefinition> agents;
  FieldCatalog catalog;
  Plan sum;

  explicit Corpus(int per_agent = DOCUMENTS_PER_AGENT) {
    const std::string name = per_agent == DOCUMENTS_PER_AGENT
                                 ? std::string("chat")
                                 : fmt::format("chat-{}", AGENTS * per_agent);
    if (const char* keep = std::getenv("ZENTADOK_BENCH_FIXTURES"); keep && *keep) {
      root = fs::path(keep) / name;
    } else {
      temp.emplace();
      root = temp->path() / name;
    }
    for (int a = 0; a < AGENTS; ++a) {
      fs::path folder = root / (std::string("agent-") + std::to_string(a));
      agents.push_back(test_support::agent_from(fmt::format(
          R"({{"id": "agent-{}", "name": "Účtenky", "system_prompt": "x",
              "target_local_folder": "{}", "extraction_schema": [
                {{"name": "vendor", "required": true}}, {{"name": "date", "type": "date"}},
                {{"name": "amount", "type": "number"}}, {{"name": "vat_amount", "type": "number"}},
                {{"name": "vat_rate", "type": "number"}}, {{"name": "ico"}},
                {{"name": "payment_method"}}]}})",
          a, folder.string())));
      if (fs::exists(folder)) continue;
      for (int d = 0; d < per_agent; ++d) {
        int n = a * per_agent + d;
        json::object data{{"vendor", VENDORS[n % 6]},
                          {"date", fmt_iso(n)},
                          {"amount", 50.0 + (n % 997) * 1.25},
                          {"vat_amount", (n % 5) ? json::value(8.5 + n % 13) : json::value()},
                          {"vat_rate", 21.0},
                          {"ico", std::string("2573") + std::to_string(1000 + n % 9000)},
                          {"payment_method", n % 2 ? "kartou" : "hotově"}};
        test_support::write_analysed(folder,
                                     std::string("2025-01-") + std::to_string(n) + "_uctenka.jpg",
                                     agents.back().id, data);
      }
    }
    catalog = build_catalog(agents);
    sum.operation = "sum";
    sum.field = "amount";
  }

  static std::string fmt_iso(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2025-%02d-%02d", 1 + n % 12, 1 + n % 28);
    return buf;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// 10 000 or 100 000 receipts, in ten folders.
Corpus& corpus_of(int documents) {
  static std::map<int, std::unique_ptr<Corpus>> corpora;
  auto& c = corpora[documents];
  if (!c) c = std::make_unique<Corpus>(documents / AGENTS);
  return *c;
}

void check(benchmark::State& state, const json::object& result) {
  if (result.at("count").as_int64() != AGENTS * DOCUMENTS_PER_AGENT)
    state.SkipWithError("not every record was loaded");
}

void BM_LoadAndSumOnThePool(benchmark::State& state) {
  auto& c = corpus();
  boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto records = net::run_blocking(load_records(c.cfg, c.agents, pool.get_executor()));
    auto result = execute(c.sum, records, c.catalog, c.agents);
    benchmark::DoNotOptimize(result);
    check(state, result);
  }
  state.SetItemsProcessed(state.iterations() * AGENTS * DOCUMENTS_PER_AGENT);
}
// Pool sizes: a small machine, and every hardware thread of this one.
BENCHMARK(BM_LoadAndSumOnThePool)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoadAndSumOnOneThread(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    auto records = load_records(c.cfg, c.agents);
    auto result = execute(c.sum, records, c.catalog, c.agents);
    benchmark::DoNotOptimize(result);
    check(state, result);
  }
  state.SetItemsProcessed(state.iterations() * AGENTS * DOCUMENTS_PER_AGENT);
}
BENCHMARK(BM_LoadAndSumOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SumOnly(benchmark::State& state) {
  auto& c = corpus();
  auto records = load_records(c.cfg, c.agents);
  for (auto _ : state) {
    auto result = execute(c.sum, records, c.catalog, c.agents);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SumOnly)->Unit(benchmark::kMillisecond);

// What a question pays for its records as the program answers it: from the one sidecar cache on
// the pool (half of it reading), the first time after a start (every sidecar read) and later (the
// folders listed, every sidecar looked at, none read). Argument: the documents.
void BM_RecordsFirstTime(benchmark::State& state) {
  auto& c = corpus_of(static_cast<int>(state.range(0)));
  boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    auto cache = std::make_shared<SidecarCache>();
    auto records = net::run_blocking(load_records(c.cfg, c.agents, pool.get_executor(), cache));
    if (records.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("not every record was loaded");
    state.PauseTiming();
    records = {};
    cache.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordsFirstTime)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Heap bytes in use by this process, in MB (glibc): what a cache holds, without the pages the
// allocator keeps for later.
double heap_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024 * 1024);
}

// Later questions: the sidecar cache and each folder's records kept as the chat keeps them
// between questions. Reported: what both hold in memory once the records of a question are
// freed.
void BM_RecordsLater(benchmark::State& state) {
  auto& c = corpus_of(static_cast<int>(state.range(0)));
  boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  auto cache = std::make_shared<SidecarCache>();
  auto memory = std::make_shared<RecordMemory>();
  const double before = heap_mb();
  // The sidecars as read first, without records kept: what every reader of the archive shares.
  net::run_blocking(load_records(c.cfg, c.agents, pool.get_executor(), cache));
  const double cached = heap_mb();
  {
    auto first =
        net::run_blocking(load_record_set(c.cfg, c.agents, pool.get_executor(), cache, memory));
    if (first.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("not every record was loaded");
  }
  state.counters["cache_mb"] = cached - before;
  state.counters["records_mb"] = heap_mb() - cached;
  for (auto _ : state) {
    auto records =
        net::run_blocking(load_record_set(c.cfg, c.agents, pool.get_executor(), cache, memory));
    if (records.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("not every record was loaded");
  }
}
BENCHMARK(BM_RecordsLater)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
