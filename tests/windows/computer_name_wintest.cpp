// This computer's names as Windows gives them: the NetBIOS name and the DNS host name, the
// same the system reports through its own calls.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/computer_name.hpp"
#include "platform/windows/wide.hpp"

namespace {

TEST(WindowsComputerName, NodeAndHostAsTheSystemGivesThem) {
  wchar_t netbios[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(netbios, &size));
  const auto name = platform::computer_name();
  EXPECT_EQ(name.node, platform::windows::narrow(std::wstring(netbios, size)));
  EXPECT_FALSE(name.host.empty());
  EXPECT_EQ(name.host.find('\0'), std::string::npos);
  EXPECT_EQ(name.node.find('\0'), std::string::npos);
}

}  // namespace
