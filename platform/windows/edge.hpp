// The program's window on Windows is an app window of Microsoft Edge (a window of its own
// without tabs or address bar, on a profile folder of ours) showing the local web interface:
// Edge is on every Windows 10 and 11, while a WebView2 host needs an SDK this build does not
// have. Without Edge the page opens in the default browser. platform/windows/window.cpp uses
// these; they are apart so that the tests can check them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::windows {

// msedge.exe as the system registers it (the App Paths key, the user's before the machine's),
// when that file exists.
std::optional<std::filesystem::path> registered_edge();

// The profile folder of our app window: %LOCALAPPDATA%\Zentadok\EdgeProfile.
std::filesystem::path edge_profile_folder();

// Edge's arguments for an app window on `url` of the given size with its own profile folder;
// no first-run pages, no prompt to become the default browser, no running on in the background
// once the window is closed.
std::vector<std::string> edge_app_arguments(const std::string& url, int width, int height,
                                            const std::filesystem::path& profile);

}  // namespace platform::windows
