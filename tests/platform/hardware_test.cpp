// Hardware facts from a source the test writes: on Linux a fake /proc and /sys tree (with the
// PCI ids database), on Windows registry values in the (private) Wine prefix. The processor's
// name trimmed and its fallback, the display adapters in the system's order with their names
// and memory, none without a source, memory either whole or nothing. One body for Linux and
// Windows; what each system writes and reads back is in its table of cases.
#include "platform/hardware.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace {

namespace fs = std::filesystem;
// The 64-bit type matters: 12 * GIB is 12,884,901,888, more than 32 bits can hold.
constexpr std::uint64_t GIB = 1ull << 30;

// One adapter as it must be reported. An empty memory means that no usable size was found, which
// the comparison keeps apart from a size of 0.
struct Expected {
  std::string name;
  std::optional<std::uint64_t> memory;
};

#ifdef _WIN32

constexpr const wchar_t* CPU_KEY = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* DISPLAY_CLASS_KEY =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// Opens the key if it exists and makes it otherwise, so cases can write to the same place
// repeatedly. The caller closes the handle.
HKEY create_key(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns one.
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
  // The size of a REG_SZ value is in bytes and includes the closing null: three characters take (3
  // + 1) * 2 = 8 bytes.
  set_value(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// One subkey of the display class. The defaults let a case name only the subkey and description
// and thereby write neither memory value.
struct Adapter {
  std::wstring subkey;
  std::wstring description;
  DWORD qw_type = REG_NONE;  // REG_NONE: value absent
  std::uint64_t qw_memory = 0;
  DWORD memory_type = REG_NONE;
  std::uint64_t memory = 0;
};

// The registry of the Wine prefix; the facts are read from the live system.
struct Source {
  // Nothing here depends on its content; it lets the shared tests pass source.roots on either
  // system.
  platform::HardwareRoots roots;

  void processor(const std::wstring& name) {
    HKEY key = create_key(HKEY_LOCAL_MACHINE, CPU_KEY);
    set_text(key, L"ProcessorNameString", name);
    RegCloseKey(key);
  }
  void adapters(const std::vector<Adapter>& adapters) {
    // Clears the subkeys of an earlier case or test, which would otherwise be listed too. The
    // result is ignored because the key may not exist yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY);
    HKEY cls = create_key(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY);
    for (const auto& a : adapters) {
      HKEY key = create_key(cls, a.subkey);
      // An empty description leaves the value out altogether, rather than writing an empty text.
      if (!a.description.empty()) set_text(key, L"DriverDesc", a.description);
      // REG_QWORD and REG_DWORD take 8 and 4 bytes; REG_BINARY is the raw 4 bytes some drivers
      // write, which is no number.
      auto put = [&](const wchar_t* name, DWORD type, std::uint64_t value) {
        if (type == REG_QWORD) set_value(key, name, type, &value, 8);
        // Writes the low four bytes, so the value must stay below 4 GiB: 3 * GIB fits, while 4 *
        // GIB would be stored as 0. REG_NONE matches neither line and writes nothing.
        if (type == REG_DWORD || type == REG_BINARY) set_value(key, name, type, &value, 4);
      };
      put(L"HardwareInformation.qwMemorySize", a.qw_type, a.qw_memory);
      put(L"HardwareInformation.MemorySize", a.memory_type, a.memory);
      RegCloseKey(key);
    }
    RegCloseKey(cls);
  }
  void no_adapters() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, DISPLAY_CLASS_KEY); }
};

// write prepares the source and name is the answer then expected. Both systems declare the same
// members so that one test body can run either table.
struct ProcessorCase {
  const char* label;
  std::function<void(Source&)> write;
  std::string name;
};

std::vector<ProcessorCase> processor_cases() {
  return {{"trimmed", [](Source& s) { s.processor(L"  Zkušební procesor 9000 \t"); },
           "Zkušební procesor 9000"},
          // A blank name: the platform's own description from the environment.
          {"blank",
           [](Source& s) {
             // The blank name has to be written, since the case before left a real one in the
             // registry.
             s.processor(L"   ");
             SetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", L"Intel64 Family 6 Model 1");
           },
           "Intel64 Family 6 Model 1"}};
}

struct AdapterCase {
  const char* label;
  std::function<void(Source&)> write;
  std::vector<Expected> adapters;
};

