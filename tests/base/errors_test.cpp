#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <functional>

namespace {

const std::string NO_SPACE =
    "Na disku není místo pro zápis. Uvolněte místo na disku a zkuste to znovu.";
const std::string QUOTA =
    "Kvóta disku je vyčerpána. Uvolněte místo nebo požádejte správce o větší kvótu a zkuste to "
    "znovu.";
const std::string READ_ONLY =
    "Disk je jen pro čtení, nelze na něj zapisovat. Připojte ho pro zápis a zkuste to znovu.";

std::filesystem::filesystem_error file_error(int err) {
  return {"replace_file", "/x/config.json", std::error_code(err, std::generic_category())};
}

// The disk's refusals are told whichever library reported them; every other failure keeps the
// unexpected-error text with its type. (The real refusals of a full and a read-only disk are
// in the tests of the program on a small disk; a quota cannot be made there.)
TEST(UnexpectedErrorMessage, DiskRefusalsFromEverySourceSayWhatToDo) {
  struct Case {
    std::function<void()> fail;
    std::string message;
  };
  for (const auto& [fail, message] : std::vector<Case>{
           {[] { throw file_error(ENOSPC); }, NO_SPACE},
#ifdef EDQUOT  // not a code of every system
           {[] { throw file_error(EDQUOT); }, QUOTA},
#endif
           {[] { throw file_error(EROFS); }, READ_ONLY},
           {[] { throw std::system_error(ENOSPC, std::generic_category()); }, NO_SPACE},
           {[] {
              throw boost::system::system_error(
                  boost::system::error_code(EROFS, boost::system::generic_category()));
            },
            READ_ONLY},
           {[] { throw file_error(EACCES); }, "Neočekávaná chyba: FilesystemError"},
           {[] { throw std::system_error(EIO, std::generic_category()); },
            "Neočekávaná chyba: SystemError"},
           {[] { throw base::JsonParseError("x"); }, "Neočekávaná chyba: JsonParseError"},
           {[] { throw 42; }, "Neočekávaná chyba: Exception"},
       }) {
    std::exception_ptr error;
    try {
      fail();
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(base::unexpected_error_message(error), message);
  }
}

}  // namespace
