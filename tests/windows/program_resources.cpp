// The resources of orlenza.exe as Windows reads them: an icon group with the program's icon at
// 16, 32, 48 and 256 pixels, each the tray's own drawing, and the version information with the
// project's version, the product's name and its Czech description.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "orlenza/tray_icon.hpp"
#include "zentadok_version.hpp"

namespace {

// The program of this build, given as its path on the build machine (Z: is its root).
std::wstring program_path() {
  std::string path = "Z:" + std::string(ORLENZA_EXE_PATH);
  std::replace(path.begin(), path.end(), '/', '\\');
  return base::path_from_utf8(path).wstring();
}

struct Module {
  HMODULE handle = LoadLibraryExW(program_path().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle) FreeLibrary(handle);
  }
};

// The icon's colour bitmap read back as straight RGBA, with its size.
platform::TrayImage icon_image(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {};
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  platform::TrayImage image{bitmap.bmWidth, bitmap.bmHeight, {}};
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = image.width;
  bmi.bmiHeader.biHeight = -image.height;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  HDC dc = GetDC(nullptr);
  const int rows =
      GetDIBits(dc, info.hbmColor, 0, image.height, image.rgba.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != image.height) return {};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

TEST(ProgramResources, TheIconGroupHoldsTheDrawingAtEachSize) {
  Module program;
  ASSERT_NE(program.handle, nullptr) << GetLastError();
  // The group's directory: reserved, type 1, count, then 14-byte entries (width, height, colours,
  // reserved, planes, bits per pixel, size, id).
  HRSRC found = FindResourceW(program.handle, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(found, nullptr);
  const auto* group =
      static_cast<const std::uint8_t*>(LockResource(LoadResource(program.handle, found)));
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group[2], 1);
  const int count = group[4] | (group[5] << 8);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* entry = group + 6 + 14 * i;
    sizes.push_back(entry[0] == 0 ? 256 : entry[0]);
    EXPECT_EQ(entry[6] | (entry[7] << 8), 32) << "bits per pixel of entry " << i;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));

  for (int size : orlenza::PROGRAM_ICON_SIZES) {
    SCOPED_TRACE(size);
    auto* icon = static_cast<HICON>(
        LoadImageW(program.handle, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << GetLastError();
    const auto image = icon_image(icon);
    DestroyIcon(icon);
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.height, size);
    // Drawn by the build machine's compiler and library: the last bit of a coverage may differ.
    const auto expected = orlenza::create_tray_icon_image("green", size);
    int worst = 0;
    for (std::size_t i = 0; i < expected.rgba.size(); ++i)
      worst = std::max(worst, std::abs(int(image.rgba[i]) - int(expected.rgba[i])));
    EXPECT_LE(worst, 2);
  }
}

std::wstring version_text(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040504B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramResources, TheVersionInformationReadsBack) {
  const std::wstring path = program_path();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, std::string(base::PROGRAM_VERSION));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::wstring version = base::path_from_utf8(base::PROGRAM_VERSION).wstring();
  EXPECT_EQ(version_text(info, L"ProductName"), L"Orlenza");
  EXPECT_EQ(version_text(info, L"ProductVersion"), version);
  EXPECT_EQ(version_text(info, L"FileVersion"), version);
  EXPECT_EQ(version_text(info, L"FileDescription"), L"Orlenza \u2013 agent doklad\u016f");
  EXPECT_EQ(version_text(info, L"OriginalFilename"), L"orlenza.exe");
}

}  // namespace
