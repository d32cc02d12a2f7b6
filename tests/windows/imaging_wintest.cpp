// Image preparation on Windows under Wine, on the native backend: a large photo reduced and
// turned by its EXIF orientation, the first page of a PDF, the optional types present, and the
// messages for what cannot be read. The fixtures are written here with libjpeg and by hand, as
// the main tree's fixtures need libvips and cairo.
#include <windows.h>

#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_agent/imaging.hpp"
#include "desktop_agent/imaging_backend.hpp"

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

fs::path put(const TempDir& dir, const std::wstring& name, const std::string& bytes) {
  const fs::path path = dir.path / name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Mid grey with a red block over the top-left tenth of each side, as a JPEG of quality 95.
std::string make_jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 128);
  for (int y = 0; y < height / 10; ++y)
    for (int x = 0; x < width / 10; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = 230, p[1] = 20, p[2] = 20;
    }
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = &pixels[static_cast<std::size_t>(info.next_scanline) * width * 3];
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  std::free(out);
  return jpeg;
}

// The same JPEG with an EXIF block that holds only the orientation, right after SOI.
std::string with_orientation(const std::string& jpeg, int orientation) {
  using namespace std::string_literals;
  const std::string tiff = "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0"s +
                           static_cast<char>(orientation) + "\0\0\0\0\0\0"s;
  const std::string body = "Exif\0\0"s + tiff;
  const std::size_t length = body.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1"s + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + body + jpeg.substr(2);
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Mean red minus mean green over a corner's tenth.
  bool red_at(bool right, bool bottom) const {
    long long red = 0, green = 0, n = 0;
    for (int y = 0; y < height / 10; ++y)
      for (int x = 0; x < width / 10; ++x) {
        const int px = right ? width - 1 - x : x;
        const int py = bottom ? height - 1 - y : y;
        const unsigned char* p = &rgb[(static_cast<std::size_t>(py) * width + px) * 3];
        red += p[0], green += p[1], ++n;
      }
    return n > 0 && (red - green) / n > 100;
  }
};

Decoded decode(const std::string& jpeg) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded d{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &d.rgb[static_cast<std::size_t>(info.output_scanline) * d.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

// One page of width × height points with a black square over its top-left tenth, its cross
// reference table at the right offsets.
std::string make_pdf(int width, int height) {
  const std::string content = "0 g 0 " + std::to_string(height * 9 / 10) + " " +
                              std::to_string(width / 10) + " " + std::to_string(height / 10) +
                              " re f\n";
  const std::vector<std::string> objects{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
          std::to_string(height) + "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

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
  TempDir dir;
  struct Case {
    std::wstring name;
    std::string bytes;
    int width, height;
    bool right, bottom;  // where the red or black corner ends up
    bool converted;
  };
  const std::string small = make_jpeg(1500, 1000);
  for (const auto& c : std::vector<Case>{
           {L"velká fotka.jpg", make_jpeg(4000, 3000), 2000, 1500, false, false, true},
           {L"otočená.JPG", with_orientation(small, 6), 1000, 1500, true, false, true},
           {L"vzhůru nohama.jpeg", with_orientation(small, 3), 1500, 1000, true, true, true},
           {L"malá.jpg", small, 1500, 1000, false, false, false},
       }) {
    SCOPED_TRACE(fs::path(c.name).string());
    const Prepared p = prepare_for_model(put(dir, c.name, c.bytes));
    EXPECT_EQ(p.converted, c.converted);
    EXPECT_FALSE(p.pages);
    if (!c.converted) {
      EXPECT_TRUE(p.data == c.bytes);
    }
    const Decoded d = decode(p.data);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_TRUE(d.red_at(c.right, c.bottom));
  }

  const Prepared page = prepare_for_model(put(dir, L"faktura.pdf", make_pdf(100, 100)));
  EXPECT_TRUE(page.converted);
  EXPECT_EQ(page.pages, 1);
  const Decoded rendered = decode(page.data);
  EXPECT_EQ(rendered.width, 300);  // three pixels per point
  EXPECT_EQ(rendered.height, 300);
}

TEST(WindowsImaging, SaysWhatCannotBeRead) {
  TempDir dir;
  EXPECT_EQ(message_of(put(dir, L"obrázek.gif", "GIF89a")), "Typ .gif se zatím nečte.");
  EXPECT_EQ(message_of(dir.path / L"chybí.jpg"), "Soubor nelze přečíst (FileNotFound).");
  EXPECT_EQ(message_of(put(dir, L"poškozené.pdf", "%PDF-1.4\nnothing\n")),
            "PDF nelze otevřít (DecodeError).");
  EXPECT_EQ(message_of(put(dir, L"poškozené.heic", "not a photo")),
            "Soubor HEIC nelze přečíst (DecodeError).");
}

}  // namespace
