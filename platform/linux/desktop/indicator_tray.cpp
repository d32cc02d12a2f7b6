#include <cairo.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_checks.hpp"

#include "platform/notifications.hpp"
#include "platform/tray.hpp"
#include "platform/ui_thread.hpp"

namespace platform {
namespace {

struct State {
  std::string name;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<TrayMenuItem> items;
  std::filesystem::path icon_dir;
  std::vector<std::uint8_t> last_pixels;
  unsigned icon_serial = 0;
  std::string current_icon;
  bool removed = false;
};

}  // namespace

bool save_png(const TrayImage& image, const std::filesystem::path& path) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const unsigned a = p[3];
      auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

namespace {

// The indicator host loads the icon by name from a folder of ours. A new picture gets a new
// name, because hosts keep what they once loaded under a name.
// Returns the icon name to hand to the indicator, or "" when the picture is unchanged or
// cannot be written.
std::string store_icon(State& s, const TrayImage& image) {
  if (s.icon_dir.empty() || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return {};
  if (image.rgba == s.last_pixels && !s.current_icon.empty()) return {};
  std::string name = "orlenza-tray-" + std::to_string(++s.icon_serial);
  if (!save_png(image, s.icon_dir / (name + ".png"))) return {};
  s.last_pixels = image.rgba;
  return name;
}

void apply_icon(State& s, const TrayImage& image) {
  std::string name = store_icon(s, image);
  if (name.empty()) return;
  app_indicator_set_icon_full(s.indicator, name.c_str(), s.name.c_str());
  std::error_code ec;
  if (!s.current_icon.empty()) std::filesystem::remove(s.icon_dir / (s.current_icon + ".png"), ec);
  s.current_icon = std::move(name);
}

void on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayMenuItem*>(data);
  // A menu command runs on the UI thread: what blocks (settings, the credential store) goes
  // elsewhere, or the whole desktop waits.
  base::NeverBlocksScope ui("the UI thread");
  try {
    if (item->action) item->action();
  } catch (...) {
    // A failing command (a damaged settings file, say) must not unwind through GTK.
  }
}

std::filesystem::path make_icon_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (runtime && *runtime) ? runtime : g_get_tmp_dir();
  std::string tmpl = base + "/orlenza-tray-XXXXXX";
  if (g_mkdtemp_full(tmpl.data(), 0700) == nullptr) return {};
  return tmpl;
}

class IndicatorTray final : public TrayIcon {
 public:
  explicit IndicatorTray(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
  }
  ~IndicatorTray() override { remove(); }

  void show(const TrayImage& image, const std::string& tooltip,
            std::vector<TrayMenuItem> menu) override {
    on_ui_thread([s = state_, image, tooltip, menu = std::move(menu)]() mutable {
      if (s->removed || s->indicator) return;
      s->icon_dir = make_icon_dir();
      s->items = std::move(menu);
      s->menu = gtk_menu_new();
      g_object_ref_sink(s->menu);
      GtkWidget* default_item = nullptr;
      for (auto& item : s->items) {
        GtkWidget* w = nullptr;
        if (item.label.empty()) {
          w = gtk_separator_menu_item_new();
        } else {
          w = gtk_menu_item_new_with_label(item.label.c_str());
          if (item.is_default) {
            char* markup = g_markup_printf_escaped("<b>%s</b>", item.label.c_str());
            gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(w))), markup);
            g_free(markup);
            default_item = w;
          }
          g_signal_connect(w, "activate", G_CALLBACK(on_item), &item);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), w);
      }
      gtk_widget_show_all(s->menu);

      // The indicator starts with its picture in place: the fallback status icon reads it at once.
      const std::string id = "orlenza-" + std::to_string(::getpid());
      std::string first_icon = store_icon(*s, image);
      // Where no indicator host runs, the library falls back to a status icon and searches the
      // default icon theme's path for our folder, reading past the list's end when it is not
      // there: it has to be on that list first.
      if (!s->icon_dir.empty())
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), s->icon_dir.c_str());
      s->indicator = app_indicator_new_with_path(id.c_str(), first_icon.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 s->icon_dir.c_str());
      s->current_icon = first_icon;
      app_indicator_set_title(s->indicator, tooltip.c_str());
      app_indicator_set_menu(s->indicator, GTK_MENU(s->menu));
      if (default_item) app_indicator_set_secondary_activate_target(s->indicator, default_item);
      app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void set_image(const TrayImage& image) override {
    on_ui_thread([s = state_, image] {
      if (s->indicator) apply_icon(*s, image);
    });
  }

  void set_tooltip(const std::string& tooltip) override {
    on_ui_thread([s = state_, tooltip] {
      if (s->indicator) app_indicator_set_title(s->indicator, tooltip.c_str());
    });
  }

  void notify(const std::string& title, const std::string& message) override {
    on_ui_thread([s = state_, title, message] {
      if (s->indicator) (void)send_notification(s->name, title, message);
    });
  }

  void remove() override {
    on_ui_thread([s = state_] {
      if (s->removed) return;
      s->removed = true;
      if (s->indicator) {
        app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(s->indicator);
        s->indicator = nullptr;
      }
      if (s->menu) {
        gtk_widget_destroy(s->menu);
        g_object_unref(s->menu);
        s->menu = nullptr;
      }
      if (!s->icon_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s->icon_dir, ec);
      }
    });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon(const std::string& name) {
  return std::make_unique<IndicatorTray>(name);
}

}  // namespace platform
