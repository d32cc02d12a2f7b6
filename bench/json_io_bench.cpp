// The one JSON writer on the largest documents the program writes: an answer with 100 000
// sources (compact, as the local API sends it) and the conversation that stores it (1-space
// indent), beside Boost.JSON's own serializer of the same value (compact, no text forms) as the
// reference.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>

#include "base/json_io.hpp"

namespace {

namespace json = boost::json;

constexpr int SOURCES = 100'000;

// An answer as the chat gives it: file names, paths and Czech agent names in every source,
// and a few numbers around them.
const json::object& answer() {
  static const json::object out = [] {
    json::array sources;
    sources.reserve(SOURCES);
    for (int n = 0; n < SOURCES; ++n) {
      std::string file =
          fmt::format("2025-{:02}-{:02}_{:05}_uctenka.jpg", 1 + n % 12, 1 + n % 28, n);
      json::object s;
      s.reserve(6);
      s.emplace("file", file);
      s.emplace("path", "/home/uživatel/Dokumenty/Zentadok/Účtenky/" + file);
      s.emplace("folder", "/home/uživatel/Dokumenty/Zentadok/Účtenky");
      s.emplace("agent", "paragon");
      s.emplace("agent_name", "Účtenky");
      s.emplace("needs_review", n % 7 == 0);
      sources.emplace_back(std::move(s));
    }
    json::object a;
    a["answer"] = "Celkem jsi utratil 6 290 512,50 Kč za 100 000 dokladů.";
    a["sources"] = std::move(sources);
    a["warnings"] = json::array{"Některé doklady je třeba zkontrolovat."};
    a["verify"] = true;
    a["count"] = SOURCES;
    a["plan"] = json::object{
        {"operation", "sum"}, {"field", "amount"}, {"total", 6290512.5}, {"average", 62.905125}};
    return a;
  }();
  return out;
}

void write_with(benchmark::State& state, base::json_io::Format format) {
  const json::value value = answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = base::json_io::write(value, format);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = double(bytes) / 1e6;
}

void BM_WriteAnswerCompact(benchmark::State& state) { write_with(state, base::json_io::COMPACT); }
BENCHMARK(BM_WriteAnswerCompact)->Unit(benchmark::kMillisecond);

void BM_WriteConversationIndented(benchmark::State& state) {
  write_with(state, base::json_io::FILE_1);
}
BENCHMARK(BM_WriteConversationIndented)->Unit(benchmark::kMillisecond);

void BM_BoostSerializeAnswer(benchmark::State& state) {
  const json::value value = answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::serialize(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_BoostSerializeAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
