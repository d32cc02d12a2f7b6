#include "orlenza/tray.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "desktop_agent/engine_look.hpp"
#include "platform/threads.hpp"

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

platform::TrayImage create_tray_icon_image(std::string_view state) {
  constexpr int N = TRAY_ICON_SIZE;
  // Drawn by area coverage, 16 × 16 samples per pixel, so that edges are smooth and the
  // pixels are the same on every system (the icon needs no drawing library).
  constexpr int S = 16;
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
          for (int i = 0; i < S; ++i) hits += layer.inside({x + (i + 0.5) / S, y + (j + 0.5) / S});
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

std::pair<std::string, std::string> map_state_to_tray(std::string_view public_state) {
  const auto look = desktop_agent::engine_look(public_state);
  return {std::string(look.colour), std::string(look.text)};
}

std::vector<platform::TrayMenuItem> tray_menu(const TrayCallbacks& c) {
  return {
      {"Otevřít Orlenza", c.on_open_window, true},
      {},
      {"Spustit teď", c.on_run_now},
      {"Pozastavit / Pokračovat", c.on_toggle_pause},
      {"Otevřít složku s doklady", c.on_open_folder},
      {},
      {"Ukončit", c.on_quit},
  };
}

StudioTray::StudioTray(TrayCallbacks callbacks, TrayIconFactory make_icon)
    : callbacks_(std::move(callbacks)),
      make_icon_(make_icon ? std::move(make_icon) : TrayIconFactory(platform::make_tray_icon)) {}

StudioTray::~StudioTray() { stop(); }

void StudioTray::start() {
  std::lock_guard lock(mutex_);
  if (icon_ || stopped_) return;
  icon_ = make_icon_(std::string(TRAY_NAME));
  if (!icon_) return;
  icon_->show(create_tray_icon_image(current_state_), std::string(TRAY_TOOLTIP),
              tray_menu(callbacks_));
}

void StudioTray::set_state(const std::string& state, const std::optional<std::string>& tooltip) {
  auto image = create_tray_icon_image(state);
  std::lock_guard lock(mutex_);
  current_state_ = state;
  if (!icon_) return;
  icon_->set_image(image);
  if (tooltip && !tooltip->empty()) icon_->set_tooltip("Orlenza — " + *tooltip);
}

void StudioTray::notify(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (icon_) icon_->notify(title, message);
}

void StudioTray::stop() {
  std::unique_ptr<platform::TrayIcon> icon;
  {
    std::lock_guard lock(mutex_);
    if (icon_) stopped_ = true;
    icon = std::move(icon_);
  }
  if (icon) icon->remove();
}

std::string StudioTray::current_state() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

StatusWatcher::StatusWatcher(std::function<std::string()> read_public_state, StudioTray& tray,
                             const std::atomic<bool>& quitting, std::chrono::milliseconds interval,
                             std::function<std::optional<std::string>()> read_tooltip)
    : read_public_state_(std::move(read_public_state)),
      read_tooltip_(std::move(read_tooltip)),
      tray_(tray),
      quitting_(quitting),
      interval_(interval) {}

StatusWatcher::~StatusWatcher() { stop(); }

void StatusWatcher::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void StatusWatcher::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
    thread.join();
  else if (thread.joinable())
    thread.detach();
}

void StatusWatcher::run() {
  platform::set_thread_name("tray-watcher");
  std::unique_lock lock(mutex_);
  while (!quitting_ && !stop_) {
    lock.unlock();
    try {
      auto [key, text] = map_state_to_tray(read_public_state_());
      if (read_tooltip_)
        if (auto words = read_tooltip_(); words && !words->empty()) text = std::move(*words);
      tray_.set_state(key, text);
    } catch (...) {
      // The icon keeps its last picture until a later pass succeeds.
    }
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_ || quitting_.load(); });
  }
}

}  // namespace orlenza
