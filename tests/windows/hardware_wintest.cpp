// Hardware facts from registry values the test writes into the (private) Wine prefix: the
// processor name, the display adapter class with its skipped subkeys and its three kinds of
// memory value, and memory from GlobalMemoryStatusEx.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/hardware.hpp"

namespace {

constexpr const wchar_t* CPU_KEY = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* DISPLAY_CLASS_KEY =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
constexpr std::uint64_t GIB = 1ull << 30;

HKEY create_key(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  return key;
}

void set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, std::size_t size) {
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
      ERROR_SUCCESS);
}

void set_text(HKEY key, const wchar_t* name, const std::wstring& text) {
  set_value(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

struct Adapter {
  std::wstring subkey;
  std::wstring description;
  DWORD qw_type = REG_NONE;  // REG_NONE: value absent
  std::uint64_t qw_memory = 0;
  DWORD memory_type = REG_NONE;
  std::uint64_t memory = 0;
};

void write_adapters(const std::vector<Adapter>& adapters) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY);
  HKEY cls = create_key(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY);
  for (const auto& a : adapters) {
    HKEY key = create_key(cls, a.subkey);
    if (!a.description.empty()) set_text(key, L"DriverDesc", a.description);
    // REG_QWORD and REG_DWORD take 8 and 4 bytes; REG_BINARY is the raw 4 bytes some drivers
    // write, which is no number.
    auto put = [&](const wchar_t* name, DWORD type, std::uint64_t value) {
      if (type == REG_QWORD) set_value(key, name, type, &value, 8);
      if (type == REG_DWORD || type == REG_BINARY) set_value(key, name, type, &value, 4);
    };
    put(L"HardwareInformation.qwMemorySize", a.qw_type, a.qw_memory);
    put(L"HardwareInformation.MemorySize", a.memory_type, a.memory);
    RegCloseKey(key);
  }
  RegCloseKey(cls);
}

TEST(WindowsHardware, ProcessorNameFromTheRegistryTrimmed) {
  HKEY key = create_key(HKEY_LOCAL_MACHINE, CPU_KEY);
  set_text(key, L"ProcessorNameString", L"  Zkušební procesor 9000 \t");
  EXPECT_EQ(platform::processor_name(), "Zkušební procesor 9000");
  // A blank name: the platform's own description from the environment.
  set_text(key, L"ProcessorNameString", L"   ");
  SetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", L"Intel64 Family 6 Model 1");
  EXPECT_EQ(platform::processor_name(), "Intel64 Family 6 Model 1");
  RegCloseKey(key);
  EXPECT_GT(platform::logical_processors(), 0u);
}

TEST(WindowsHardware, DisplayAdaptersWithTheirMemory) {
  write_adapters({
      {L"0000", L"NVIDIA GeForce RTX 3060", REG_QWORD, 12 * GIB, REG_DWORD, 1},
      {L"0001", L"Intel(R) UHD Graphics", REG_NONE, 0, REG_DWORD, GIB / 2},
      {L"0002", L"Raw Bytes Adapter", REG_NONE, 0, REG_BINARY, GIB},
      {L"0003", L"Microsoft Remote Display Adapter"},
      {L"0004", L"Mirage Mirror Driver", REG_QWORD, 0, REG_DWORD, GIB},
      {L"Properties", L"Not an adapter", REG_QWORD, GIB},
      {L"0005", L""},
      {L"0006", L"Zero Then Dword", REG_QWORD, 0, REG_DWORD, 3 * GIB},
  });
  auto adapters = platform::display_adapters();
  struct Expected {
    std::string name;
    std::optional<std::uint64_t> memory;
  };
  // Remote and mirror drivers are listed: the caller leaves them out by name.
  const std::vector<Expected> expected = {
      {"NVIDIA GeForce RTX 3060", 12 * GIB}, {"Intel(R) UHD Graphics", GIB / 2},
      {"Raw Bytes Adapter", std::nullopt},   {"Microsoft Remote Display Adapter", std::nullopt},
      {"Mirage Mirror Driver", GIB},         {"Zero Then Dword", 3 * GIB},
  };
  ASSERT_EQ(adapters.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(adapters[i].name, expected[i].name);
    EXPECT_EQ(adapters[i].memory_bytes, expected[i].memory) << expected[i].name;
  }
}

TEST(WindowsHardware, NoClassKeyNoAdapters) {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY);
  EXPECT_TRUE(platform::display_adapters().empty());
}

TEST(WindowsHardware, MemoryIsEitherWholeOrNothing) {
  // Wine may fill in no total; that must read as no data, never as a PC without memory.
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  const bool filled = GlobalMemoryStatusEx(&status) && status.ullTotalPhys > 0;
  auto facts = platform::memory_facts();
  ASSERT_EQ(facts.has_value(), filled);
  if (facts) {
    EXPECT_GT(facts->total_bytes, 0u);
    EXPECT_LE(facts->available_bytes, facts->total_bytes);
  }
}

}  // namespace
