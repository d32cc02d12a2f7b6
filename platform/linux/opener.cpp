// Opening folders and addresses on Linux: xdg-open picks the desktop's handler.
#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace platform {

OpenResult open_with_default_app(const std::string& target) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(5);
  options.leave_running = true;
  options.max_output = 0;
  // "--" is not understood by xdg-open; a target starting with "-" is refused instead, so
  // that it can never be read as an option.
  if (target.empty() || target.front() == '-') return OpenResult::failed;
  auto result = run_process("xdg-open", {target}, options);
  if (!result.started) return OpenResult::not_started;
  if (result.timed_out) return OpenResult::opened;
  return result.exit_code == 0 ? OpenResult::opened : OpenResult::failed;
}

}  // namespace platform
