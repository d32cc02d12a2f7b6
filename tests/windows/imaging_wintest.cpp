// Image preparation on Windows under Wine as the program calls it: the native backend with the
// optional types present, documents under Czech names (UTF-16 paths), and the messages for what
// cannot be read. The main tree's imaging tests run here as well (win_engine_tests).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_agent/imaging.hpp"
#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_agent::ImagingError;
using desktop_agent::prepare_for_model;
using desktop_agent::Prepared;

struct TempDir {
  fs::path path;
  TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path = fs::path(base) / (L"zk-obrazky-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64()) + L"-Účtenky");
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the returned path is used.
fs::path put(const TempDir& dir, const std::wstring& name, const std::string& bytes) {
  const fs::path path = dir.path / name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Only ImagingError is turned into text; another exception type fails the test. The fallback text
// differs from the expected messages, so an unexpected success shows up as a mismatch.
std::string message_of(const fs::path& path) {
  try {
    prepare_for_model(path);
  } catch (const ImagingError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(WindowsImaging, TheProgramUsesTheNativeBackendWithHeicAndPdf) {
  EXPECT_EQ(desktop_agent::imaging_detail::selected_backend().name, "native");
  EXPECT_TRUE(desktop_agent::can_read(".heic"));
  EXPECT_TRUE(desktop_agent::can_read(".pdf"));
}

TEST(WindowsImaging, PreparesPhotosAndPdfs) {
  using test_support::RasterFixture;
  using test_support::Size;
  TempDir dir;
  struct Case {
    std::wstring name;
    std::string bytes;
    Size size;
    std::string corner;  // where the red (photo) or black (page) corner ends up
    bool converted;
  };
  const std::string small = test_support::make_raster(RasterFixture(1500, 1000));
  // The large photo is halved from 4000 by 3000. Orientation 6 is a quarter turn clockwise: the
  // sides swap and the top left corner moves to the top right. Orientation 3 is a half turn: the
  // size stays and the corner moves to the bottom right. Both turned photos count as converted
  // although they are no larger than the small one, which passes through untouched. The 100 by 100
  // page comes out three times as large.
  for (const auto& c : std::vector<Case>{
           {L"velká fotka.jpg",
            test_support::make_raster(RasterFixture(4000, 3000)),
            {2000, 1500, 3},
            "TL",
            true},
           {L"otočená.JPG",
            test_support::make_raster(RasterFixture(1500, 1000).oriented(6)),
            {1000, 1500, 3},
            "TR",
            true},
           {L"vzhůru nohama.jpeg",
            test_support::make_raster(RasterFixture(1500, 1000).oriented(3)),
            {1500, 1000, 3},
            "BR",
            true},
           {L"malá.jpg", small, {1500, 1000, 3}, "TL", false},
           {L"faktura.pdf", test_support::make_pdf({100, 100}), {300, 300, 3}, "TL", true},
       }) {
    SCOPED_TRACE(fs::path(c.name).string());
    const Prepared p = prepare_for_model(put(dir, c.name, c.bytes));
    EXPECT_EQ(p.converted, c.converted);
    if (!c.converted) {
      // An unconverted photo must come back byte for byte. Comparing inside EXPECT_TRUE keeps a
      // failure from printing the whole image.
      EXPECT_TRUE(p.data == c.bytes);
    }
    EXPECT_EQ(test_support::image_size(p.data), c.size);
    // The extension decides which corner colour is looked for and whether a page count is due: 1
    // for the PDF, no value for a photo.
    const bool page = c.name.ends_with(L".pdf");
    EXPECT_EQ(page ? test_support::dark_corner(p.data) : test_support::red_corner(p.data),
              c.corner);
    EXPECT_EQ(p.pages, page ? std::optional<int>(1) : std::nullopt);
  }
}

TEST(WindowsImaging, SaysWhatCannotBeRead) {
  TempDir dir;
  EXPECT_EQ(message_of(put(dir, L"obrázek.gif", "GIF89a")), "Typ .gif se zatím nečte.");
  EXPECT_EQ(message_of(dir.path / L"chybí.jpg"), "Soubor nelze přečíst (FileNotFound).");
  // The header is that of a PDF but no document follows, so the failure comes from decoding and
  // not from the file type.
  EXPECT_EQ(message_of(put(dir, L"poškozené.pdf", "%PDF-1.4\nnothing\n")),
            "PDF nelze otevřít (DecodeError).");
  // The .heic type itself is readable here, so bad content must give the decoding message rather
  // than the one for an unsupported type.
  EXPECT_EQ(message_of(put(dir, L"poškozené.heic", "not a photo")),
            "Soubor HEIC nelze přečíst (DecodeError).");
}

}  // namespace
