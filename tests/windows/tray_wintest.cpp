// The notification-area icon under Wine: the Win32 icon carries exactly the pixels of the
// Linux drawing of every state (the main tree's dump_tray_icon writes them; tests/windows/run
// names the file in ZK_TRAY_ICONS), and the icon's thread lives from show() to remove().
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <thread>

#include "platform/tray.hpp"
#include "platform/windows/icon.hpp"
#include "tests/support/eventually.hpp"

namespace {

std::vector<platform::TrayImage> linux_drawings() {
  const char* file = std::getenv("ZK_TRAY_ICONS");
  if (!file || !*file) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<platform::TrayImage> images;
  for (;;) {
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    auto word = [&](int at) {
      return static_cast<int>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                              header[at + 3] << 24);
    };
    platform::TrayImage image{word(0), word(4), {}};
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    in.read(reinterpret_cast<char*>(image.rgba.data()),
            static_cast<std::streamsize>(image.rgba.size()));
    images.push_back(std::move(image));
  }
  return images;
}

// The icon's colour bitmap read back as straight RGBA.
std::vector<std::uint8_t> icon_pixels(HICON icon, int width, int height) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {};
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -height;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
  HDC dc = GetDC(nullptr);
  const int rows = GetDIBits(dc, info.hbmColor, 0, height, bgra.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != height) return {};
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

TEST(WindowsTrayIcon, IconCarriesTheLinuxDrawing) {
  const auto images = linux_drawings();
  ASSERT_EQ(images.size(), 4u) << "ZK_TRAY_ICONS must name the drawings of dump_tray_icon";
  for (const auto& image : images) {
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    HICON icon = platform::windows::make_icon(image);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon_pixels(icon, image.width, image.height), image.rgba);
    DestroyIcon(icon);
  }
}

TEST(WindowsTrayIcon, InconsistentImageMakesNoIcon) {
  EXPECT_EQ(platform::windows::make_icon({}), nullptr);
  EXPECT_EQ(platform::windows::make_icon({2, 2, std::vector<std::uint8_t>(15)}), nullptr);
}

TEST(WindowsTrayIcon, LivesOnItsOwnThreadUntilRemoved) {
  platform::TrayImage image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 200)};
  auto tray = platform::make_tray_icon("Orlenza");
  tray->set_tooltip("before show: nothing");
  tray->show(image, "Orlenza — Tento počítač",
             {{"Otevřít Orlenza", [] {}, true}, {"", nullptr, false}, {"Ukončit", [] {}, false}});
  HWND owner = FindWindowW(L"ZentadokStudioTray", nullptr);
  ASSERT_NE(owner, nullptr);
  DWORD thread = GetWindowThreadProcessId(owner, nullptr);
  EXPECT_NE(thread, GetCurrentThreadId());
  tray->set_image(image);
  tray->set_tooltip(std::string(500, 'x'));
  tray->notify("Orlenza běží dál", std::string(1000, 'y'));
  tray->remove();
  tray->remove();
  tray.reset();
  EXPECT_EQ(FindWindowW(L"ZentadokStudioTray", nullptr), nullptr);
}

// What the thread is called, as debuggers see it.
std::wstring thread_name(DWORD id) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  std::wstring name;
  PWSTR text = nullptr;
  if (get && thread && SUCCEEDED(get(thread, &text)) && text) {
    name = text;
    LocalFree(text);
  }
  if (thread) CloseHandle(thread);
  return name;
}

TEST(WindowsTrayIcon, ActivationRunsTheDefaultItemWhichMayEndTheIcon) {
  platform::TrayImage image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 90)};
  std::unique_ptr<platform::TrayIcon> tray = platform::make_tray_icon("Orlenza");
  std::promise<DWORD> ran_on;
  bool other_ran = false;
  // The quit of the tray menu destroys the icon from its own thread.
  tray->show(image, "Orlenza",
             {{"Pozastavit", [&] { other_ran = true; }, false},
              {"Otevřít Orlenza",
               [&] {
                 tray.reset();
                 ran_on.set_value(GetCurrentThreadId());
               },
               true}});
  HWND owner = FindWindowW(L"ZentadokStudioTray", nullptr);
  ASSERT_NE(owner, nullptr);
  const DWORD tray_thread = GetWindowThreadProcessId(owner, nullptr);
  EXPECT_EQ(thread_name(tray_thread), L"studio-tray");
  // What the shell sends for a left click on the icon (NOTIFYICON_VERSION_4).
  PostMessageW(owner, WM_APP + 1, 0, MAKELPARAM(NIN_SELECT, 1));
  auto done = ran_on.get_future();
  ASSERT_EQ(done.wait_for(test_support::PATIENCE), std::future_status::ready);
  EXPECT_EQ(done.get(), tray_thread);
  EXPECT_FALSE(other_ran);
  // The loop ends on its own after the action returned.
  EXPECT_TRUE(test_support::eventually([&] { return !IsWindow(owner); }));
}

}  // namespace
