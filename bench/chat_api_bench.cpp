// Questions through the real local API as history grows: 10 000 analysed receipts, a loopback
// model server that plans a sum over all of them, and each question in a new conversation via
// POST /api/chat, timed one by one. Meanwhile another thread polls GET /api/events every
// ~20 ms, as the window does, and its p50/p99 are reported: an answer with 10 000 sources must
// not stall the event loop.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/chat_fixtures.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/local_api.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace desktop_agent;
using Clock = std::chrono::steady_clock;

constexpr int DOCUMENTS = 10'000;

const char* const VENDORS[] = {"Albert", "Lidl", "Tesco", "Billa", "Penny Market", "Kaufland"};

// The receipts, written once per run and size and shared by every benchmark of that size: the
// documents root of each started API.
fs::path write_receipts(const fs::path& root, int documents) {
  AppConfig cfg;
  cfg.base_folder = root.string();
  const auto agents = load_agents();
  const auto paragon =
      std::find_if(agents.begin(), agents.end(), [](const auto& a) { return a.id == "paragon"; });
  fs::path folder = agent_folder(cfg, &*paragon);
  for (int n = 0; n < documents; ++n) {
    char date[16];
    std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + n % 12, 1 + n % 28);
    json::object data{{"vendor", VENDORS[n % 6]},
                      {"date", date},
                      {"amount", 50.0 + (n % 997) * 1.25},
                      {"vat_amount", (n % 5) ? json::value(8.5 + n % 13) : json::value()},
                      {"vat_rate", 21.0},
                      {"ico", std::string("2573") + std::to_string(1000 + n % 9000)},
                      {"payment_method", n % 2 ? "kartou" : "hotově"}};
    test_support::write_analysed(folder, fmt::format("{}_{:05}_uctenka.jpg", date, n), "paragon",
                                 data);
  }
  return root;
}

const fs::path& documents_root(int documents = DOCUMENTS) {
  static test_support::TempDir dir;
  static std::map<int, fs::path> roots;
  auto [at, fresh] = roots.try_emplace(documents);
  if (fresh) {
    at->second = write_receipts(dir.path() / fmt::format("Doklady-{}", documents), documents);
    // On disk before any question: a conversation's fsync would otherwise wait for the
    // receipts' own write-back, which no user's archive has pending.
    ::sync();
  }
  return at->second;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * double(samples.size() - 1))];
}

void BM_QuestionsInNewConversations(benchmark::State& state) {
  const int questions = static_cast<int>(state.range(0));
  const fs::path& root = documents_root();
  for (auto _ : state) {
    test_support::FakeOllama ollama;
    ollama.set_models({"qwen2.5vl:7b", "qwen2.5:3b"});
    ollama.set_content(
        R"({"operation": "sum", "field": "amount", "agent": "paragon", "unanswerable": false})");
    test_support::LocalApi api("bench");
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    cfg.base_folder = root.string();
    save_config(cfg, api.tokens);
    api.start({.run_engine = false});
    // A full answer of the default 200 events, as after a pass.
    for (int i = 0; i < 250; ++i) api.runner->emit("info", "control", "Zpracování pozastaveno.");

    std::atomic<bool> asking{true};
    std::mutex polled_mutex;
    std::vector<double> polled;
    std::thread poller([&] {
      while (asking) {
        auto start = Clock::now();
        auto response = api.call("GET", "/api/events");
        double ms = ms_since(start);
        if (response.status == 200) {
          std::lock_guard lock(polled_mutex);
          polled.push_back(ms);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
      }
    });

    std::vector<double> times;
    std::string failure;
    for (int q = 0; q < questions && failure.empty(); ++q) {
      auto start = Clock::now();
      auto response = api.call("POST", "/api/chat", R"({"message": "Kolik jsem utratil celkem?"})");
      times.push_back(ms_since(start));
      if (response.status != 200)
        failure = fmt::format("question {} answered {}", q + 1, response.status);
      else if (json::parse(response.body).at("count").as_int64() != DOCUMENTS)
        failure = "not every receipt was summed";
    }
    asking = false;
    poller.join();
    api.handle->stop();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }

    std::string line;
    for (double t : times) line += fmt::format(" {:.0f}", t);
    fmt::print(stderr, "question times (ms):{}\n", line);
    state.counters["first_ms"] = times.front();
    state.counters["last_ms"] = times.back();
    state.counters["last_to_first"] = times.back() / times.front();
    // The first questions warm the file cache and the allocator: the median of the first five
    // against that of the last five shows growth without the noise of one request.
    std::vector<double> head(times.begin(), times.begin() + std::min<int>(5, questions));
    std::vector<double> tail(times.end() - std::min<int>(5, questions), times.end());
    state.counters["tail_to_head"] = quantile(tail, 0.5) / quantile(head, 0.5);
    std::lock_guard lock(polled_mutex);
    state.counters["events_p50_ms"] = quantile(polled, 0.50);
    state.counters["events_p99_ms"] = quantile(polled, 0.99);
    state.counters["events_max_ms"] = quantile(polled, 1.0);
    state.counters["events_polls"] = double(polled.size());
  }
}
// 40 questions; 120 crosses the pruning of conversations beyond the newest 100.
BENCHMARK(BM_QuestionsInNewConversations)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One question after another over a household's archive of `documents` receipts: the first
// question of a started program and the median of the four after it, each in a new
// conversation.
void BM_QuestionOverArchive(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  const fs::path& root = documents_root(documents);
  for (auto _ : state) {
    test_support::FakeOllama ollama;
    ollama.set_models({"qwen2.5vl:7b", "qwen2.5:3b"});
    ollama.set_content(
        R"({"operation": "sum", "field": "amount", "agent": "paragon", "unanswerable": false})");
    test_support::LocalApi api("bench");
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    cfg.base_folder = root.string();
    save_config(cfg, api.tokens);
    api.start({.run_engine = false});
    std::vector<double> times;
    std::string failure;
    for (int q = 0; q < 5 && failure.empty(); ++q) {
      auto start = Clock::now();
      auto response = api.call("POST", "/api/chat", R"({"message": "Kolik jsem utratil celkem?"})");
      times.push_back(ms_since(start));
      if (response.status != 200)
        failure = fmt::format("question {} answered {}", q + 1, response.status);
      else if (json::parse(response.body).at("count").as_int64() != documents)
        failure = "not every receipt was summed";
    }
    api.handle->stop();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.counters["first_ms"] = times.front();
    state.counters["later_ms"] = quantile({times.begin() + 1, times.end()}, 0.5);
  }
}
BENCHMARK(BM_QuestionOverArchive)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
