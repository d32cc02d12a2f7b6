// The program's own lines on the error output ("[Orlenza] …"), which the launcher redirects to
// the log file. Every module that reports a failure nobody else sees writes through here.
#pragma once

#include <string_view>

namespace base {

// One line "[Orlenza] {text}", written whole and flushed even when threads log at once. Never
// give it a secret.
void log(std::string_view text);
// One warning line holding the message alone, through the same writer.
void warn(std::string_view text);

}  // namespace base
