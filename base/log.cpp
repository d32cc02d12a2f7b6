/*
 * Joins each message and its line end into one string and writes it under one mutex, so concurrent
 * messages do not interleave.
 */
#include "base/log.hpp"

#include <iostream>
#include <mutex>
#include <string>

namespace base {

namespace {

void write_line(std::string line) {
  static std::mutex mutex;
  line += '\n';
  std::lock_guard lock(mutex);
  std::cerr << line << std::flush;
}

}  // namespace

void log(std::string_view text) { write_line("[Orlenza] " + std::string(text)); }

void warn(std::string_view text) { write_line(std::string(text)); }

}  // namespace base
