// The window on Windows is Edge's app window: msedge.exe found through the system's
// registration (a registry of the Wine prefix prepared here), the arguments it gets, and the
// default browser when Edge is missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui_thread.hpp"
#include "platform/window.hpp"
#include "platform/windows/edge.hpp"
#include "platform/windows/wide.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
const wchar_t* APP_PATHS = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

fs::path own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

// A folder of its own under the temporary folder, removed at the end.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("zk-edge-" + std::to_string(GetCurrentProcessId()));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The App Paths default value under `root` for the life of the object (none: no key).
class Registration {
 public:
  Registration(HKEY root, const std::optional<std::wstring>& value) : root_(root) {
    RegDeleteTreeW(root_, APP_PATHS);
    if (!value) return;
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(root_, APP_PATHS, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                             static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~Registration() { RegDeleteTreeW(root_, APP_PATHS); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  HKEY root_;
};

platform::WindowOptions test_window() {
  platform::WindowOptions options;
  options.title = "Orlenza test";
  options.url = "http://127.0.0.1:9/";
  return options;
}

TEST(EdgeWindow, MsEdgeIsFoundThroughItsRegistration) {
  Scratch scratch;
  const fs::path user_edge = scratch.path / "user" / "msedge.exe";
  const fs::path machine_edge = scratch.path / "machine" / "msedge.exe";
  for (const auto& file : {user_edge, machine_edge}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  const std::wstring missing = (scratch.path / "gone" / "msedge.exe").wstring();
  struct Case {
    const char* name;
    std::optional<std::wstring> user, machine;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"none registered", std::nullopt, std::nullopt, std::nullopt},
      {"the user's", user_edge.wstring(), std::nullopt, user_edge},
      {"the machine's", std::nullopt, machine_edge.wstring(), machine_edge},
      {"the user's before the machine's", user_edge.wstring(), machine_edge.wstring(), user_edge},
      {"in quotes", L"\"" + user_edge.wstring() + L"\"", std::nullopt, user_edge},
      {"a file that is gone", missing, std::nullopt, std::nullopt},
      {"a missing user file falls to the machine's", missing, machine_edge.wstring(), machine_edge},
      {"a relative path", L"msedge.exe", std::nullopt, std::nullopt},
      {"empty", L"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Registration user(HKEY_CURRENT_USER, c.user);
    Registration machine(HKEY_LOCAL_MACHINE, c.machine);
    EXPECT_EQ(platform::windows::registered_edge(), c.found) << c.name;
  }
}

TEST(EdgeWindow, ArgumentsMakeAnAppWindowOnOurOwnProfile) {
  const std::wstring old = [] {
    wchar_t value[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH);
    return std::wstring(value, n < MAX_PATH ? n : 0);
  }();
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\Jana Nováková\\AppData\\Local");
  const fs::path profile = platform::windows::edge_profile_folder();
  SetEnvironmentVariableW(L"LOCALAPPDATA", old.empty() ? nullptr : old.c_str());
  EXPECT_EQ(profile.wstring(), L"C:\\Users\\Jana Nováková\\AppData\\Local\\Zentadok\\EdgeProfile");

  const std::vector<std::string> expected = {
      "--app=http://127.0.0.1:4321/?token=abc#/",
      "--window-size=1080,740",
      "--user-data-dir=C:\\Users\\Jana Nováková\\AppData\\Local\\Zentadok\\EdgeProfile",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
  };
  EXPECT_EQ(platform::windows::edge_app_arguments("http://127.0.0.1:4321/?token=abc#/", 1080, 740,
                                                  profile),
            expected);
}

// The http handler for the life of the object: the default browser. Windows reads the user's
// classes first; Wine 8 shows none of them in HKEY_CLASSES_ROOT and reads only the machine's,
// whose earlier handler (winebrowser, which would start the host's browser) comes back after.
class DefaultBrowser {
 public:
  explicit DefaultBrowser(const fs::path& program) {
    const std::wstring command = L"\"" + program.wstring() + L"\" \"%1\"";
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, KEY, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      std::wstring value(size / sizeof(wchar_t), L'\0');
      if (RegGetValueW(HKEY_LOCAL_MACHINE, KEY, nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                       &size) == ERROR_SUCCESS) {
        value.resize(wcsnlen(value.c_str(), value.size()));
        machine_before_ = value;
      }
    }
    set(HKEY_CURRENT_USER, KEY, command);
    set(HKEY_LOCAL_MACHINE, KEY, command);
  }
  ~DefaultBrowser() {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\http");
    if (machine_before_)
      set(HKEY_LOCAL_MACHINE, KEY, *machine_before_);
    else
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, KEY, nullptr);
  }
  DefaultBrowser(const DefaultBrowser&) = delete;
  DefaultBrowser& operator=(const DefaultBrowser&) = delete;

 private:
  static void set(HKEY root, const wchar_t* path, const std::wstring& command) {
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // Under either root.
  static constexpr const wchar_t* KEY = L"Software\\Classes\\http\\shell\\open\\command";
  std::optional<std::wstring> machine_before_;
};

// The lines a stand-in program wrote, once it has (generous: a thread and a process under a
// busy Wine lie between).
std::optional<std::vector<std::string>> arguments_written(const fs::path& log) {
  if (!test_support::eventually([&] { return fs::exists(log); }, std::chrono::seconds(60)))
    return std::nullopt;
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The window itself starts the registered Edge with those arguments, or, without Edge, hands
// the address to the default browser.
TEST(EdgeWindow, TheWindowStartsTheRegisteredEdgeOrElseTheDefaultBrowser) {
  Scratch scratch;
  for (const char* name : {"msedge.exe", "browser.exe"})
    fs::copy_file(own_folder() / "zk_child.exe", scratch.path / name);
  DefaultBrowser browser(scratch.path / "browser.exe");
  Registration machine(HKEY_LOCAL_MACHINE, std::nullopt);
  ASSERT_TRUE(platform::open_display());

  struct Case {
    const char* name;
    bool edge_registered;
    std::vector<std::string> first_arguments;
  };
  const Case cases[] = {
      {"Edge", true, {"--app=http://127.0.0.1:9/", "--window-size=1080,740"}},
      {"the default browser", false, {"http://127.0.0.1:9/"}},
  };
  for (const auto& c : cases) {
    const fs::path log = scratch.path / (std::string(c.name) + ".txt");
    SetEnvironmentVariableW(L"ZK_FAKE_EDGE_LOG", log.wstring().c_str());
    Registration user(HKEY_CURRENT_USER,
                      c.edge_registered
                          ? std::optional<std::wstring>((scratch.path / "msedge.exe").wstring())
                          : std::nullopt);
    auto window = platform::make_window(test_window());
    auto written = arguments_written(log);
    ASSERT_TRUE(written) << c.name << " was not started";
    ASSERT_GE(written->size(), c.first_arguments.size()) << c.name;
    EXPECT_EQ(
        std::vector<std::string>(written->begin(), written->begin() + c.first_arguments.size()),
        c.first_arguments)
        << c.name;
    window.reset();
  }
}

// The process ids a stand-in Edge wrote beside its arguments: its own and its helper's.
std::vector<DWORD> stand_in_processes(const fs::path& log) {
  std::ifstream in(fs::path(log.wstring() + L".pids"));
  std::vector<DWORD> ids;
  for (DWORD id; in >> id;) ids.push_back(id);
  return ids;
}

bool running(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

bool all_gone(const std::vector<DWORD>& ids) {
  return std::none_of(ids.begin(), ids.end(), running);
}

struct FoundWindows {
  DWORD process;
  std::vector<HWND> windows;
};

std::vector<HWND> visible_windows_of(DWORD process) {
  FoundWindows found{process, {}};
  EnumWindows(
      [](HWND window, LPARAM param) {
        auto* f = reinterpret_cast<FoundWindows*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == f->process && IsWindowVisible(window)) f->windows.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

// An Edge that the user started: not ours, and nothing of ours may end it.
struct UsersEdge {
  PROCESS_INFORMATION info{};
  explicit UsersEdge(const fs::path& program) {
    std::wstring command = L"\"" + program.wstring() + L"\" linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
  }
  ~UsersEdge() {
    if (!info.hProcess) return;
    TerminateProcess(info.hProcess, 0);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
};

// Hidden, the window costs nothing: Edge and every process it started end, an Edge of the
// user's stays; shown again, Edge starts on the address that brings the page back to its screen.
// When the user closes Edge's window, what Edge left goes and the closing handler is asked;
// its yes destroys the window and run() returns.
TEST(EdgeWindow, HideEndsEdgeAndItsProcessesAndShowStartsItOnTheRememberedScreen) {
  Scratch scratch;
  const fs::path edge = scratch.path / "msedge.exe";
  fs::copy_file(own_folder() / "zk_child.exe", edge);
  Registration user(HKEY_CURRENT_USER, edge.wstring());
  Registration machine(HKEY_LOCAL_MACHINE, std::nullopt);
  ASSERT_TRUE(platform::open_display());
  UsersEdge users_edge(edge);

  const std::string back = "http://127.0.0.1:9/#token=abc&screen=/nastaveni";
  auto options = test_window();
  std::atomic<int> asked_back{0};
  options.return_url = [&](const std::string&) {
    ++asked_back;
    return back;
  };
  const auto log_for = [&](const char* name) {
    const fs::path log = scratch.path / (std::string(name) + ".txt");
    SetEnvironmentVariableW(L"ZK_FAKE_EDGE_LOG", log.wstring().c_str());
    return log;
  };
  fs::path log = log_for("first");
  auto window = platform::make_window(options);
  std::atomic<int> closings{0};
  window->set_closing_handler([&] {
    ++closings;
    return true;
  });

  std::thread driver([&] {
    const auto finish = [&] { window->destroy(); };
    auto written = arguments_written(log);
    if (!written) {
      ADD_FAILURE() << "Edge was not started";
      return finish();
    }
    EXPECT_EQ(written->front(), "--app=http://127.0.0.1:9/");
    const auto first = stand_in_processes(log);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_FALSE(all_gone(first));

    window->hide();
    EXPECT_TRUE(test_support::eventually([&] { return all_gone(first); }))
        << "Edge's processes outlived hide()";
    EXPECT_TRUE(running(users_edge.info.dwProcessId)) << "the user's own Edge was ended";

    log = log_for("again");
    window->restore();
    window->show();
    written = arguments_written(log);
    if (!written) {
      ADD_FAILURE() << "show() did not start Edge again";
      return finish();
    }
    EXPECT_EQ(written->front(), "--app=" + back);
    EXPECT_EQ(asked_back.load(), 1);
    const auto again = stand_in_processes(log);
    ASSERT_EQ(again.size(), 2u);
    // A second show() while Edge runs brings its window forward, no second Edge.
    window->show();

    // The user closes Edge's window.
    std::vector<HWND> shown;
    EXPECT_TRUE(test_support::eventually([&] {
      shown = visible_windows_of(again.front());
      return !shown.empty();
    }));
    for (HWND w : shown) PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_TRUE(test_support::eventually([&] { return all_gone(again); }))
        << "what Edge left outlived its window";
    if (!test_support::eventually([&] { return closings.load() > 0; })) {
      ADD_FAILURE() << "the closing handler was not asked";
      finish();
    }
  });
  // run() returns once the handler's yes has destroyed the window, from the window's own thread.
  window->run();
  driver.join();
  EXPECT_EQ(closings.load(), 1);
  EXPECT_EQ(asked_back.load(), 1);
  EXPECT_TRUE(running(users_edge.info.dwProcessId));
}

}  // namespace
