#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(XdgAutostart, OnTwiceOffTwiceInTheUsersConfigFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  auto autostart = platform::make_autostart();
  const fs::path entry = dir.path() / "autostart" / "orlenza.desktop";

  auto off = autostart->status();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.path, "");
  EXPECT_TRUE(off.supported);

  const std::string command = platform::own_command();
  EXPECT_EQ(command, "\"" + fs::read_symlink("/proc/self/exe").string() + "\"");
  for (int i = 0; i < 2; ++i) {
    autostart->set_enabled(true);
    auto on = autostart->status();
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.path, command);
  }
  std::string text = test_support::read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + command + "\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  for (const auto& e : fs::directory_iterator(entry.parent_path()))
    EXPECT_EQ(e.path().filename(), "orlenza.desktop");  // no temporary file left behind

  for (int i = 0; i < 2; ++i) {
    autostart->set_enabled(false);
    EXPECT_FALSE(autostart->status().enabled);
  }
  EXPECT_FALSE(fs::exists(entry));
}

TEST(XdgAutostart, AnEntryOtherToolsWroteReadsBackAsItIs) {
  test_support::TempDir dir;
  test_support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path entry = dir.path() / "autostart" / "orlenza.desktop";
  fs::create_directories(entry.parent_path());
  auto autostart = platform::make_autostart();

  test_support::write_text(entry, "[Desktop Entry]\nExec=/opt/jiny\\sprogram --tray\n");
  EXPECT_EQ(autostart->status().path, "/opt/jiny program --tray");
  EXPECT_TRUE(autostart->status().enabled);
  // Hidden=true is how a desktop switches an entry off without deleting it.
  test_support::write_text(entry, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(autostart->status().enabled);
}

TEST(XdgAutostart, AFolderThatCannotBeMadeIsAnError) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "file", "");
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "file").string());
  EXPECT_THROW(platform::make_autostart()->set_enabled(true), platform::AutostartError);
}

}  // namespace
