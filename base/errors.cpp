#include "base/errors.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <new>
#include <typeinfo>

namespace base {

ValidationError::ValidationError(const std::string& message, ErrorKind kind)
    : Error(message, kind), messages_{message} {}

ValidationError::ValidationError(const std::string& message, std::vector<std::string> messages,
                                 ErrorKind kind)
    : Error(message, kind), messages_(std::move(messages)) {}

std::string type_name_of(const std::exception& e) {
  if (auto* own = dynamic_cast<const Error*>(&e)) return std::string(own->type_name());
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "FilesystemError";
  if (dynamic_cast<const boost::system::system_error*>(&e)) return "SystemError";
  if (dynamic_cast<const std::system_error*>(&e)) return "SystemError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "OutOfRange";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "InvalidArgument";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

std::string type_name_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return type_name_of(ex);
  } catch (...) {
    return "Exception";
  }
}

std::string describe(const std::exception& e) { return type_name_of(e) + ": " + e.what(); }

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    return "Exception: ";
  }
}

std::string file_error_kind(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return "OSError";
  switch (ec.value()) {
    case ENOENT:
      return "FileNotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case EEXIST:
      return "FileExists";
    case ENOSPC:
      return "NoSpace";
    case EROFS:
      return "ReadOnlyFileSystem";
    case ENAMETOOLONG:
      return "NameTooLong";
    case EIO:
      return "IOError";
    default:
      return "OSError";
  }
}

}  // namespace base
