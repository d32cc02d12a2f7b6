/*
 * Asks Windows for the NetBIOS and DNS host names; one that cannot be read stays empty.
 */
#include "platform/computer_name.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace platform {
namespace {

std::string name_of(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  if (size == 0) return {};
  // size counts the terminator here, but not after the second call: 4, then 3 for "ABC".
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(format, name.data(), &size)) return {};
  name.resize(size);
  return windows::narrow(name);
}

}  // namespace

ComputerName computer_name() {
  return {name_of(ComputerNameNetBIOS), name_of(ComputerNameDnsHostname)};
}

}  // namespace platform
