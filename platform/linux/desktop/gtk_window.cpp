#include "platform/linux/desktop/gtk_window.hpp"

#include <gtk/gtk.h>
#include <sys/mman.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/memory.hpp"
#include "platform/opener.hpp"
#include "platform/ui_thread.hpp"

namespace platform {
namespace {

// Text in inputs stays selectable so that typing and correcting still work.
constexpr const char* NO_SELECT_CSS =
    "* { -webkit-user-select: none; user-select: none; }"
    " input, textarea, [contenteditable] { -webkit-user-select: text; user-select: text; }";

struct State {
  WindowOptions options;
  GtkWidget* window = nullptr;
  // Null while the window is hidden: the view and its web processes are released then.
  WebKitWebView* view = nullptr;
  // The fragment of the page's address when the view was released.
  std::string fragment;
  std::function<bool()> closing;
  bool destroyed = false;
  guint compact_timer = 0;
};

// Only web addresses leave for the browser; anything else a page might ask for is dropped.
void open_in_browser(const char* uri) {
  if (uri == nullptr) return;
  std::string target(uri);
  if (!target.starts_with("http://") && !target.starts_with("https://")) return;
  // xdg-open may take a moment; the window must not wait for it.
  std::thread([target] { (void)open_with_default_app(target); }).detach();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  open_in_browser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_in_browser(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->closing) return FALSE;
  bool allow = true;
  try {
    allow = state->closing();
  } catch (...) {
    allow = false;
  }
  return allow ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->destroyed = true;
  if (state->compact_timer != 0) g_source_remove(state->compact_timer);
  state->compact_timer = 0;
  state->window = nullptr;
  state->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// A view in a web context of its own: releasing the view and the context ends the web process
// and the network process behind them, which the shared default context would keep.
WebKitWebView* make_view(const WindowOptions& o) {
  WebKitWebContext* context = webkit_web_context_new();
  // One local page: the caches of a browser would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!o.text_select) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(NO_SELECT_CSS, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, o.dev_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is text and forms: drawn by the processor it needs no graphics driver in the web
  // process (half its memory under a software driver) and starts sooner.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{};
  if (!gdk_rgba_parse(&background, o.background.c_str())) background = {1, 1, 1, 1};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  return view;
}

void attach_view(State& state, const std::string& url) {
  state.view = make_view(state.options);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  webkit_web_view_load_uri(state.view, url.c_str());
  gtk_widget_show(GTK_WIDGET(state.view));
}

// Pages of program files (code and data of the toolkit, the web engine, the graphics driver)
// that only this process maps go back to the system; what the tray and the engine still run
// comes back from the file on first use. The compaction of a program in the background.
void page_out_program_files() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char path[4] = {};
    // "start-end perms offset dev inode path": only mappings of a file (a path from "/").
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %3s", &start, &end, path) != 3) continue;
    if (path[0] != '/') continue;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

// Once the web processes have ended, so that no page is still shared with them.
constexpr guint COMPACT_AFTER_S = 3;

gboolean compact_if_hidden(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->compact_timer = 0;
  if (state->view || !state->window) return G_SOURCE_REMOVE;
  return_free_memory();
  page_out_program_files();
  return G_SOURCE_REMOVE;
}

void release_view(State& state) {
  if (!state.view) return;
  const char* uri = webkit_web_view_get_uri(state.view);
  const char* hash = uri ? std::strchr(uri, '#') : nullptr;
  state.fragment = hash ? hash + 1 : "";
  // The container held the only reference: the view, its context and their processes go.
  gtk_widget_destroy(GTK_WIDGET(state.view));
  state.view = nullptr;
  if (state.compact_timer == 0)
    state.compact_timer = g_timeout_add_seconds(COMPACT_AFTER_S, compact_if_hidden, &state);
}

std::string return_url(const State& state) {
  const WindowOptions& o = state.options;
  return o.return_url ? o.return_url(state.fragment) : o.url;
}

class GtkWebWindow final : public Window {
 public:
  explicit GtkWebWindow(const WindowOptions& o) : state_(std::make_shared<State>()) {
    state_->options = o;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + o.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state_.get());
    state_->window = window;
    attach_view(*state_, o.url);
    gtk_widget_show(window);
  }

  ~GtkWebWindow() override { destroy(); }

  void set_closing_handler(std::function<bool()> handler) override {
    on_ui_thread([s = state_, h = std::move(handler)]() mutable { s->closing = std::move(h); });
  }
  void restore() override {
    on_ui_thread([s = state_] {
      if (s->window) gtk_window_deiconify(GTK_WINDOW(s->window));
    });
  }
  void show() override {
    on_ui_thread([s = state_] {
      if (!s->window) return;
      if (!s->view) attach_view(*s, return_url(*s));
      gtk_widget_show(s->window);
      gtk_window_present(GTK_WINDOW(s->window));
    });
  }
  void hide() override {
    on_ui_thread([s = state_] {
      if (!s->window) return;
      gtk_widget_hide(s->window);
      release_view(*s);
    });
  }
  void destroy() override {
    on_ui_thread([s = state_] {
      // The destroy handler clears the pointers and ends the loop.
      if (s->window) gtk_widget_destroy(s->window);
    });
  }
  void run() override {
    if (!state_->destroyed) gtk_main();
  }

  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Window> make_window(const WindowOptions& options) {
  return std::make_unique<GtkWebWindow>(options);
}

WebKitWebView* gtk_web_view(Window& window) {
  return static_cast<GtkWebWindow&>(window).state().view;
}

GtkWidget* gtk_toplevel(Window& window) {
  return static_cast<GtkWebWindow&>(window).state().window;
}

}  // namespace platform
