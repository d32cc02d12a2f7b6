// What the PC is made of and which local vision model suits it: processor, memory, graphics
// adapters (nvidia-smi, then the adapters the system lists, then a fallback entry) and a fixed
// recommendation rule. Used by GET /api/system/hw (orlenza/system_api).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hardware.hpp"

namespace orlenza {

// Where detection looks; the defaults are the live system.
struct HardwareSources {
  platform::HardwareRoots roots;
  // Folders searched for nvidia-smi, ":"-separated; none: the program's PATH.
  std::optional<std::string> search_path;
  std::chrono::milliseconds nvidia_timeout{std::chrono::seconds(3)};
};

// One decimal place, a value exactly half-way going to the even digit.
double round1(double x);

// {"name", "vram_gb", "vram_str", "type"}.
boost::json::object gpu_entry(std::string name, std::optional<double> vram_gb, std::string type);

// nvidia-smi's "name, memory in MiB" lines as adapter entries; lines without a comma skipped.
boost::json::array parse_nvidia_smi(std::string_view output);

// The detection steps; each blocking (files, child processes) and none throws.
std::string _get_cpu_name(const HardwareSources& sources = {});
struct RamInfo {
  double total_gb = 16.0;
  double avail_gb = 8.0;
};
RamInfo _get_ram_info(const HardwareSources& sources = {});
// Never empty: the fallback entry when no source yields one.
boost::json::array _get_gpu_info(const HardwareSources& sources = {});

// The first adapter with the most memory ("vram_gb" null counting as 0.0), or the first one.
const boost::json::object& primary_gpu(const boost::json::array& gpus);
// The model to download for this much graphics memory and installed memory (both rounded).
boost::json::object recommend(const boost::json::object& primary, double max_vram_gb,
                              double total_ram_gb);

// {"cpu", "ram", "gpus", "primary_gpu", "recommendation", "is_windows"}, computed afresh.
// Blocking: call it on the worker pool.
boost::json::object detect_system_hardware(const HardwareSources& sources = {});

// ORLENZA_DEV is exactly "1".
bool dev_mode();

}  // namespace orlenza
