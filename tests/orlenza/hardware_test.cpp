#include "orlenza/hardware.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using orlenza::HardwareSources;
using test_support::write_text;

// A fake /proc, /sys and search path: nvidia-smi is whatever script a test puts there.
struct FakePc {
  test_support::TempDir dir;
  HardwareSources sources;

  FakePc() {
    sources.roots = {dir.path() / "proc", dir.path() / "sys", {dir.path() / "pci.ids"}};
    sources.search_path = (dir.path() / "bin").string();
    fs::create_directories(dir.path() / "bin");
  }
  // The script checks that it was asked exactly as nvidia-smi must be.
  void nvidia_smi(const std::string& body) const {
    fs::path script = dir.path() / "bin" / "nvidia-smi";
    write_text(script,
               "#!/bin/sh\n"
               "[ \"$#\" = 2 ] && [ \"$1\" = --query-gpu=name,memory.total ] && "
               "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n" +
                   body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  void meminfo(const std::string& text) const { write_text(sources.roots.proc / "meminfo", text); }
  void card(const std::string& name, const std::string& vendor, const std::string& device,
            std::optional<std::string> vram = std::nullopt) const {
    fs::path d = sources.roots.sys / "class" / "drm" / name / "device";
    fs::create_directories(d);
    write_text(d / "vendor", vendor);
    write_text(d / "device", device);
    if (vram) write_text(d / "mem_info_vram_total", *vram);
  }
};

std::string compact(const json::value& v) { return base::json_io::write(v); }

const std::string FALLBACK =
    R"({"name":"Standardní grafika","vram_gb":null,"vram_str":"velikost paměti karty neznámá","type":"integrated"})";

TEST(Round1, HalfWayGoesToTheEvenDigitOfTheExactValue) {
  struct Case {
    double in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{{0.25, 0.2},
                                                    {0.75, 0.8},
                                                    {1.25, 1.2},
                                                    {0.35, 0.3},  // just below half in binary
                                                    {0.45, 0.5},  // just above
                                                    {11.95, 11.9},
                                                    {12288.0 / 1024, 12.0},
                                                    {2.0 / 3 * 100, 66.7}})
    EXPECT_EQ(orlenza::round1(in), out) << in;
}

TEST(NvidiaSmi, SourceOfAdaptersAndItsFailures) {
  struct Case {
    std::string script;
    std::string gpus;
    std::string primary_name;
  };
  const std::string rtx =
      R"({"name":"NVIDIA GeForce RTX 3060","vram_gb":12.0,"vram_str":"12.0 GB VRAM","type":"discrete"})";
  for (
      const auto& [script, gpus, primary_name] : std::vector<Case>{
          {"echo 'NVIDIA GeForce RTX 3060, 12288'", "[" + rtx + "]", "NVIDIA GeForce RTX 3060"},
          {"printf '  NVIDIA GeForce GT 710 , [N/A]\\n'",
           R"([{"name":"NVIDIA GeForce GT 710","vram_gb":null,"vram_str":"velikost paměti karty neznámá","type":"discrete"}])",
           "NVIDIA GeForce GT 710"},
          {"printf 'A, 8192\\nno comma here\\nB, 12288\\n'",
           R"([{"name":"A","vram_gb":8.0,"vram_str":"8.0 GB VRAM","type":"discrete"},{"name":"B","vram_gb":12.0,"vram_str":"12.0 GB VRAM","type":"discrete"}])",
           "B"},
          {"printf 'A, 8192\\nB, 8192\\n'",
           R"([{"name":"A","vram_gb":8.0,"vram_str":"8.0 GB VRAM","type":"discrete"},{"name":"B","vram_gb":8.0,"vram_str":"8.0 GB VRAM","type":"discrete"}])",
           "A"},
          {"echo 'NVIDIA GeForce RTX 3060, 12288'; exit 1", "[" + FALLBACK + "]",
           "Standardní grafika"},
          {"echo '   '", "[" + FALLBACK + "]", "Standardní grafika"},
          {"echo 'no comma'", "[" + FALLBACK + "]", "Standardní grafika"},
      }) {
    FakePc pc;
    pc.nvidia_smi(script);
    auto record = orlenza::detect_system_hardware(pc.sources);
    EXPECT_EQ(compact(record.at("gpus")), gpus) << script;
    EXPECT_EQ(record.at("primary_gpu").at("name").as_string(), primary_name) << script;
  }
}

TEST(NvidiaSmi, OneThatHangsIsGivenUpAfterThreeSeconds) {
  FakePc pc;
  pc.nvidia_smi("sleep 120; echo 'X, 12288'");
  ASSERT_EQ(pc.sources.nvidia_timeout, std::chrono::seconds(3));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(compact(orlenza::_get_gpu_info(pc.sources)), "[" + FALLBACK + "]");
  // Far less than the tool's own sleep: the detection did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(SystemAdapters, ListedWithTheDiscreteRuleWhenNvidiaSmiGivesNothing) {
  FakePc pc;
  write_text(pc.dir.path() / "pci.ids",
             "1002  AMD\n\t1111  Radeon RX 6500\n\t2222  Radeon Vega 8\n"
             "10de  NVIDIA Corporation\n\t3333  GA106 [GeForce RTX 3060]\n"
             "1414  Microsoft Corporation\n\t4444  Basic REMOTE Display Adapter\n"
             "5555  Some Vendor\n\t6666  Mirror Driver\n");
  pc.card("card0", "0x1414", "0x4444");
  pc.card("card1", "0x1002", "0x1111", "4294967296");
  pc.card("card2", "0x1002", "0x2222", "536870912");
  pc.card("card3", "0x10de", "0x3333");
  pc.card("card4", "0x5555", "0x6666");
  pc.card("card5", "0x8086", "0x7777");
  auto gpus = orlenza::_get_gpu_info(pc.sources);
  EXPECT_EQ(
      compact(gpus),
      R"([{"name":"AMD Radeon RX 6500","vram_gb":4.0,"vram_str":"4.0 GB VRAM","type":"discrete"},)"
      R"({"name":"AMD Radeon Vega 8","vram_gb":0.5,"vram_str":"0.5 GB VRAM","type":"integrated"},)"
      R"({"name":"NVIDIA Corporation GA106 [GeForce RTX 3060]","vram_gb":null,"vram_str":"velikost paměti karty neznámá","type":"discrete"},)"
      R"j({"name":"Intel grafika (8086:7777)","vram_gb":null,"vram_str":"velikost paměti karty neznámá","type":"integrated"}])j");
}

TEST(Recommendation, ThresholdsOnTheRoundedFigures) {
  struct Case {
    double vram, ram;
    std::string model, size, speed;
  };
  auto primary = orlenza::gpu_entry("GPU X", 12.0, "discrete");
  for (const auto& [vram, ram, model, size, speed] : std::vector<Case>{
           {12.0, 4.0, "qwen2.5vl:7b", "~4.5 GB", "orientační odhad: 1–3 s / doklad"},
           {11.9, 16.0, "minicpm-v:8b", "~5.5 GB", "orientační odhad: 3–6 s / doklad"},
           {6.0, 4.0, "minicpm-v:8b", "~5.5 GB", "orientační odhad: 3–6 s / doklad"},
           {5.9, 16.0, "qwen2.5vl:3b", "~2.2 GB", "orientační odhad: ~8–15 s / doklad"},
           {5.9, 14.0, "qwen2.5vl:3b", "~2.2 GB", "orientační odhad: ~8–15 s / doklad"},
           {5.9, 13.9, "qwen2.5vl:3b", "~2.2 GB", "orientační odhad: 15–30 s / doklad"},
       }) {
    auto r = orlenza::recommend(primary, vram, ram);
    EXPECT_EQ(r.at("model").as_string(), model) << vram << " " << ram;
    EXPECT_EQ(r.at("size_str").as_string(), size) << vram << " " << ram;
    EXPECT_EQ(r.at("speed").as_string(), speed) << vram << " " << ram;
    EXPECT_EQ(r.at("can_run"), true);
  }
  EXPECT_EQ(
      compact(orlenza::recommend(primary, 12.0, 16.0)),
      R"({"model":"qwen2.5vl:7b","size_str":"~4.5 GB","reason":"Výkonná grafická karta (GPU X) s 12.0 GB VRAM. Model poběží plně v GPU paměti.","speed":"orientační odhad: 1–3 s / doklad","can_run":true})");
  EXPECT_EQ(orlenza::recommend(primary, 6.0, 16.0).at("reason").as_string(),
            "Dedikovaná grafická paměť (12.0 GB VRAM). Model minicpm-v:8b nabízí vynikající "
            "přesnost pro účtenky a faktury.");
  EXPECT_EQ(orlenza::recommend(primary, 0.0, 16.0).at("reason").as_string(),
            "Integrovaná grafika bez dedikované VRAM, běh modelu přes CPU a systémovou RAM. "
            "Doporučujeme úsporný model qwen2.5vl:3b.");
  EXPECT_EQ(orlenza::recommend(primary, 0.0, 8.0).at("reason").as_string(),
            "Menší paměť RAM. Doporučujeme úsporný model qwen2.5vl:3b nebo sdílení výpočetní "
            "brány z jiného PC v síti.");
}

TEST(DetectSystemHardware, RecordFromTheFakePc) {
  FakePc pc;
  write_text(pc.sources.roots.proc / "cpuinfo", "model name\t: Fake CPU 9000\n");
  pc.meminfo("MemTotal:       16303412 kB\nMemAvailable:    8151706 kB\n");
  pc.nvidia_smi("echo 'NVIDIA GeForce RTX 3060, 12288'");
  auto record = orlenza::detect_system_hardware(pc.sources);
  std::vector<std::string> keys;
  for (const auto& kv : record) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "ram", "gpus", "primary_gpu", "recommendation",
                                            "is_windows"}));
  EXPECT_EQ(record.at("cpu").at("name"), "Fake CPU 9000");
  EXPECT_GT(record.at("cpu").at("cores").as_int64(), 0);
  EXPECT_EQ(compact(record.at("ram")), R"({"total_gb":15.5,"avail_gb":7.8})");
  EXPECT_EQ(record.at("recommendation").at("reason").as_string(),
            "Výkonná grafická karta (NVIDIA GeForce RTX 3060) s 12.0 GB VRAM. Model poběží plně v "
            "GPU paměti.");
  EXPECT_EQ(record.at("is_windows"), false);

  // Without memory facts the fixed figures; an adapter without memory follows the RAM rule.
  FakePc bare;
  bare.nvidia_smi("echo 'NVIDIA GeForce GT 710, N/A'");
  auto fallback = orlenza::detect_system_hardware(bare.sources);
  EXPECT_EQ(compact(fallback.at("ram")), R"({"total_gb":16.0,"avail_gb":8.0})");
  EXPECT_EQ(fallback.at("recommendation").at("speed"), "orientační odhad: ~8–15 s / doklad");
}

TEST(DevMode, OnlyTheValueOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const auto& [value, on] : std::vector<Case>{
           {"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"", false}, {{}, false}}) {
    test_support::ScopedEnv env("ORLENZA_DEV", value);
    EXPECT_EQ(orlenza::dev_mode(), on) << value.value_or("(unset)");
  }
}

}  // namespace
