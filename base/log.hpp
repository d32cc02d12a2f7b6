// The program's own lines ("[Orlenza] …") on the error output, and its progress on the standard
// output; the launcher redirects both to the log file. Every module that reports a failure nobody
// else sees writes through here.
#pragma once

#include <string_view>

namespace base {

// One line "[Orlenza] {text}", written whole and flushed even when threads log at once. Never
// give it a secret.
void log(std::string_view text);
// One warning line holding the message alone, through the same writer.
void warn(std::string_view text);
// One line "[Orlenza] {text}" on the standard output, through the same writer: how the program
// tells whoever started it how far it is (the server's address, the window, the end).
void announce(std::string_view text);

}  // namespace base
