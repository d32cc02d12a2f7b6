// One running program per agent home: a second start finds the first one and can ask it to show
// its window, a command (`orlenza login`, …) can ask it to wake its engine, and an uninstaller or
// an installer can ask it to quit before it replaces its files. On Linux a lock (flock) on a file
// in the agent home and a UNIX socket beside it (mode 0600) that carries a one-byte message per
// request. Used by the launcher and the command line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

// Held by the running instance until it goes; the kernel drops the lock with the process, so a
// killed instance never blocks the next start.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // From now on each show signal of a later start calls `on_show`, each wake request `on_wake`
  // and each quit request `on_quit` (when given), on the listener thread "instance-listen"
  // (only processes of the same user are heard). Call at most once.
  virtual void listen(std::function<void()> on_show, std::function<void()> on_wake = {},
                      std::function<void()> on_quit = {}) = 0;
  // Whether this process really holds the lock (false for the lock that hears nothing).
  virtual bool held() const = 0;
};

enum class InstanceClaim { first, other_running };
enum class InstanceMessage { show, wake, quit };

struct InstanceResult {
  InstanceClaim claim = InstanceClaim::first;
  // Set for the first instance.
  std::unique_ptr<InstanceLock> lock;
};

// Takes the lock in `agent_home` (created when missing). When another instance holds it and
// `signal_show` is true, sends it the show signal. A lock that cannot be taken for another
// reason (an unwritable folder, say) is no reason to refuse the start: the result is then
// `first` with a lock that hears nothing.
InstanceResult claim_single_instance(const std::filesystem::path& agent_home, bool signal_show);

// Whether some process holds the instance lock of `agent_home` right now. Creates nothing.
bool instance_running(const std::filesystem::path& agent_home);

// Sends `message` to the instance listening for `agent_home`; false when none listens.
bool signal_instance(const std::filesystem::path& agent_home, InstanceMessage message);

}  // namespace platform
