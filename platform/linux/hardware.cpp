// Hardware facts on Linux: /proc/cpuinfo and /proc/meminfo, the DRM devices under
// /sys/class/drm with their PCI ids, and the PCI ids database for readable names.
#include "platform/hardware.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view s) { return std::string(base::text::trim_ascii(s, " \t\r\n")); }

std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// "key\t: value" lines as /proc writes them; the first value of each key.
std::map<std::string, std::string, std::less<>> key_values(const std::string& text, char sep) {
  std::map<std::string, std::string, std::less<>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(sep);
    if (colon == std::string::npos) continue;
    out.emplace(trim(std::string_view(line).substr(0, colon)),
                trim(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::optional<std::uint64_t> unsigned_of(std::string_view s, int base = 10) {
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return value;
}

// "123456 kB" of /proc/meminfo in bytes.
std::optional<std::uint64_t> kilobytes(const std::map<std::string, std::string, std::less<>>& kv,
                                       std::string_view key) {
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  auto kb = unsigned_of(it->second);
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

std::string hex4(std::uint64_t id) {
  char buffer[8];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, id & 0xffff, 16);
  std::string digits(buffer, end);
  return std::string(4 - std::min<std::size_t>(4, digits.size()), '0') + digits;
}

// Vendor and device names from the PCI ids database ("vvvv  Vendor", "\tdddd  Device").
std::optional<std::string> pci_name(const HardwareRoots& roots, std::uint64_t vendor,
                                    std::uint64_t device) {
  for (const auto& path : roots.pci_ids) {
    std::ifstream in(path);
    if (!in) continue;
    const std::string vendor_key = hex4(vendor), device_key = hex4(device);
    std::optional<std::string> vendor_name;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.front() == '#') continue;
      bool device_line = line.size() > 1 && line[0] == '\t' && line[1] != '\t';
      bool vendor_line = line.front() != '\t';
      if (vendor_name) {
        if (vendor_line) break;
        if (device_line && line.compare(1, 4, device_key) == 0)
          return *vendor_name + " " + trim(std::string_view(line).substr(5));
      } else if (vendor_line && line.compare(0, 4, vendor_key) == 0 && line.size() > 4 &&
                 (line[4] == ' ' || line[4] == '\t')) {
        vendor_name = trim(std::string_view(line).substr(4));
      }
    }
    if (vendor_name) return *vendor_name + " (" + vendor_key + ":" + device_key + ")";
    return std::nullopt;
  }
  return std::nullopt;
}

// Without the database: the maker's short name and the ids.
std::string vendor_name_for(std::uint64_t vendor, std::uint64_t device) {
  static const std::map<std::uint64_t, std::string_view> VENDORS = {
      {0x10de, "NVIDIA"}, {0x1002, "AMD"},      {0x1022, "AMD"},      {0x8086, "Intel"},
      {0x1af4, "Virtio"}, {0x15ad, "VMware"},   {0x1234, "QEMU"},     {0x1a03, "ASPEED"},
      {0x102b, "Matrox"}, {0x5143, "Qualcomm"}, {0x1414, "Microsoft"}};
  // Formatted in one step: GCC 12's -Wrestrict misreads the chain of string additions here.
  const std::string ids = fmt::format("({}:{})", hex4(vendor), hex4(device));
  if (auto it = VENDORS.find(vendor); it != VENDORS.end())
    return std::string(it->second) + " grafika " + ids;
  return "Grafický adaptér " + ids;
}

// card0, card1 … (connectors are "card0-DP-1", render nodes "renderD128").
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  auto n = unsigned_of(std::string_view(name).substr(4));
  if (!n || std::to_string(*n) != name.substr(4)) return std::nullopt;
  return static_cast<unsigned>(*n);
}

}  // namespace

std::string processor_name(const HardwareRoots& roots) {
  if (auto text = read_small(roots.proc / "cpuinfo")) {
    auto kv = key_values(*text, ':');
    // x86 names it "model name"; older ARM kernels "Processor", others the board or core.
    for (std::string_view key : {"model name", "Processor", "cpu model", "Hardware", "cpu"})
      if (auto it = kv.find(key); it != kv.end() && !it->second.empty()) return it->second;
  }
  utsname u{};
  if (::uname(&u) == 0) return trim(u.machine);
  return {};
}

unsigned logical_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<MemoryFacts> memory_facts(const HardwareRoots& roots) {
  auto text = read_small(roots.proc / "meminfo");
  if (!text) return std::nullopt;
  auto kv = key_values(*text, ':');
  auto total = kilobytes(kv, "MemTotal");
  if (!total || *total == 0) return std::nullopt;
  // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure there.
  auto available = kilobytes(kv, "MemAvailable");
  if (!available) available = kilobytes(kv, "MemFree");
  return MemoryFacts{*total, available.value_or(0)};
}

std::vector<AdapterFacts> display_adapters(const HardwareRoots& roots) {
  std::vector<std::pair<unsigned, fs::path>> cards;
  std::error_code ec;
  for (fs::directory_iterator it(roots.sys / "class" / "drm", ec), end; !ec && it != end;
       it.increment(ec))
    if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
  std::sort(cards.begin(), cards.end());

  std::vector<AdapterFacts> out;
  for (const auto& [n, card] : cards) {
    const fs::path device = card / "device";
    auto vendor_text = read_small(device / "vendor");
    auto device_text = read_small(device / "device");
    if (!vendor_text || !device_text) continue;  // not a PCI device
    auto vendor = unsigned_of(trim(*vendor_text), 16);
    auto id = unsigned_of(trim(*device_text), 16);
    if (!vendor || !id) continue;
    // Only display controllers (PCI class 0x03); a missing class file does not exclude.
    if (auto cls = read_small(device / "class")) {
      auto value = unsigned_of(trim(*cls), 16);
      if (value && (*value >> 16) != 0x03) continue;
    }
    AdapterFacts facts;
    facts.name = pci_name(roots, *vendor, *id).value_or(vendor_name_for(*vendor, *id));
    if (auto vram = read_small(device / "mem_info_vram_total"))
      if (auto bytes = unsigned_of(trim(*vram)); bytes && *bytes > 0) facts.memory_bytes = bytes;
    out.push_back(std::move(facts));
  }
  return out;
}

}  // namespace platform
