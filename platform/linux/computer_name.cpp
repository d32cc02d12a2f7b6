/*
 * Asks the system twice for this machine's name; a failed call leaves its field as ComputerName
 * initialises it.
 */
#include "platform/computer_name.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace platform {

ComputerName computer_name() {
  ComputerName name;
  if (utsname u{}; ::uname(&u) == 0) name.node = u.nodename;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) name.host = buf;
  return name;
}

}  // namespace platform
