/*
 * Gives exceptions and error codes short names and turns them into text for the user or the log.
 * The exception_ptr overloads rethrow what they hold to reach the std::exception overloads, and
 * have a fixed answer for thrown objects of other types. unexpected_error_message asks
 * disk_refusal_message first and falls back on type_name_of. The functions keep no state, but an
 * exception_ptr passed in must not be null, since rethrowing a null one is undefined.
 */
#include "base/errors.hpp"

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <new>
#include <typeinfo>

namespace base {

// The single message also becomes the only entry of the list, so a caller can go through
// messages() whichever constructor was used.
ValidationError::ValidationError(const std::string& message, ErrorKind kind)
    : Error(message, kind), messages_{message} {}

// `message` alone is what what() returns; it is not added to `messages`.
ValidationError::ValidationError(const std::string& message, std::vector<std::string> messages,
                                 ErrorKind kind)
    : Error(message, kind), messages_(std::move(messages)) {}

// The first match wins, so derived types stand before their bases: filesystem_error is a
// std::system_error, which is a runtime_error, and out_of_range and invalid_argument are both
// logic_errors. Moved up, a base would hide the names below it.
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
    // Something thrown that is no std::exception, such as an int, has no what(), so nothing
    // follows the colon.
    return "Exception: ";
  }
}

std::optional<std::string> disk_refusal_message(const std::exception& e) {
  std::error_code code;  // std::filesystem's errors are system errors too
  if (auto* system = dynamic_cast<const std::system_error*>(&e))
    code = system->code();
  else if (auto* boost_error = dynamic_cast<const boost::system::system_error*>(&e))
    code = boost_error->code();
  else
    return std::nullopt;
  // Compared as conditions, so that a system's own codes (Windows' ERROR_DISK_FULL) match too.
  const std::error_condition condition = code.default_error_condition();
  if (condition == std::errc::no_space_on_device)
    return "Na disku není místo pro zápis. Uvolněte místo na disku a zkuste to znovu.";
#ifdef EDQUOT
  // std::errc has no name for an exceeded quota, so the condition is built from the errno value,
  // where the platform defines one.
  if (condition == std::error_condition(EDQUOT, std::generic_category()))
    return "Kvóta disku je vyčerpána. Uvolněte místo nebo požádejte správce o větší kvótu a "
           "zkuste to znovu.";
#endif
  if (condition == std::errc::read_only_file_system)
    return "Disk je jen pro čtení, nelze na něj zapisovat. Připojte ho pro zápis a zkuste to "
           "znovu.";
  return std::nullopt;
}

std::optional<std::string> disk_refusal_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return disk_refusal_message(ex);
  } catch (...) {
    return std::nullopt;
  }
}

std::string unexpected_error_message(const std::exception& e) {
  // A full disk is something the user can act on, so its sentence takes the place of the bare type
  // name.
  if (auto disk = disk_refusal_message(e)) return *disk;
  return "Neočekávaná chyba: " + type_name_of(e);
}

std::string unexpected_error_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return unexpected_error_message(ex);
  } catch (...) {
    return "Neočekávaná chyba: Exception";
  }
}

std::string file_error_kind(const std::error_code& ec) {
  // A number has meaning only within its category: the value 2 from another library's category is
  // not ENOENT, so such codes get the general name.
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
#ifdef EDQUOT
    case EDQUOT:
      return "QuotaExceeded";
#endif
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
