// Facts about this PC for the model recommendation (orlenza/hardware): processor name and
// cores, installed and available memory, the graphics adapters the system lists. On Linux read
// from /proc and /sys, whose roots tests point at a fake tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Whether this is Windows (the hardware record says so), and where nvidia-smi lies when it is
// not on the PATH: the driver's folders on Windows.
#ifdef _WIN32
inline constexpr bool SYSTEM_IS_WINDOWS = true;
inline constexpr const char* NVIDIA_SMI_LOCATIONS[] = {
    R"(C:\Windows\System32\nvidia-smi.exe)",
    R"(C:\Program Files\NVIDIA Corporation\NVSMI\nvidia-smi.exe)"};
#else
inline constexpr bool SYSTEM_IS_WINDOWS = false;
inline constexpr const char* NVIDIA_SMI_LOCATIONS[] = {nullptr};
#endif

// Where the facts are read. Defaults: the live system.
struct HardwareRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // The PCI ids database (vendor and device names); the first that exists is used.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids",
                                                "/usr/share/hwdata/pci.ids"};
};

struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// One display adapter as the system lists it (not nvidia-smi's view).
struct AdapterFacts {
  std::string name;
  // The adapter's own memory, where its driver tells it.
  std::optional<std::uint64_t> memory_bytes;
};

// Every function is blocking (file reads): call them on the worker pool. None throws; a fact
// that cannot be read comes back empty.

// The processor's marketing name; "" when the system gives none.
std::string processor_name(const HardwareRoots& roots = {});
// Logical processors online; 0 when the system reports none.
unsigned logical_processors();
// Installed and available memory; nothing when it cannot be read.
std::optional<MemoryFacts> memory_facts(const HardwareRoots& roots = {});
// The display adapters in the system's order; mirror and remote-display drivers included (the
// caller decides what to list).
std::vector<AdapterFacts> display_adapters(const HardwareRoots& roots = {});

}  // namespace platform
