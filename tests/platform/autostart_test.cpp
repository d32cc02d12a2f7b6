// Starting with the system: on and off are repeatable, an entry another tool wrote reads back as
// it stands, and a place that cannot be written is refused with the system's text and nothing
// is made. On Linux the freedesktop entry in the user's config folder, on Windows the value in
// the per-user Run key. One body for Linux and Windows; where the entry lives is in Place.
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "platform/folders.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <gio/gdesktopappinfo.h>

#include "tests/support/eventually.hpp"
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void ensure_run_key() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

bool run_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The value "Zentadok Studio" in the per-user Run key, absent at the start.
struct Place {
  Place() {
    ensure_run_key();
    platform::make_autostart()->set_enabled(false);
  }
  ~Place() { ensure_run_key(); }
  // The value as another tool wrote it, and how it reads back.
  std::pair<std::string, std::string> foreign() {
    const std::wstring value = L"C:\\Jiný program\\zentadok.exe --tray";
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"Zentadok Studio", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    return {"C:\\Jiný program\\zentadok.exe --tray", "C:\\Jiný program\\zentadok.exe --tray"};
  }
  // No Run key at all: it is not for this program to create.
  void make_unwritable() { ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, RUN_KEY), ERROR_SUCCESS); }
  bool entry_made() const { return run_key_exists(); }
  // What own_command quotes: the running program.
  static std::string own_program() { return base::to_utf8(platform::program_path()); }
};

#else

// "orlenza.desktop" in the autostart folder of a fresh XDG_CONFIG_HOME.
struct Place {
  test_support::TempDir dir;
  test_support::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  fs::path entry = dir.path() / "autostart" / "orlenza.desktop";

  // An entry another tool wrote: "\s" is an escape of the text, not quoting, so the program is
  // "jiny" and its argument "program".
  std::pair<std::string, std::string> foreign() {
    fs::create_directories(entry.parent_path());
    const fs::path program = dir.path() / "jiny";
    test_support::write_text(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    test_support::write_text(
        entry, "[Desktop Entry]\nExec=" + dir.path().string() + "/jiny\\sprogram --tray\n");
    return {dir.path().string() + "/jiny\\sprogram --tray", program.string() + " program --tray"};
  }
  // The config folder is a file: no autostart folder can be made in it.
  std::optional<test_support::ScopedEnv> blocked;
  void make_unwritable() {
    test_support::write_text(dir.path() / "file", "");
    blocked.emplace("XDG_CONFIG_HOME", (dir.path() / "file").string());
  }
  bool entry_made() const { return fs::exists(dir.path() / "file" / "autostart"); }
  static std::string own_program() { return fs::read_symlink("/proc/self/exe").string(); }
};

#endif

TEST(Autostart, OnTwiceOffTwice) {
  Place place;
  auto autostart = platform::make_autostart();
  ASSERT_TRUE(autostart->supported());
  auto off = autostart->status();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.path, "");
  EXPECT_TRUE(off.supported);

  const std::string command = platform::own_command();
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command.front(), '"');
  EXPECT_EQ(command.back(), '"');
  EXPECT_EQ(command, "\"" + Place::own_program() + "\"");
  for (int round = 0; round < 2; ++round) {
    autostart->set_enabled(true);
    auto on = autostart->status();
    EXPECT_TRUE(on.enabled);
    EXPECT_EQ(on.path, command);
    EXPECT_TRUE(on.supported);
  }
#ifndef _WIN32
  std::string text = test_support::read_text(place.entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + command + "\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  for (const auto& e : fs::directory_iterator(place.entry.parent_path()))
    EXPECT_EQ(e.path().filename(), "orlenza.desktop");  // no temporary file left behind
#endif

  for (int round = 0; round < 2; ++round) {
    EXPECT_NO_THROW(autostart->set_enabled(false));
    auto status = autostart->status();
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.path, "");
  }
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(place.entry));
#endif
}

TEST(Autostart, AnEntryOtherToolsWroteReadsBackAsItIs) {
  Place place;
  const auto [written, read_back] = place.foreign();
  auto status = platform::make_autostart()->status();
  EXPECT_TRUE(status.enabled) << written;
  EXPECT_EQ(status.path, read_back);
  platform::make_autostart()->set_enabled(false);
}

TEST(Autostart, APlaceThatCannotBeWrittenIsRefusedAndNotMade) {
  Place place;
  place.make_unwritable();
  auto autostart = platform::make_autostart();
  EXPECT_FALSE(autostart->status().enabled);
  try {
    autostart->set_enabled(true);
    ADD_FAILURE() << "no error";
  } catch (const platform::AutostartError& e) {
    EXPECT_NE(std::string(e.what()), "");
    EXPECT_EQ(std::string(e.what()).find("Windows error"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(place.entry_made());
}

#ifndef _WIN32

TEST(XdgAutostart, HiddenIsHowADesktopSwitchesAnEntryOff) {
  Place place;
  fs::create_directories(place.entry.parent_path());
  test_support::write_text(place.entry, "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(platform::make_autostart()->status().enabled);
}

// What the entry names must really start: a program that is gone, or one that a reader looks
// for under its still escaped name, is no autostart.
TEST(XdgAutostart, AnEntryWhoseProgramCannotStartReadsAsNotEnabled) {
  Place place;
  const fs::path& dir = place.dir.path();
  fs::create_directories(place.entry.parent_path());
  fs::create_directories(dir / "100%");
  const std::string program = (dir / "100%" / "orlenza").string();
  test_support::write_text(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::string doubled = (dir / "100%%" / "orlenza").string();
  struct Case {
    std::string exec;
    bool enabled;
  };
  for (const auto& [exec, enabled] :
       std::vector<Case>{{"sh -c true", true},
                         {"\"" + doubled + "\"", false},
                         {"/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" + doubled + "\"", true},
                         {"/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"" + doubled + "-gone\"", false},
                         {(dir / "gone").string(), false},
                         {"no-such-program-anywhere", false},
                         {"", false}}) {
    test_support::write_text(place.entry, "[Desktop Entry]\nExec=" + exec + "\n");
    EXPECT_EQ(platform::make_autostart()->status().enabled, enabled) << exec;
  }
}

// Program paths with characters that desktop entries quote or escape: every entry written is
// one GLib's reader accepts, and starting it runs exactly that program.
TEST(XdgAutostart, GlibStartsTheEntryWhateverThePath) {
  Place place;
  const fs::path& dir = place.dir.path();
  const fs::path started = dir / "started";
  for (const std::string folder :
       {"bin", "Moje programy", "100%", "a%%b %u", "q\"d$x`y\\z", "tab\tnewline\nend"}) {
    SCOPED_TRACE(folder);
    const fs::path program = dir / folder / "orlenza";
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

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(place.entry.c_str());
    ASSERT_NE(info, nullptr) << test_support::read_text(place.entry);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(test_support::read_text(started), program.string());
  }
}

#endif

}  // namespace
