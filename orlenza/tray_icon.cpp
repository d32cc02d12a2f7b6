#include "orlenza/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace orlenza {
namespace {

struct Rgba {
  double r, g, b, a;
};

constexpr Rgba from8(int r, int g, int b, int a = 255) {
  return {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

constexpr Rgba FRAME_FILL = from8(15, 23, 42);
constexpr Rgba FRAME_LINE = from8(6, 182, 212);
constexpr Rgba STAR_FILL = from8(56, 189, 248);

Rgba dot_fill(std::string_view state) {
  if (state == "amber") return from8(245, 158, 11);
  if (state == "red") return from8(244, 63, 94);
  if (state == "gray") return from8(148, 163, 184);
  return from8(16, 185, 129);
}

// The drawing's shapes over continuous coordinates, pixel (x, y) covering [x, x + 1] ×
// [y, y + 1]. Each answers whether a point lies inside.
struct Point {
  double x, y;
};

// Signed distance to a rounded square with centre `c`, half side `half` and corner radius `r`
// (negative inside).
double rounded_square_distance(Point p, double c, double half, double r) {
  const double qx = std::abs(p.x - c) - (half - r);
  const double qy = std::abs(p.y - c) - (half - r);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - r;
}

bool in_polygon(Point p, const std::array<Point, 8>& poly) {
  bool inside = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Point a = poly[i], b = poly[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
      inside = !inside;
  }
  return inside;
}

// The star's points name pixels; their centres lie half a pixel in.
constexpr std::array<Point, 8> STAR = {{{30.5, 16.5},
                                        {33.5, 27.5},
                                        {44.5, 30.5},
                                        {33.5, 33.5},
                                        {30.5, 44.5},
                                        {27.5, 33.5},
                                        {16.5, 30.5},
                                        {27.5, 27.5}}};

}  // namespace

platform::TrayImage create_tray_icon_image(std::string_view state, int size) {
  const int N = std::max(size, 1);
  // The shapes are given on the 64-pixel grid; other sizes scale it.
  const double unit = double(TRAY_ICON_SIZE) / N;
  // Drawn by area coverage, so that edges are smooth and the pixels are the same on every
  // system: 16 × 16 samples per grid pixel (at least 4 × 4 per pixel drawn).
  const int S = std::max(4, 16 * TRAY_ICON_SIZE / N);
  const Rgba dot = dot_fill(state);
  struct Layer {
    Rgba colour;
    bool (*inside)(Point);
  };
  // Bounding boxes include both corner pixels: the frame's box (6, 6)–(58, 58) covers the
  // continuous area [6, 59], centre 32.5. Its outline lies inside it, so the line's centre runs
  // half a width (1.5) further in; the dot's box (38, 38)–(56, 56) is [38, 57], centre 47.5.
  const std::array<Layer, 5> layers = {{
      {FRAME_FILL, [](Point p) { return rounded_square_distance(p, 32.5, 26.5, 14) <= 0; }},
      {FRAME_LINE,
       [](Point p) { return std::abs(rounded_square_distance(p, 32.5, 25, 12.5)) <= 1.5; }},
      {STAR_FILL, [](Point p) { return in_polygon(p, STAR); }},
      {dot, [](Point p) { return std::hypot(p.x - 47.5, p.y - 47.5) <= 9.5; }},
      {FRAME_FILL, [](Point p) { return std::abs(std::hypot(p.x - 47.5, p.y - 47.5) - 8.5) <= 1; }},
  }};
  platform::TrayImage image{N, N, std::vector<std::uint8_t>(std::size_t(N) * N * 4)};
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      // Premultiplied, each layer laid over what is below it by its coverage.
      double r = 0, g = 0, b = 0, a = 0;
      for (const auto& layer : layers) {
        int hits = 0;
        for (int j = 0; j < S; ++j)
          for (int i = 0; i < S; ++i)
            hits += layer.inside({(x + (i + 0.5) / S) * unit, (y + (j + 0.5) / S) * unit});
        const double cover = layer.colour.a * hits / (S * S);
        r = layer.colour.r * cover + r * (1 - cover);
        g = layer.colour.g * cover + g * (1 - cover);
        b = layer.colour.b * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      // The callers want straight RGBA.
      auto straight = [a](double c) {
        return static_cast<std::uint8_t>(a <= 0 ? 0
                                                : std::lround(std::clamp(c / a, 0.0, 1.0) * 255));
      };
      std::uint8_t* out = &image.rgba[(std::size_t(y) * N + x) * 4];
      out[0] = straight(r);
      out[1] = straight(g);
      out[2] = straight(b);
      out[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  return image;
}

namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// One image as an icon's bitmap: the header (its height counts the colour rows and the mask
// rows), blue-green-red-alpha rows from the bottom, then the 1-bit mask (set where fully
// transparent), each mask row padded to 32 bits.
std::string icon_bitmap(const platform::TrayImage& image) {
  const int n = image.width;
  std::string out;
  put32(out, 40);
  put32(out, n);
  put32(out, 2 * n);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  const std::size_t mask_row = (n + 31) / 32 * 4;
  put32(out, static_cast<std::uint32_t>(std::size_t(n) * n * 4 + mask_row * n));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = n - 1; y >= 0; --y)
    for (int x = 0; x < n; ++x) {
      const std::uint8_t* p = &image.rgba[(std::size_t(y) * n + x) * 4];
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[3]);
    }
  for (int y = n - 1; y >= 0; --y) {
    std::string row(mask_row, '\0');
    for (int x = 0; x < n; ++x)
      if (image.rgba[(std::size_t(y) * n + x) * 4 + 3] == 0) row[x / 8] |= char(0x80 >> (x % 8));
    out += row;
  }
  return out;
}

}  // namespace

std::string icon_file(const std::vector<platform::TrayImage>& images) {
  std::vector<std::string> bitmaps;
  for (const auto& image : images) bitmaps.push_back(icon_bitmap(image));
  std::string out;
  put16(out, 0);
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<unsigned>(images.size()));
  std::size_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    // 256 is written as 0.
    const auto side = static_cast<char>(images[i].width & 0xff);
    out += side;
    out += side;
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(bitmaps[i].size()));
    put32(out, static_cast<std::uint32_t>(offset));
    offset += bitmaps[i].size();
  }
  for (const auto& bitmap : bitmaps) out += bitmap;
  return out;
}

}  // namespace orlenza