std::vector<AdapterCase> adapter_cases() {
  return {{"the display class with its three kinds of memory value",
           [](Source& s) {
             // Eight subkeys give six adapters: "Properties" is not a numbered subkey and 0005 has
             // no description. A non-zero 64-bit size wins, so 0000 reports 12 GiB and not 1 byte;
             // a 64-bit size of 0 gives way to the DWORD, so 0004 reports 1 GiB. The 3 GiB of 0006
             // would turn negative if read as a signed 32-bit number.
             s.adapters({
                 {L"0000", L"NVIDIA GeForce RTX 3060", REG_QWORD, 12 * GIB, REG_DWORD, 1},
                 {L"0001", L"Intel(R) UHD Graphics", REG_NONE, 0, REG_DWORD, GIB / 2},
                 {L"0002", L"Raw Bytes Adapter", REG_NONE, 0, REG_BINARY, GIB},
                 {L"0003", L"Microsoft Remote Display Adapter"},
                 {L"0004", L"Mirage Mirror Driver", REG_QWORD, 0, REG_DWORD, GIB},
                 {L"Properties", L"Not an adapter", REG_QWORD, GIB},
                 {L"0005", L""},
                 {L"0006", L"Zero Then Dword", REG_QWORD, 0, REG_DWORD, 3 * GIB},
             });
           },
           // Remote and mirror drivers are listed: the caller leaves them out by name.
           {{"NVIDIA GeForce RTX 3060", 12 * GIB},
            {"Intel(R) UHD Graphics", GIB / 2},
            {"Raw Bytes Adapter", std::nullopt},
            {"Microsoft Remote Display Adapter", std::nullopt},
            {"Mirage Mirror Driver", GIB},
            {"Zero Then Dword", 3 * GIB}}}};
}

#else

// A fake /proc and /sys under one temporary folder.
struct Source {
  // Must stay above roots: members are initialised in the order of declaration, and roots takes
  // its paths from dir.
  test_support::TempDir dir;
  platform::HardwareRoots roots{dir.path() / "proc", dir.path() / "sys", {dir.path() / "pci.ids"}};

  // Writes the device files of one card, each value ending in a newline that must not reach the
  // result. Without vram the memory file is not made, and the adapter is expected without a size.
  void card(const std::string& name, const std::string& vendor, const std::string& device,
            const std::string& cls = "0x030000", std::optional<std::string> vram = std::nullopt) {
    fs::path d = roots.sys / "class" / "drm" / name / "device";
    fs::create_directories(d);
    test_support::write_text(d / "vendor", vendor + "\n");
    test_support::write_text(d / "device", device + "\n");
    test_support::write_text(d / "class", cls + "\n");
    if (vram) test_support::write_text(d / "mem_info_vram_total", *vram + "\n");
  }
  void cpuinfo(const std::string& text) { test_support::write_text(roots.proc / "cpuinfo", text); }
  // Removing a folder that was never made is no error, so this also works on a fresh Source.
  void no_adapters() { fs::remove_all(roots.sys); }
};

// The expected answer depends on the computer running the test, so it is asked for here instead of
// being written into the table.
std::string machine() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

struct ProcessorCase {
  const char* label;
  std::function<void(Source&)> write;
  std::string name;
};

std::vector<ProcessorCase> processor_cases() {
  // The first "model name" wins: the second processor's "ignored" must not show up. The two spaces
  // at the end of the first are trimmed, those inside kept.
  return {{"model name, trimmed",
           [](Source& s) {
             s.cpuinfo(
                 "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X "
                 "8-Core Processor  \n\nprocessor\t: 1\nmodel name\t: ignored\n");
           },
           "AMD Ryzen 7 5800X 8-Core Processor"},
          {"another key", [](Source& s) { s.cpuinfo("processor\t: 0\nHardware\t: BCM2835\n"); },
           "BCM2835"},
          {"no cpuinfo: the machine", [](Source& s) { fs::remove(s.roots.proc / "cpuinfo"); },
           machine()}};
}

struct AdapterCase {
  const char* label;
  std::function<void(Source&)> write;
  std::vector<Expected> adapters;
};

