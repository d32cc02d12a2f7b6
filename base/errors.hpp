// The root of every error family of the program and the short names of failures.
// Messages are Czech sentences for the user; `type_name` gives the short class name shown in
// "Neočekávaná chyba: {type}" and `{kind}` names for platform failures.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace boost::json {
class value;
}  // namespace boost::json

namespace base {

// What a failure means to whoever asked, whichever layer raised it, in the spirit of Abseil's
// status codes: whether the request broke a rule, something is missing, one is already under
// way, a peer failed… The local API answers each kind with one status (the table in
// desktop_agent/studio_api/error_answer.hpp). An error raised with no kind is `internal`.
enum class ErrorKind {
  internal,         // unexpected: a fault, not the user's doing
  failed,           // an operation failed in a way the message tells the user
  invalid,          // the request or the user's data breaks a rule
  unauthenticated,  // a name, password or token was refused
  forbidden,        // not allowed here, whoever asks
  not_found,        // what was asked for does not exist
  busy,             // one at a time, and one is under way
  refused,          // a peer refused what was asked
  throttled,        // too many attempts: try again later
  peer_failed,      // a peer answered wrongly or could not be reached
  unavailable,      // a facility of this PC does not answer now
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::internal)
      : std::runtime_error(message), kind_(kind) {}
  explicit Error(const char* message, ErrorKind kind = ErrorKind::internal)
      : std::runtime_error(message), kind_(kind) {}
  virtual std::string_view type_name() const noexcept { return "Error"; }
  ErrorKind kind() const noexcept { return kind_; }
  // What an answer shows for this error when it is more than the message (a peer's own JSON
  // detail); null: the message.
  virtual const boost::json::value* json_detail() const noexcept { return nullptr; }

 private:
  ErrorKind kind_;
};

// Declares a subclass of `Parent` whose type_name() is its own class name.
#define ZK_DEFINE_ERROR(Name, Parent)                                      \
  class Name : public Parent {                                             \
   public:                                                                 \
    using Base = Parent;                                                   \
    using Base::Base;                                                      \
    std::string_view type_name() const noexcept override { return #Name; } \
  }

// The same for a class whose errors are of one kind unless raised with another.
#define ZK_DEFINE_ERROR_OF_KIND(Name, Parent, Kind)                            \
  class Name : public Parent {                                                 \
   public:                                                                     \
    using Base = Parent;                                                       \
    explicit Name(const std::string& message, ::base::ErrorKind kind = (Kind)) \
        : Base(message, kind) {}                                               \
    std::string_view type_name() const noexcept override { return #Name; }     \
  }

// Broken rules of a settings record or an agent record; carries every message found. Of kind
// `invalid` where the user is changing the record, else an internal fault (a damaged file).
class ValidationError : public Error {
 public:
  explicit ValidationError(const std::string& message, ErrorKind kind = ErrorKind::internal);
  ValidationError(const std::string& message, std::vector<std::string> messages,
                  ErrorKind kind = ErrorKind::internal);
  std::string_view type_name() const noexcept override { return "ValidationError"; }
  const std::vector<std::string>& messages() const noexcept { return messages_; }

 private:
  std::vector<std::string> messages_;
};

// Text that should be JSON and is not (or has the wrong top-level type).
ZK_DEFINE_ERROR(JsonParseError, Error);

// Short UpperCamelCase name of any exception's type, for "Neočekávaná chyba: {type}".
std::string type_name_of(const std::exception& e);
std::string type_name_of(const std::exception_ptr& e);

// "{type}: {message}" of an exception, as the engine's last error and the log show it.
std::string describe(const std::exception& e);
std::string describe(const std::exception_ptr& e);

// A disk that refused a write for want of room, a quota or write access (ENOSPC, EDQUOT, EROFS,
// from std::filesystem, std::system_error or Boost): the Czech sentence that says what happened
// and what to do; nothing for any other failure.
std::optional<std::string> disk_refusal_message(const std::exception& e);
std::optional<std::string> disk_refusal_message(const std::exception_ptr& e);

// What the user is told of a failure that no rule translated: disk_refusal_message where it
// has one, else "Neočekávaná chyba: {type}". The one place where that text is made.
std::string unexpected_error_message(const std::exception& e);
std::string unexpected_error_message(const std::exception_ptr& e);

// Short name of a file-system failure, for "{kind}" in messages: FileNotFound, PermissionDenied …
std::string file_error_kind(const std::error_code& ec);

}  // namespace base
