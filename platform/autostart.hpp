// Starting the program when the user logs in: the per-user Run value on Windows, the
// freedesktop autostart entry on Linux. The program decides the command (its own executable);
// the caller only switches it on or off. Used by /api/system/autostart.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/errors.hpp"

namespace platform {

// A change that the system refused; what() is the system's description of the failure.
ZK_DEFINE_ERROR(AutostartError, base::Error);
// How the local API introduces an AutostartError to the user: it names what was changed.
#ifdef _WIN32
inline constexpr const char* AUTOSTART_FAILURE = "Nepodařilo se upravit registr Windows: ";
#else
inline constexpr const char* AUTOSTART_FAILURE = "Nepodařilo se upravit automatické spouštění: ";
#endif

struct AutostartStatus {
  bool enabled = false;
  // The command as stored (whatever wrote it); "" when not enabled.
  std::string path;
  bool supported = false;
};

// Blocking (registry or files): call it on the worker pool.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Never throws: a missing or unreadable entry, or one whose program cannot be started, reads
  // as not enabled.
  virtual AutostartStatus status() = 0;
  // Writes (replacing) or removes the entry; removing a missing one is no error. Throws
  // AutostartError. Does nothing where autostart is not supported.
  virtual void set_enabled(bool enabled) = 0;
  virtual bool supported() const = 0;
};

// The platform's own: on Linux the entry "orlenza.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart when unset), read at every call.
std::shared_ptr<Autostart> make_autostart();
// The same for another program than the running one (an installation under an unusual path).
std::shared_ptr<Autostart> make_autostart(const std::filesystem::path& program);

// The entry's command for `program`: its quoted absolute path. On Linux a path with "%" is
// handed to /bin/sh as an argument instead: GLib's reader looks for the program under its
// still escaped name ("%%") and refuses the entry.
std::string command_for(const std::filesystem::path& program);
// command_for the running executable.
std::string own_command();

}  // namespace platform
