#include "platform/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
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

  // "\s" is an escape of the text, not quoting: the program is "jiny", its argument "program".
  const fs::path program = dir.path() / "jiny";
  test_support::write_text(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  test_support::write_text(
      entry, "[Desktop Entry]\nExec=" + dir.path().string() + "/jiny\\sprogram --tray\n");
  EXPECT_EQ(autostart->status().path, program.string() + " program --tray");
  EXPECT_TRUE(autostart->status().enabled);
  // Hidden=true is how a desktop switches an entry off without deleting it.
  test_support::write_text(entry, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(autostart->status().enabled);
}

// What the entry names must really start: a program that is gone, or one that a reader looks
// for under its still escaped name, is no autostart.
TEST(XdgAutostart, AnEntryWhoseProgramCannotStartReadsAsNotEnabled) {
  test_support::TempDir dir;
  test_support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path entry = dir.path() / "autostart" / "orlenza.desktop";
  fs::create_directories(entry.parent_path());
  fs::create_directories(dir.path() / "100%");
  const std::string program = (dir.path() / "100%" / "orlenza").string();
  test_support::write_text(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string doubled = (dir.path() / "100%%" / "orlenza").string();
  struct Case {
    std::string exec;
    bool enabled;
  };
  for (const auto& [exec, enabled] :
       std::vector<Case>{{"sh -c true", true},
                         {"\"" + doubled + "\"", false},
                         {"/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" + doubled + "\"", true},
                         {"/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" + doubled + "-gone\"", false},
                         {(dir.path() / "gone").string(), false},
                         {"no-such-program-anywhere", false},
                         {"", false}}) {
    test_support::write_text(entry, "[Desktop Entry]\nExec=" + exec + "\n");
    EXPECT_EQ(platform::make_autostart()->status().enabled, enabled) << exec;
  }
}

// Program paths with characters that desktop entries quote or escape: every entry written is
// one GLib's reader accepts, and starting it runs exactly that program.
TEST(XdgAutostart, GlibStartsTheEntryWhateverThePath) {
  test_support::TempDir dir;
  test_support::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const fs::path entry = dir.path() / "autostart" / "orlenza.desktop";
  const fs::path started = dir.path() / "started";
  for (const std::string folder :
       {"bin", "Moje programy", "100%", "a%%b %u", "q\"d$x`y\\z", "tab\tnewline\nend"}) {
    SCOPED_TRACE(folder);
    const fs::path program = dir.path() / folder / "orlenza";
    fs::create_directories(program.parent_path());
    test_support::write_text(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + started.string() +
                                          ".tmp' && mv '" + started.string() + ".tmp' '" +
                                          started.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::remove(started);

    auto autostart = platform::make_autostart(program);
    autostart->set_enabled(true);
    auto status = autostart->status();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.path, platform::command_for(program));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << test_support::read_text(entry);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(test_support::read_text(started), program.string());
  }
}

TEST(XdgAutostart, AFolderThatCannotBeMadeIsAnError) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "file", "");
  test_support::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "file").string());
  EXPECT_THROW(platform::make_autostart()->set_enabled(true), platform::AutostartError);
}

}  // namespace
