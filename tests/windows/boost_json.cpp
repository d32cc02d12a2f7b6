// Boost.JSON's compiled part for the Windows build, which has no mingw build of the library.
#include <boost/json/src.hpp>
