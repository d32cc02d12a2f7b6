// Latency of the local API as the window sees it: one GET per iteration on a new loopback
// connection, against a started server, idle and while an analysis pass prepares large photos
// on the worker pool. Besides the mean, p50 and p99 of the single requests are reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace desktop_agent;
using Clock = std::chrono::steady_clock;

constexpr int PHOTOS = 24;

// A started local API over a fake model server; with `photos`, the first agent's folder holds
// that many 6000 × 4000 photos and the engine runs.
struct Studio {
  test_support::TempAgentHome home;
  TokenStore tokens{std::make_shared<test_support::MemoryCredentialStore>(), "bench"};
  test_support::FakeOllama ollama;
  std::shared_ptr<EngineRunner> runner;
  std::optional<studio_api::StudioHandle> handle;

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
    EngineRunner::Options options;
    options.config_loader = [this] { return load_config(tokens); };
    runner = std::make_shared<EngineRunner>(std::move(options));
    // The idle server gets no engine loop, so that no cycle runs beside the requests.
    handle.emplace(studio_api::start_studio_server(
        {.runner = runner, .run_engine = photos > 0, .tokens = tokens}));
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

void measure(benchmark::State& state, const Studio& studio, const std::string& path,
             bool during_pass) {
  std::vector<double> samples;
  for (auto _ : state) {
    if (during_pass && studio.runner->state() != "working") {
      state.SkipWithError("the pass ended before the measurement did");
      break;
    }
    auto start = Clock::now();
    if (!studio.get(path)) {
      state.SkipWithError("request failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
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

}  // namespace
