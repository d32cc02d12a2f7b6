// Opening with the shell's default action under Wine: a target that does not exist, or none
// at all, is reported as a failure and never counts as opened.
#include <gtest/gtest.h>

#include "platform/opener.hpp"

namespace {

TEST(WindowsOpener, MissingTargetsAreNotOpened) {
  for (const char* target : {"", "C:\\neexistující\\složka", "Z:\\no\\such\\folder\\at all"})
    EXPECT_NE(platform::open_with_default_app(target), platform::OpenResult::opened) << target;
}

}  // namespace
