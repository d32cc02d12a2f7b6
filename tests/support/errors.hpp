// "Type: message" of what a piece of test code throws, so that a table can name the expected
// failure in one text; "" when nothing is thrown.
#pragma once

#include <exception>
#include <string>

#include "base/errors.hpp"

namespace test_support {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return base::type_name_of(e) + ": " + e.what();
  }
  return "";
}

}  // namespace test_support
