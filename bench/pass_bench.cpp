// Whole analysis passes against the loopback model server: 12 large phone photos with a model
// that takes 300 ms for each (the floor is the model's own 3.6 s), also from a server that
// writes an answer's head and body apart, and 1000 small upright photos
// with a model that answers at once, sidecars fsync'd as always; resident memory around a pass
// of 200 large photos. The model server is bench/pass_reference.py's, in a process of its own.
// Set ZENTADOK_BENCH_FIXTURES to keep the folders there, so that
// bench/pass_reference.py can run the same passes.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json_io.hpp"
#include "desktop_agent/processor.hpp"
#include "desktop_agent/runner.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop_agent;
using test_support::RasterFixture;

constexpr std::string_view ANSWER = R"({"vendor": "Lidl", "amount": 1250.5, "items": 3})";

// As many workers as the program's own pool has.
std::size_t worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

fs::path fixture_root() {
  static std::unique_ptr<test_support::TempDir> temp;
  if (const char* keep = std::getenv("ZENTADOK_BENCH_FIXTURES"); keep && *keep) return keep;
  if (!temp) temp = std::make_unique<test_support::TempDir>();
  return temp->path();
}

// The folder with `count` copies of one photo, made once.
fs::path photo_folder(const std::string& name, int count, const RasterFixture& photo) {
  fs::path folder = fixture_root() / name;
  if (fs::exists(folder / ("doc_" + std::to_string(count - 1) + ".jpg"))) return folder;
  fs::create_directories(folder);
  std::string bytes = test_support::make_raster(photo);
  for (int i = 0; i < count; ++i)
    test_support::write_text(folder / ("doc_" + std::to_string(i) + ".jpg"), bytes);
  return folder;
}

void remove_sidecars(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().native().ends_with(SIDECAR_SUFFIX)) fs::remove(entry.path());
}

AgentDefinition receipt_agent() {
  return AgentDefinition::from_json(base::json_io::parse(
      R"({"id": "paragon", "name": "Účtenky", "target_local_folder": "x", "system_prompt": "Čti.",
          "extraction_schema": [{"name": "vendor"}, {"name": "amount", "type": "number"},
                                {"name": "items", "type": "integer"}],
          "alert_rules": [{"field": "amount", "op": "gt", "value": 1000, "message": "Velký {value}"}]})"));
}

// How the model server writes an answer.
enum class ServerKind {
  one_write,
  // Head and body as two writes without TCP_NODELAY (Python's http.server, some proxies): the
  // body waits until the client acknowledges the head.
  two_writes,
};

// The model server of bench/pass_reference.py in a process of its own, answering after
// `model_time`: the Python loop meets the same server, and an in-process loopback server would
// keep every request body and share this process's CPU with the pass.
class ModelServer {
 public:
  explicit ModelServer(std::chrono::milliseconds model_time,
                       ServerKind kind = ServerKind::one_write)
      : child_("/usr/bin/python3", {std::string(ZENTADOK_SOURCE_DIR) + "/bench/pass_reference.py",
                                    "--serve", std::to_string(model_time.count() / 1000.0),
                                    kind == ServerKind::two_writes ? "two-writes" : "one-write"}) {
    if (!child_.wait_for_line("port ")) return;
    const std::string& said = child_.output();
    const std::size_t at = said.find("port ") + 5;
    url_ = "http://127.0.0.1:" + said.substr(at, said.find_first_not_of("0123456789", at) - at);
  }
  // Empty when the server did not start.
  const std::string& url() const { return url_; }

 private:
  test_support::ChildProcess child_;
  std::string url_;
};

