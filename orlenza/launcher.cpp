#include "orlenza/launcher.hpp"

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <iostream>
#include <system_error>

#include "orlenza/heartbeat.hpp"
#include "orlenza/server.hpp"

namespace orlenza {

std::filesystem::path get_ui_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An installed program keeps its data files in share/zentadok beside its bin folder.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto resources = exe.parent_path().parent_path() / "share" / "zentadok";
    if (fs::is_directory(resources / "orlenza" / "ui", ec)) return resources / "orlenza" / "ui";
    if (fs::is_directory(resources / "ui", ec)) return resources / "ui";
  }
  auto own = fs::path(ZENTADOK_SOURCE_DIR) / "orlenza";
  if (fs::is_directory(own / "ui", ec)) return own / "ui";
  return own.parent_path() / "orlenza" / "ui";
}

int run_without_window() {
  // Blocked before any thread starts, so that every thread inherits the mask and only the wait
  // below receives the two signals.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");

  auto handle = start_studio_with_system({.static_dir = get_ui_dir(), .run_engine = true});
  HeartbeatService heartbeat(handle.runner);
  heartbeat.start();
  std::cout << "[Orlenza] Místní server spuštěn: " << handle.url << std::endl;
  // Without a window the user opens the page. The start URL carries the studio token, so it is
  // shown on a terminal only, never written to a redirected output or a log.
  if (isatty(STDOUT_FILENO))
    std::cout << "Otevřete v prohlížeči: " << handle.url << "/#token=" << handle.token << std::endl;

  int received = 0;
  sigwait(&quit_signals, &received);

  heartbeat.stop();
  handle.stop();
  std::cout << "[Orlenza] Ukončeno." << std::endl;
  return 0;
}

}  // namespace orlenza
