#include "orlenza/tray.hpp"

#include <cairo.h>

#include <array>
#include <cmath>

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

void set_colour(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A rounded rectangle over the continuous area [x0, x1] × [y0, y1].
void rounded_rect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

platform::TrayImage create_tray_icon_image(std::string_view state) {
  constexpr int N = TRAY_ICON_SIZE;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, N, N);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  // Bounding boxes include both corner pixels: the box (6, 6)–(58, 58) covers the continuous
  // area [6, 59]. The outline lies inside it, so its centre line runs half a width further in.
  rounded_rect(cr, 6, 6, 59, 59, 14);
  set_colour(cr, FRAME_FILL);
  cairo_fill(cr);
  rounded_rect(cr, 7.5, 7.5, 57.5, 57.5, 14 - 1.5);
  set_colour(cr, FRAME_LINE);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);

  // Polygon points name pixels; their centres lie half a pixel in.
  constexpr std::array<std::array<int, 2>, 8> star = {
      {{30, 16}, {33, 27}, {44, 30}, {33, 33}, {30, 44}, {27, 33}, {16, 30}, {27, 27}}};
  cairo_move_to(cr, star[0][0] + 0.5, star[0][1] + 0.5);
  for (std::size_t i = 1; i < star.size(); ++i)
    cairo_line_to(cr, star[i][0] + 0.5, star[i][1] + 0.5);
  cairo_close_path(cr);
  set_colour(cr, STAR_FILL);
  cairo_fill(cr);

  // The dot's box (38, 38)–(56, 56) is the continuous area [38, 57]: centre 47.5, radius 9.5.
  cairo_new_path(cr);
  cairo_arc(cr, 47.5, 47.5, 9.5, 0, 2 * M_PI);
  set_colour(cr, dot_fill(state));
  cairo_fill(cr);
  cairo_arc(cr, 47.5, 47.5, 8.5, 0, 2 * M_PI);
  set_colour(cr, FRAME_FILL);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);

  cairo_destroy(cr);
  cairo_surface_flush(surface);

  platform::TrayImage image{N, N, std::vector<std::uint8_t>(std::size_t(N) * N * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < N; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < N; ++x) {
      // cairo keeps premultiplied ARGB in native words; the icon's callers want straight RGBA.
      const std::uint32_t px = row[x];
      const unsigned a = px >> 24;
      auto straight = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      std::uint8_t* out = &image.rgba[(std::size_t(y) * N + x) * 4];
      out[0] = static_cast<std::uint8_t>(straight((px >> 16) & 0xff));
      out[1] = static_cast<std::uint8_t>(straight((px >> 8) & 0xff));
      out[2] = static_cast<std::uint8_t>(straight(px & 0xff));
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

std::pair<std::string, std::string> map_state_to_tray(std::string_view public_state) {
  if (public_state == "paused") return {"gray", "Zpracování pozastaveno"};
  if (public_state == "analyzing") return {"amber", "Právě zpracovává doklady..."};
  if (public_state == "error") return {"red", "Nastala chyba při běhu"};
  return {"green", "Aktivní — vše v pořádku"};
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
