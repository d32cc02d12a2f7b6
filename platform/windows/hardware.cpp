// Hardware facts on Windows: the processor name and the display adapters from the registry,
// memory from GlobalMemoryStatusEx. The roots of HardwareRoots do not apply here.
#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/hardware.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

constexpr const wchar_t* CPU_KEY = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* DISPLAY_CLASS_KEY =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

using windows::narrow;

std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data.data());
}

// A positive number stored as a number; raw bytes and texts do not count.
std::optional<std::uint64_t> read_number(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = sizeof(std::uint64_t);
  std::uint64_t value = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  if (type == REG_DWORD)
    value &= 0xffffffffu;
  else if (type != REG_QWORD)
    return std::nullopt;
  return value > 0 ? std::optional(value) : std::nullopt;
}

// The system's text as UTF-8 without the blanks around it.
std::string narrow_trimmed(const std::wstring& s) {
  return std::string(base::text::trim_ascii(narrow(s), " \t\r\n"));
}

}  // namespace

std::string processor_name(const HardwareRoots&) {
  HKEY key = nullptr;
  std::string name;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CPU_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    name = narrow_trimmed(read_text(key, L"ProcessorNameString").value_or(L""));
    RegCloseKey(key);
  }
  if (name.empty()) {
    // The platform's own description, as the environment gives it.
    wchar_t buffer[256];
    DWORD n = GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", buffer, 256);
    if (n > 0 && n < 256) name = narrow_trimmed(std::wstring(buffer, n));
  }
  return name;
}

unsigned logical_processors() {
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<unsigned>(n);
}

std::optional<MemoryFacts> memory_facts(const HardwareRoots&) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // A call that reports failure leaves the record without data: the fixed figures apply.
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  // A call that succeeds yet fills in no total (Wine does so) counts as no data either.
  if (status.ullTotalPhys == 0) return std::nullopt;
  return MemoryFacts{status.ullTotalPhys, status.ullAvailPhys};
}

std::vector<AdapterFacts> display_adapters(const HardwareRoots&) {
  std::vector<AdapterFacts> out;
  HKEY cls = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY, 0, KEY_READ, &cls) != ERROR_SUCCESS)
    return out;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(cls, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::wstring sub(name, length);
    bool digits = !sub.empty();
    for (wchar_t c : sub) digits = digits && c >= L'0' && c <= L'9';
    if (!digits) continue;
    HKEY adapter = nullptr;
    if (RegOpenKeyExW(cls, sub.c_str(), 0, KEY_READ, &adapter) != ERROR_SUCCESS) break;
    auto description = read_text(adapter, L"DriverDesc");
    if (description && !description->empty()) {
      AdapterFacts facts;
      facts.name = narrow(*description);
      facts.memory_bytes = read_number(adapter, L"HardwareInformation.qwMemorySize");
      if (!facts.memory_bytes)
        facts.memory_bytes = read_number(adapter, L"HardwareInformation.MemorySize");
      out.push_back(std::move(facts));
    }
    RegCloseKey(adapter);
  }
  RegCloseKey(cls);
  return out;
}

}  // namespace platform
