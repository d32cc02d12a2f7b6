// The `orlenza` that the user starts on Linux. A start of the window while the program already
// runs for this agent home is answered here: the running one is asked to show its window, before
// the full program's libraries (the toolkit, the web engine, imaging) would be loaded, which took
// most of the time until the window was back. Every other start, and this one when no running
// program heard the request, becomes the full program (platform::full_program_for) in the same
// process with the same arguments, so its exit code, signals and output are the full program's.
#include <unistd.h>

#include <iostream>

#include "base/log.hpp"
#include "desktop_agent/config_paths.hpp"
#include "orlenza/log_redirect.hpp"
#include "platform/folders.hpp"
#include "platform/output_capture.hpp"
#include "platform/single_instance.hpp"

namespace {

// The same steps as the full program's for a second start (orlenza/main.cpp, run_app), through
// the same single-instance code.
bool shown_by_running_instance() {
  const auto home = desktop_agent::agent_home();
  return platform::instance_running(home) &&
         platform::signal_instance(home, platform::InstanceMessage::show);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output stream would hand its number to the first file opened.
  platform::make_standard_streams_valid();
  // Only the program without command or option opens the window (orlenza/cli.hpp).
  if (argc == 1 && shown_by_running_instance()) {
    auto log = orlenza::setup_noconsole_logging();
    base::announce("Orlenza už běží, zobrazuji její okno.");
    return 0;
  }
  const auto program = platform::full_program_for(platform::program_path());
  if (!program.empty()) ::execv(program.c_str(), argv);
  std::cerr << "[Orlenza] Orlenzu nelze spustit: její hlavní program v lib/orlenza chybí nebo se "
               "nedá spustit."
            << std::endl;
  return 1;
}
