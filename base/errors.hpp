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

namespace base {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string_view type_name() const noexcept { return "Error"; }
};

// Declares a subclass of `Parent` whose type_name() is its own class name.
#define ZK_DEFINE_ERROR(Name, Parent)                                      \
  class Name : public Parent {                                             \
   public:                                                                 \
    using Base = Parent;                                                   \
    using Base::Base;                                                      \
    std::string_view type_name() const noexcept override { return #Name; } \
  }

// Broken rules of a settings record or an agent record; carries every message found.
class ValidationError : public Error {
 public:
  explicit ValidationError(const std::string& message);
  ValidationError(const std::string& message, std::vector<std::string> messages);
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