void run_passes(benchmark::State& state, const fs::path& folder, int count,
                std::chrono::milliseconds model_time, ServerKind kind = ServerKind::one_write) {
  ModelServer server(model_time, kind);
  if (server.url().empty()) {
    state.SkipWithError("the model server did not start");
    return;
  }
  AppConfig cfg;
  cfg.ollama_url = server.url();
  boost::asio::thread_pool pool{worker_count()};
  PassContext context{pool.get_executor(), {}};
  auto agent = receipt_agent();
  for (auto _ : state) {
    state.PauseTiming();
    remove_sidecars(folder);
    OllamaClient client(cfg);
    state.ResumeTiming();
    auto summary = net::run_blocking(process_folder(agent, folder, client, "m", context));
    if (summary.at("processed").as_int64() != count) state.SkipWithError("documents failed");
  }
  state.counters["per_document_ms"] = benchmark::Counter(
      static_cast<double>(count) * 1e-3,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["model_floor_s"] = static_cast<double>(count) * model_time.count() / 1000.0;
  pool.join();
}

void BM_PassLargePhotosSlowModel(benchmark::State& state) {
  auto folder = photo_folder("pass-large", 12, RasterFixture(4000, 3000).oriented(6).photo_like());
  run_passes(state, folder, 12, std::chrono::milliseconds(300));
}
BENCHMARK(BM_PassLargePhotosSlowModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same pass against a server that writes head and body apart: over a kept connection each
// answer would wait for a delayed acknowledgement.
void BM_PassLargePhotosSlowModelTwoWriteServer(benchmark::State& state) {
  auto folder = photo_folder("pass-large", 12, RasterFixture(4000, 3000).oriented(6).photo_like());
  run_passes(state, folder, 12, std::chrono::milliseconds(300), ServerKind::two_writes);
}
BENCHMARK(BM_PassLargePhotosSlowModelTwoWriteServer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_PassLargePhotosInstantModel(benchmark::State& state) {
  auto folder = photo_folder("pass-large", 12, RasterFixture(4000, 3000).oriented(6).photo_like());
  run_passes(state, folder, 12, std::chrono::milliseconds(0));
}
BENCHMARK(BM_PassLargePhotosInstantModel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_PassSmallPhotosInstantModel(benchmark::State& state) {
  auto folder = photo_folder("pass-small", 1000, RasterFixture(800, 600).photo_like());
  run_passes(state, folder, 1000, std::chrono::milliseconds(0));
}
BENCHMARK(BM_PassSmallPhotosInstantModel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

double resident_mb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (statm) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Resident memory idle, right after a pass of 200 large photos, once the pass has handed the
// allocator's free memory back (as process_all does at its end), and 10 s later. The model server
// is not in this process: the loopback server keeps every request it received, bodies included,
// which would be counted here.
void BM_MemoryAfterLargePass(benchmark::State& state) {
  constexpr int PHOTOS = 200;
  auto folder =
      photo_folder("pass-large-200", PHOTOS, RasterFixture(4000, 3000).oriented(6).photo_like());
  ModelServer server(std::chrono::milliseconds(0));
  if (server.url().empty()) {
    state.SkipWithError("the model server did not start");
    return;
  }
  AppConfig cfg;
  cfg.ollama_url = server.url();
  boost::asio::thread_pool pool{worker_count()};
  PassContext context{pool.get_executor(), {}};
  auto agent = receipt_agent();
  double idle = resident_mb(), after = 0, released = 0, later = 0;
  for (auto _ : state) {
    remove_sidecars(folder);
    OllamaClient client(cfg);
    auto summary = net::run_blocking(process_folder(agent, folder, client, "m", context));
    if (summary.at("processed").as_int64() != PHOTOS) state.SkipWithError("documents failed");
    after = resident_mb();
    release_free_memory();
    released = resident_mb();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    later = resident_mb();
  }
  state.counters["rss_idle_mb"] = idle;
  state.counters["rss_after_pass_mb"] = after;
  state.counters["rss_released_mb"] = released;
  state.counters["rss_10s_later_mb"] = later;
  pool.join();
}
BENCHMARK(BM_MemoryAfterLargePass)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// From dropping a document into an agent folder to its sidecar, with the engine waiting out a
// poll interval of an hour and a model that answers at once: the folder watch lets the document
// settle for 2 s, then wakes the engine.
void BM_DropToSidecar(benchmark::State& state) {
  test_support::TempDir home;
  fs::path folder = home.path() / "docs" / "Paragony";
  fs::create_directories(folder);
  test_support::LoopbackServer server([](const test_support::RecordedRequest& request) {
    if (request.path() == "/api/tags")
      return test_support::Answer::json(R"({"models": [{"name": "qwen2.5vl:7b"}]})");
    return test_support::FakeOllama::chat_answer(std::string(ANSWER));
  });
  AppConfig cfg;
  cfg.ollama_url = server.url();
  cfg.base_folder = (home.path() / "docs").string();
  cfg.poll_seconds = 3600;
  boost::asio::thread_pool pool{worker_count()};
  EngineRunner::Options options;
  // No credential store: the settings are the record above.
  SettingsOptions settings{TokenStore(nullptr, "bench"), pool.get_executor()};
  settings.read_file = [cfg] { return cfg; };
  options.settings = std::make_shared<SettingsSource>(std::move(settings));
  options.agents_loader = [folder] {
    auto agent = receipt_agent();
    agent.target_local_folder = "Paragony";
    return std::vector<AgentDefinition>{agent};
  };
  options.workers = pool.get_executor();
  options.folder_watch = EngineRunner::system_folder_watch();
  EngineRunner runner(std::move(options));
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(io, runner.loop(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  std::thread loop([&io] { io.run(); });
  std::string photo = test_support::make_raster(RasterFixture(800, 600).photo_like());
  auto wait_until = [](auto condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    wait_until([&] { return runner.waiting(); });
    fs::path document = folder / ("drop_" + std::to_string(n++) + ".jpg");
    state.ResumeTiming();
    test_support::write_text(document, photo);
    wait_until([&] { return fs::exists(sidecar_path(document)); });
  }
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  loop.join();
  pool.join();
}
BENCHMARK(BM_DropToSidecar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