std::vector<AdapterCase> adapter_cases() {
  // Written out of order on purpose. The expected order is card0, card1, card2, card10, by number;
  // sorted as text, card10 would come before card2.
  const auto cards = [](Source& s) {
    s.card("card10", "0x1af4", "0x1050");
    s.card("card1", "0x8086", "0x4680");
    // The size is 16 GiB less 16 MiB, too large for 32 bits, and must come back to the byte.
    s.card("card0", "0x1002", "0x73bf", "0x030000", "17163091968");
    s.card("card2", "0x8086", "0x9999");
    s.card("card3", "0x1234", "0x0001", "0x020000");  // a network controller
    // Neither entry is a card of its own: card0-DP-1 has no device folder, and renderD128 carries
    // a vendor but must not add a second adapter.
    fs::create_directories(s.roots.sys / "class" / "drm" / "card0-DP-1");
    fs::create_directories(s.roots.sys / "class" / "drm" / "renderD128" / "device");
    test_support::write_text(s.roots.sys / "class" / "drm" / "renderD128" / "device" / "vendor",
                             "0x1002");
  };
  return {{"cards in order with names from the database and driver memory",
           [cards](Source& s) {
             // In the database text a maker has no indent, a device one tab and a subsystem two,
             // and ids lack the 0x of the card files. The subsystem line also starts with 1002 but
             // must not pass for a maker. Device 9999 is absent under 8086, so that card gets the
             // maker's name followed by its ids.
             cards(s);
             test_support::write_text(
                 s.dir.path() / "pci.ids",
                 "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon "
                 "RX 6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  subsystem\n8086  Intel "
                 "Corporation\n\t4680  AlderLake-S GT1\n");
           },
           {{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]",
             17163091968ull},
            {"Intel Corporation AlderLake-S GT1", std::nullopt},
            {"Intel Corporation (8086:9999)", std::nullopt},
            // Without an entry in the database, the maker's name and the ids.
            {"Virtio grafika (1af4:1050)", std::nullopt}}},
          {"without the database",
           [cards](Source& s) {
             cards(s);
             // The case before left the database in the same folder; only without it do the short
             // built-in maker names appear.
             fs::remove(s.dir.path() / "pci.ids");
           },
           {{"AMD grafika (1002:73bf)", 17163091968ull},
            {"Intel grafika (8086:4680)", std::nullopt},
            {"Intel grafika (8086:9999)", std::nullopt},
            {"Virtio grafika (1af4:1050)", std::nullopt}}}};
}

#endif

// All cases share one Source and run in table order, so each write must undo or overwrite what the
// previous one left.
TEST(Hardware, ProcessorNameTrimmedWithTheSystemsFallback) {
  Source source;
  for (const auto& c : processor_cases()) {
    c.write(source);
    EXPECT_EQ(platform::processor_name(source.roots), c.name) << c.label;
  }
  EXPECT_GT(platform::logical_processors(), 0u);
}

TEST(Hardware, DisplayAdaptersInTheSystemsOrderWithTheirMemory) {
  Source source;
  for (const auto& c : adapter_cases()) {
    c.write(source);
    auto adapters = platform::display_adapters(source.roots);
    // Stops the test on a different count, because the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(adapters.size(), c.adapters.size()) << c.label;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      EXPECT_EQ(adapters[i].name, c.adapters[i].name) << c.label;
      EXPECT_EQ(adapters[i].memory_bytes, c.adapters[i].memory) << c.adapters[i].name;
    }
  }
}

TEST(Hardware, NoSourceNoAdapters) {
  Source source;
  // Needed on Windows, where the adapters written by another test stay in the registry after its
  // Source is gone.
  source.no_adapters();
  EXPECT_TRUE(platform::display_adapters(source.roots).empty());
}

// The live system's memory: a total that cannot be read must come back as no data, never as
// a PC without memory.
TEST(Hardware, MemoryIsEitherWholeOrNothing) {
  auto facts = platform::memory_facts();
#ifdef _WIN32
  // Wine may fill in no total.
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  // Presence must agree with the system's own answer: a failed call or a total of 0 both count as
  // no facts.
  ASSERT_EQ(facts.has_value(), GlobalMemoryStatusEx(&status) && status.ullTotalPhys > 0);
#else
  ASSERT_TRUE(facts);
#endif
  if (facts) {
    EXPECT_GT(facts->total_bytes, 0u);
    EXPECT_LE(facts->available_bytes, facts->total_bytes);
  }
}

#ifndef _WIN32
TEST(Hardware, MemoryFromTheKilobytesOfMeminfoAndNothingWithoutTotal) {
  Source source;
  // A new Source has no meminfo yet, so there is nothing to report.
  EXPECT_FALSE(platform::memory_facts(source.roots));
  test_support::write_text(source.roots.proc / "meminfo",
                           "MemTotal:       16303412 kB\nMemFree:         1000000 kB\n"
                           "MemAvailable:    8151706 kB\n");
  auto facts = platform::memory_facts(source.roots);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->total_bytes, 16303412ull * 1024);
  // MemAvailable is preferred: MemFree differs on purpose and would give 1,024,000,000 bytes
  // instead of 8,347,346,944.
  EXPECT_EQ(facts->available_bytes, 8151706ull * 1024);

  // Without MemAvailable, MemFree takes its place: 1024 kB become 1,048,576 bytes.
  test_support::write_text(source.roots.proc / "meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  facts = platform::memory_facts(source.roots);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->available_bytes, 1024ull * 1024);

  // A missing total voids the whole result, even though the free amount could be read.
  test_support::write_text(source.roots.proc / "meminfo", "MemFree: 1024 kB\n");
  EXPECT_FALSE(platform::memory_facts(source.roots));
}
#endif

}  // namespace
