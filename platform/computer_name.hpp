// This computer's name as the system gives it: the default device name of the status reports
// (orlenza/device) comes from it.
#pragma once

#include <string>

namespace platform {

struct ComputerName {
  // The node name (uname; the NetBIOS name on Windows), and the network host name as a second
  // choice; either may be empty.
  std::string node;
  std::string host;
};

ComputerName computer_name();

}  // namespace platform
