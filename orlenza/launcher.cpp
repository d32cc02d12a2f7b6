#include "orlenza/launcher.hpp"

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <iostream>
#include <system_error>

#include "desktop_agent/config_paths.hpp"
#include "orlenza/server.hpp"

namespace orlenza {

std::filesystem::path get_ui_dir() { return desktop_agent::ui_dir(); }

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
  std::cout << "[Orlenza] Místní server spuštěn: " << handle.url << std::endl;
  // Without a window the user opens the page. The start URL carries the studio token, so it is
  // shown on a terminal only, never written to a redirected output or a log.
  if (isatty(STDOUT_FILENO))
    std::cout << "Otevřete v prohlížeči: " << handle.url << "/#token=" << handle.token << std::endl;

  int received = 0;
  sigwait(&quit_signals, &received);

  handle.stop();
  std::cout << "[Orlenza] Ukončeno." << std::endl;
  return 0;
}

}  // namespace orlenza
