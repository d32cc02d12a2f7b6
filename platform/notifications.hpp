// Short desktop notifications ("balloons") from the program: the tray icon shows the first-hide
// message through it. libnotify on Linux.
#pragma once

#include <string>

namespace platform {

// Shows one notification under the application name `app_name`. False when the desktop has no
// notification service or refuses it; nothing is reported. May wait briefly on the session bus;
// callable from any thread.
bool send_notification(const std::string& app_name, const std::string& title,
                       const std::string& message);

}  // namespace platform
