// Latency of the local API as the window sees it: GETs on new loopback connections against a
// started server, idle and while an analysis pass prepares large photos on the worker pool;
// one connection at a time, and ten at once (the window, the tray watcher and a few more).
// Besides the mean, p50 and p99 of the single requests are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_agent/config.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_api.hpp"

namespace {

using namespace desktop_agent;
using Clock = std::chrono::steady_clock;

constexpr int PHOTOS = 24;

// A started local API over a fake model server; with `photos`, the first agent's folder holds
// that many 6000 × 4000 photos and the engine runs.
struct Studio {
  test_support::LocalApi api{"bench"};
  TokenStore& tokens = api.tokens;
  test_support::FakeOllama ollama;
  std::shared_ptr<EngineRunner>& runner = api.runner;
  std::optional<studio_api::StudioHandle>& handle = api.handle;

  explicit Studio(int photos) {
    ollama.set_models({"qwen2.5vl:7b"});
    AppConfig cfg;
    cfg.ollama_url = ollama.url();
    save_config(cfg, tokens);
    if (photos > 0) {
      auto folder = agent_folder(cfg, &load_agents().front());
      std::filesystem::create_directories(folder);
      static const std::string photo =
          test_support::make_raster(test_support::RasterFixture(6000, 4000).photo_like());
      for (int i = 0; i < photos; ++i)
        test_support::write_text(folder / ("photo" + std::to_string(i) + ".jpg"), photo);
    }
    // The idle server gets no engine loop, so that no cycle runs beside the requests.
    api.start({.run_engine = photos > 0});
  }

  ~Studio() {
    // Stopping in the middle of a preparation is not what is measured here.
    while (runner->state() == "working") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handle->stop();
  }

  bool get(const std::string& path) const {
    net::Request request;
    request.url = handle->url + path;
    request.headers = {{"x-studio-token", handle->token}};
    net::HttpClient client;
    return net::run_blocking(client.send(std::move(request))).status == 200;
  }
};

void report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = samples.back();
}

// Each iteration sends `connections` requests at once, each on its own connection.
void measure(benchmark::State& state, const Studio& studio, const std::string& path,
             bool during_pass, int connections = 1) {
  std::vector<double> samples;
  auto timed = [&] {
    auto start = Clock::now();
    bool ok = studio.get(path);
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0;
  };
  for (auto _ : state) {
    if (during_pass && studio.runner->state() != "working") {
      state.SkipWithError("the pass ended before the measurement did");
      break;
    }
    std::vector<std::future<double>> running;
    for (int c = 0; c < connections; ++c) running.push_back(std::async(std::launch::async, timed));
    bool failed = false;
    for (auto& r : running) {
      double ms = r.get();
      failed |= ms < 0;
      samples.push_back(ms);
    }
    if (failed) {
      state.SkipWithError("request failed");
      break;
    }
  }
  report(state, samples);
}

void BM_IdleStatus(benchmark::State& state) {
  Studio studio(0);
  measure(state, studio, "/api/status", false);
}
BENCHMARK(BM_IdleStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IdleEvents(benchmark::State& state) {
  Studio studio(0);
  // A full answer of the default 200 events.
  for (int i = 0; i < 250; ++i) studio.runner->emit("info", "control", "Zpracování pozastaveno.");
  measure(state, studio, "/api/events", false);
}
BENCHMARK(BM_IdleEvents)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatusDuringPass(benchmark::State& state) {
  Studio studio(PHOTOS);
  while (studio.ollama.chat_bodies().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measure(state, studio, "/api/status", true);
}
BENCHMARK(BM_StatusDuringPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_EventsDuringPass(benchmark::State& state) {
  Studio studio(PHOTOS);
  for (int i = 0; i < 250; ++i) studio.runner->emit("info", "control", "Zpracování pozastaveno.");
  while (studio.ollama.chat_bodies().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measure(state, studio, "/api/events", true);
}
BENCHMARK(BM_EventsDuringPass)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

// Ten connections at once, idle and during a pass.
constexpr int CONNECTIONS = 10;

void BM_IdleStatus10(benchmark::State& state) {
  Studio studio(0);
  measure(state, studio, "/api/status", false, CONNECTIONS);
}
BENCHMARK(BM_IdleStatus10)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_IdleEvents10(benchmark::State& state) {
  Studio studio(0);
  for (int i = 0; i < 250; ++i) studio.runner->emit("info", "control", "Zpracování pozastaveno.");
  measure(state, studio, "/api/events", false, CONNECTIONS);
}
BENCHMARK(BM_IdleEvents10)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_StatusDuringPass10(benchmark::State& state) {
  Studio studio(PHOTOS);
  while (studio.ollama.chat_bodies().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measure(state, studio, "/api/status", true, CONNECTIONS);
}
BENCHMARK(BM_StatusDuringPass10)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);

void BM_EventsDuringPass10(benchmark::State& state) {
  Studio studio(PHOTOS);
  for (int i = 0; i < 250; ++i) studio.runner->emit("info", "control", "Zpracování pozastaveno.");
  while (studio.ollama.chat_bodies().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measure(state, studio, "/api/events", true, CONNECTIONS);
}
BENCHMARK(BM_EventsDuringPass10)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);

}  // namespace
