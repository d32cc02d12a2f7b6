// How the Linux listing turns a directory entry's reported type into platform::EntryType; its
// own header so that the tests can hand it the types some file systems report (DT_UNKNOWN).
#pragma once

#include "platform/files.hpp"

namespace platform::linux_files {

// `d_type` as readdir reported it; links and unknown types are looked at through `dir_fd`.
DirectoryEntry classify(int dir_fd, const char* name, unsigned char d_type);

}  // namespace platform::linux_files
