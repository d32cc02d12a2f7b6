/*
 * Shows a desktop notification through libnotify, initialising the library on first use and
 * reporting failure as false.
 */
#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace platform {

bool send_notification(const std::string& app_name, const std::string& title,
                       const std::string& message) {
  static std::mutex init_mutex;
  {
    // Two threads must not both initialise the library; once that is done, app_name has no further
    // effect.
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) return false;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), message.c_str(), nullptr);
  if (n == nullptr) return false;
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(n);
  return shown;
}

}  // namespace platform
