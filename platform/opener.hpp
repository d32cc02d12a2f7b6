// Opening a folder in the file manager or an address in the user's web browser, with the
// desktop's default handler (xdg-open on Linux, the shell's open action on Windows). Used by
// the desktop-integration endpoints and the tray menu.
#pragma once

#include <string>

namespace platform {

// What a request to open something came to.
enum class OpenResult { opened, not_started, failed };

// Hands `target` (an absolute folder path or an http(s) address, UTF-8) to the default
// handler as one argument, never through a shell, and waits for the handler's own verdict
// for a few seconds. A handler still running after that counts as opened. Blocking: call it
// on the worker pool or a thread of its own.
OpenResult open_with_default_app(const std::string& target);

}  // namespace platform
