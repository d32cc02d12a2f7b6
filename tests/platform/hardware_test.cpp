#include "platform/hardware.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// A fake /proc and /sys under one temporary folder.
struct FakeTree {
  test_support::TempDir dir;
  platform::HardwareRoots roots{dir.path() / "proc", dir.path() / "sys", {dir.path() / "pci.ids"}};

  void card(const std::string& name, const std::string& vendor, const std::string& device,
            const std::string& cls = "0x030000", std::optional<std::string> vram = std::nullopt) {
    fs::path d = roots.sys / "class" / "drm" / name / "device";
    fs::create_directories(d);
    write_text(d / "vendor", vendor + "\n");
    write_text(d / "device", device + "\n");
    write_text(d / "class", cls + "\n");
    if (vram) write_text(d / "mem_info_vram_total", *vram + "\n");
  }
};

TEST(ProcessorName, ModelNameThenOtherKeysThenTheMachine) {
  FakeTree tree;
  write_text(tree.roots.proc / "cpuinfo",
             "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X 8-Core "
             "Processor  \n\nprocessor\t: 1\nmodel name\t: ignored\n");
  EXPECT_EQ(platform::processor_name(tree.roots), "AMD Ryzen 7 5800X 8-Core Processor");

  write_text(tree.roots.proc / "cpuinfo", "processor\t: 0\nHardware\t: BCM2835\n");
  EXPECT_EQ(platform::processor_name(tree.roots), "BCM2835");

  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  fs::remove(tree.roots.proc / "cpuinfo");
  EXPECT_EQ(platform::processor_name(tree.roots), u.machine);
}

TEST(MemoryFacts, KilobytesOfMeminfoAndNothingWithoutTotal) {
  FakeTree tree;
  EXPECT_FALSE(platform::memory_facts(tree.roots));
  write_text(tree.roots.proc / "meminfo",
             "MemTotal:       16303412 kB\nMemFree:         1000000 kB\nMemAvailable:    8151706 "
             "kB\n");
  auto facts = platform::memory_facts(tree.roots);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->total_bytes, 16303412ull * 1024);
  EXPECT_EQ(facts->available_bytes, 8151706ull * 1024);

  write_text(tree.roots.proc / "meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  facts = platform::memory_facts(tree.roots);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->available_bytes, 1024ull * 1024);

  write_text(tree.roots.proc / "meminfo", "MemFree: 1024 kB\n");
  EXPECT_FALSE(platform::memory_facts(tree.roots));
}

TEST(DisplayAdapters, CardsInOrderWithNamesAndDriverMemory) {
  FakeTree tree;
  EXPECT_TRUE(platform::display_adapters(tree.roots).empty());

  write_text(tree.dir.path() / "pci.ids",
             "# comment\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21 [Radeon RX "
             "6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  subsystem\n8086  Intel Corporation\n\t4680  "
             "AlderLake-S GT1\n");
  tree.card("card10", "0x1af4", "0x1050");
  tree.card("card1", "0x8086", "0x4680");
  tree.card("card0", "0x1002", "0x73bf", "0x030000", "17163091968");
  tree.card("card2", "0x8086", "0x9999");
  tree.card("card3", "0x1234", "0x0001", "0x020000");  // a network controller
  fs::create_directories(tree.roots.sys / "class" / "drm" / "card0-DP-1");
  fs::create_directories(tree.roots.sys / "class" / "drm" / "renderD128" / "device");
  write_text(tree.roots.sys / "class" / "drm" / "renderD128" / "device" / "vendor", "0x1002");

  auto adapters = platform::display_adapters(tree.roots);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name,
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(adapters[0].memory_bytes, 17163091968ull);
  EXPECT_EQ(adapters[1].name, "Intel Corporation AlderLake-S GT1");
  EXPECT_FALSE(adapters[1].memory_bytes);
  EXPECT_EQ(adapters[2].name, "Intel Corporation (8086:9999)");
  // Without an entry in the database, the maker's name and the ids.
  EXPECT_EQ(adapters[3].name, "Virtio grafika (1af4:1050)");

  fs::remove(tree.dir.path() / "pci.ids");
  EXPECT_EQ(platform::display_adapters(tree.roots)[0].name, "AMD grafika (1002:73bf)");
}

}  // namespace
