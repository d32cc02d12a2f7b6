#include "platform/ui_thread.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <utility>

#include "base/thread_checks.hpp"

namespace platform {

bool open_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  // The window's class "Orlenza" (and its Wayland id "orlenza") is what the desktop entry names
  // in StartupWMClass, so that the desktop counts the window to the entry.
  g_set_prgname("orlenza");
  g_set_application_name("Orlenza");
  // GDK would load the OpenGL driver at start only to offer GL visuals, which no widget here
  // uses (the web view brings its own); tens of megabytes that stayed with the tray. Only for
  // this start: programs started later (the browser) do not inherit it.
  // Changed on the first call only, before the program's other threads read the environment.
  static const bool gl_off =
      std::getenv("GDK_GL") == nullptr && g_setenv("GDK_GL", "disable", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr);
  static const bool gl_restored = [] {
    if (gl_off) g_unsetenv("GDK_GL");
    return true;
  }();
  (void)gl_restored;
  if (!started) return false;
  // g_main_context_invoke runs a function on the calling thread whenever that thread can take
  // the context, which another thread could do while the main thread is between loops. Owning
  // it here for good keeps every call on this thread.
  static const bool owned = g_main_context_acquire(g_main_context_default()) != FALSE;
  return owned;
}

void on_ui_thread(std::function<void()> fn) {
  // GTK is single-threaded: everything touching it runs on the default main context, owned by
  // the thread that ran gtk_init. g_main_context_invoke runs at once when called there.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        base::NeverBlocksScope ui("the UI thread");
        try {
          (*f)();
        } catch (...) {
          // The toolkit's loop must not be unwound by a failing request.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace platform
