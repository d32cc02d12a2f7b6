/*
 * Collects processor, memory and graphics facts and turns them into one JSON record with a
 * suggested model. Each detection step has its own fallback value, so the record is complete even
 * when a source yields nothing. Adapter entries from the different sources pass through one
 * builder and therefore share the same members, which the later steps read by name. The adapter
 * with the most memory is picked first; its memory, and below 6 GB the installed RAM, then decides
 * the recommendation.
 */
#include "orlenza/hardware.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace orlenza {

namespace json = boost::json;

namespace {

constexpr double GIB = 1073741824.0;
constexpr std::string_view UNKNOWN_VRAM = "velikost paměti karty neznámá";

// Accepts a text only if all of it is a finite number: "24564" passes, while "[N/A]", an empty
// text or "24564 MiB" gives nothing. from_chars also reads "inf" and "nan", hence the isfinite
// test.
std::optional<double> decimal_of(std::string_view s) {
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The words must be in lower case, like the text they are searched in; the comparison itself is
// exact.
bool contains_any(const std::string& lowered, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (lowered.find(w) != std::string::npos) return true;
  return false;
}

// Tries the bare program name first, then the known locations that exist, and returns the entries
// of the first run that yields one.
json::array from_nvidia_smi(const HardwareSources& sources) {
  std::vector<std::string> candidates = {"nvidia-smi"};
  for (const char* path : platform::NVIDIA_SMI_LOCATIONS)
    if (std::error_code ec; path && std::filesystem::exists(path, ec))
      candidates.emplace_back(path);
  platform::ProcessOptions options;
  options.timeout = sources.nvidia_timeout;
  options.max_output = 64 * 1024;
  options.search_path = sources.search_path;
  for (const auto& program : candidates) {
    auto result = platform::run_process(
        program, {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, options);
    // A program that is missing, hangs past the timeout or reports an error is passed over, and
    // the next candidate gets its turn.
    if (!result.started || result.timed_out || result.exit_code != 0) continue;
    auto entries = parse_nvidia_smi(result.output);
    if (!entries.empty()) return entries;
  }
  return {};
}

json::array from_system(const HardwareSources& sources) {
  json::array out;
  for (auto& adapter : platform::display_adapters(sources.roots)) {
    std::string lowered = base::text::ascii_lower(adapter.name);
    // Remote-display and mirror drivers are no graphics card of this PC.
    if (adapter.name.empty() || contains_any(lowered, {"mirror", "remote"})) continue;
    // Stays empty when the system gives no memory size, so that unknown is not shown as 0.
    std::optional<double> vram;
    if (adapter.memory_bytes) vram = round1(static_cast<double>(*adapter.memory_bytes) / GIB);
    // A telling name is enough even with unknown memory. Otherwise the rounded size decides, so
    // 1.96 GiB counts as 2.0 and makes the adapter discrete.
    bool discrete = contains_any(lowered, {"nvidia", "geforce", "rtx", "gtx", "quadro"}) ||
                    (vram && *vram >= 2.0);
    out.emplace_back(
        gpu_entry(std::move(adapter.name), vram, discrete ? "discrete" : "integrated"));
  }
  return out;
}

}  // namespace

double round1(double x) {
  // printf rounds the exact binary value, ties to even, as the decimal text of the figure shows.
  char buffer[64];
  // snprintf and strtod follow the same C locale, so a decimal comma written by one is read back
  // by the other. An exact tie such as 0.25 becomes 0.2, and 0.75 becomes 0.8.
  std::snprintf(buffer, sizeof buffer, "%.1f", x);
  return std::strtod(buffer, nullptr);
}

json::object gpu_entry(std::string name, std::optional<double> vram_gb, std::string type) {
  json::object entry;
  entry["name"] = std::move(name);
  // null marks an unknown size; readers must test is_number before converting.
  entry["vram_gb"] = vram_gb ? json::value(*vram_gb) : json::value(nullptr);
  entry["vram_str"] = vram_gb ? fmt::format("{:.1f} GB VRAM", *vram_gb) : std::string(UNKNOWN_VRAM);
  entry["type"] = std::move(type);
  return entry;
}

json::array parse_nvidia_smi(std::string_view output) {
  json::array out;
  std::string text = base::text::trim(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // The last line has no newline after it; emptying the rest there ends the loop.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    // The blank after the comma has to go, because from_chars does not skip leading white space.
    std::string memory = base::text::trim(line.substr(comma + 1));
    std::optional<double> vram;
    // The tool reports MiB: 24564 / 1024 = 23.988, rounded to 24.0. A figure that is no number
    // leaves the size unknown but keeps the adapter.
    if (auto mib = decimal_of(memory)) vram = round1(*mib / 1024.0);
    out.emplace_back(gpu_entry(base::text::trim(line.substr(0, comma)), vram, "discrete"));
  }
  return out;
}

std::string _get_cpu_name(const HardwareSources& sources) {
  std::string name = base::text::trim(platform::processor_name(sources.roots));
  return name.empty() ? "Neznámý procesor" : name;
}

RamInfo _get_ram_info(const HardwareSources& sources) {
  auto facts = platform::memory_facts(sources.roots);
  // Unknown memory yields the RamInfo defaults, 16.0 and 8.0, which recommend treats as a PC with
  // enough RAM.
  if (!facts) return {};
  return {round1(static_cast<double>(facts->total_bytes) / GIB),
          round1(static_cast<double>(facts->available_bytes) / GIB)};
}

// The sources are not merged: once nvidia-smi yields an entry, the adapters listed by the system
// are not asked for.
json::array _get_gpu_info(const HardwareSources& sources) {
  if (auto gpus = from_nvidia_smi(sources); !gpus.empty()) return gpus;
  if (auto gpus = from_system(sources); !gpus.empty()) return gpus;
  return {gpu_entry("Standardní grafika", std::nullopt, "integrated")};
}

// The array must not be empty, and the result points into it, so it must outlive the reference.
const json::object& primary_gpu(const json::array& gpus) {
  const json::object* primary = &gpus.front().as_object();
  double best = 0.0;
  for (const auto& gpu : gpus) {
    const auto& entry = gpu.as_object();
    const auto& vram = entry.at("vram_gb");
    double gb = vram.is_number() ? vram.to_number<double>() : 0.0;
    // Strictly greater keeps the first of equals: with 8.0, 24.0 and 24.0 the second entry wins.
    // If no size is known, the first entry stays.
    if (gb > best) {
      best = gb;
      primary = &entry;
    }
  }
  return *primary;
}

json::object recommend(const json::object& primary, double max_vram_gb, double total_ram_gb) {
  std::string name(primary.at("name").as_string());
  std::string vram_str(primary.at("vram_str").as_string());
  auto make = [](std::string model, std::string size, std::string reason, std::string speed) {
    return json::object{{"model", std::move(model)},
                        {"size_str", std::move(size)},
                        {"reason", std::move(reason)},
                        {"speed", std::move(speed)},
                        {"can_run", true}};
  };
  if (max_vram_gb >= 12.0)
    return make(
        "qwen2.5vl:7b", "~4.5 GB",
        "Výkonná grafická karta (" + name + ") s " + vram_str + ". Model poběží plně v GPU paměti.",
        "orientační odhad: 1–3 s / doklad");
  if (max_vram_gb >= 6.0)
    return make("minicpm-v:8b", "~5.5 GB",
                "Dedikovaná grafická paměť (" + vram_str +
                    "). Model minicpm-v:8b nabízí vynikající přesnost pro účtenky a faktury.",
                "orientační odhad: 3–6 s / doklad");
  if (total_ram_gb >= 14.0)
    return make("qwen2.5vl:3b", "~2.2 GB",
                "Integrovaná grafika bez dedikované VRAM, běh modelu přes CPU a systémovou RAM. "
                "Doporučujeme úsporný model qwen2.5vl:3b.",
                "orientační odhad: ~8–15 s / doklad");
  return make("qwen2.5vl:3b", "~2.2 GB",
              "Menší paměť RAM. Doporučujeme úsporný model qwen2.5vl:3b nebo sdílení výpočetní "
              "brány z jiného PC v síti.",
              "orientační odhad: 15–30 s / doklad");
}

json::object detect_system_hardware(const HardwareSources& sources) {
  RamInfo ram = _get_ram_info(sources);
  json::array gpus = _get_gpu_info(sources);
  std::string cpu = _get_cpu_name(sources);
  unsigned cores = platform::logical_processors();
  // A copy, because the reference points into `gpus`, which is moved into the record below, and
  // the entry appears there a second time.
  json::object primary = primary_gpu(gpus);
  const auto& vram = primary.at("vram_gb");
  double max_vram = vram.is_number() ? vram.to_number<double>() : 0.0;
  json::object recommendation = recommend(primary, max_vram, ram.total_gb);
  json::object record;
  record["cpu"] = json::object{{"name", std::move(cpu)},
                               {"cores", static_cast<std::int64_t>(cores ? cores : 4)}};
  record["ram"] = json::object{{"total_gb", ram.total_gb}, {"avail_gb", ram.avail_gb}};
  record["gpus"] = std::move(gpus);
  record["primary_gpu"] = std::move(primary);
  record["recommendation"] = std::move(recommendation);
  record["is_windows"] = platform::SYSTEM_IS_WINDOWS;
  return record;
}

bool dev_mode() {
  // An unset variable gives null, which must be ruled out before a string_view is built from it.
  const char* value = std::getenv("ORLENZA_DEV");
  return value && std::string_view(value) == "1";
}

}  // namespace orlenza
