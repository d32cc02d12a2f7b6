// A new conversation among the 100 kept ones, each of them grown to about 2 MB (200 messages with
// long source lists), and the conversation listing of the chat screen over the same folder.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "base/json_io.hpp"
#include "desktop_agent/chat/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
using desktop_agent::chat::ChatStore;

struct Folder {
  test_support::TempDir dir;
  std::unique_ptr<ChatStore> store;

  Folder() {
    store = std::make_unique<ChatStore>(dir.path() / "chat");
    json::array sources;
    for (int i = 0; i < 40; ++i)
      sources.emplace_back(
          json::object{{"file", "2025-01-31_17_uctenka_" + std::to_string(i) + ".jpg"},
                       {"agent", "paragon"},
                       {"vendor", "Lidl"},
                       {"amount", 1250.5}});
    for (int c = 0; c < 100; ++c) {
      json::object conversation = store->create("otázka " + std::to_string(c));
      auto& messages = conversation["messages"].as_array();
      for (int m = 0; m < 200; ++m)
        messages.emplace_back(json::object{{"role", m % 2 ? "assistant" : "user"},
                                           {"content", "Kolik jsem utratil v lednu?"},
                                           {"sources", sources}});
      store->save(conversation);
    }
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_CreateAmong100LargeConversations(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) benchmark::DoNotOptimize(f.store->create("nová otázka"));
}
BENCHMARK(BM_CreateAmong100LargeConversations)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ListAfterAnotherProgramChangedNothing(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto listed = f.store->list();
    if (listed.size() != 100) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListAfterAnotherProgramChangedNothing)->Unit(benchmark::kMillisecond);

// A store that has not listed the folder yet (the program just started) reads every file.
void BM_FirstListing(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    ChatStore fresh(f.store->folder());
    auto listed = fresh.list();
    if (listed.size() != 100) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_FirstListing)->Unit(benchmark::kMillisecond);

}  // namespace
