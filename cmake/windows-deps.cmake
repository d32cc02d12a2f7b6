# The libraries of the Windows build under the names the Linux build finds them by, so that
# every target of the tree is defined once for both systems. They come from
# scripts/windows-deps (cross-built from Debian's sources into a cache outside the clone;
# ZENTADOK_WINDOWS_DEPS names its prefix, which the script prints) and from Debian's mingw-w64
# packages (zlib); Boost and fmt are header-only here.
set(ZENTADOK_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries")
if(NOT ZENTADOK_WINDOWS_DEPS OR NOT EXISTS ${ZENTADOK_WINDOWS_DEPS}/.complete)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps --prefix
                  OUTPUT_VARIABLE ZK_DEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS ${ZK_DEPS_PREFIX}/.complete)
    message(FATAL_ERROR "The Windows libraries are not built: run scripts/windows-deps "
                        "(scripts/setup and tests/windows/run do it when they are missing)")
  endif()
  set(ZENTADOK_WINDOWS_DEPS ${ZK_DEPS_PREFIX} CACHE PATH "" FORCE)
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ZENTADOK_WINDOWS_DEPS})
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZENTADOK_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Wide-character Win32 calls throughout; no min/max macros; Windows 10 as the oldest system.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
# Objects with Asio's TLS streams exceed the default of 2^16 sections of the PE format, and
# unoptimised Debug code the string table of an object: Debug optimises lightly there, with
# line tables only.
add_compile_options(-Wa,-mbig-obj $<$<CONFIG:Debug>:-Og$<SEMICOLON>-g1>)
# Static runtime and libraries: the programs run without DLLs beside them.
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${ZENTADOK_WINDOWS_DEPS})
find_package(OpenSSL REQUIRED)
# Static OpenSSL on Windows calls into these system libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32
                                                                              advapi32 bcrypt)

# Only the folders of the header-only libraries, never the whole of /usr/include with its
# glibc headers.
set(ZK_WIN_HEADERS ${CMAKE_BINARY_DIR}/deps-include)
file(MAKE_DIRECTORY ${ZK_WIN_HEADERS})
foreach(dir boost fmt)
  file(CREATE_LINK /usr/include/${dir} ${ZK_WIN_HEADERS}/${dir} SYMBOLIC)
endforeach()
add_library(zk_win_fmt INTERFACE)
target_include_directories(zk_win_fmt SYSTEM INTERFACE ${ZK_WIN_HEADERS})
target_compile_definitions(zk_win_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS zk_win_fmt)
# Boost.JSON's compiled part in one file of its own.
file(WRITE ${CMAKE_BINARY_DIR}/boost_json.cpp.in "#include <boost/json/src.hpp>\n")
configure_file(${CMAKE_BINARY_DIR}/boost_json.cpp.in ${CMAKE_BINARY_DIR}/boost_json.cpp COPYONLY)
add_library(zk_win_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json.cpp)
target_include_directories(zk_win_boost_json SYSTEM PUBLIC ${ZK_WIN_HEADERS})
target_compile_definitions(zk_win_boost_json PUBLIC BOOST_JSON_NO_LIB BOOST_ALL_NO_LIB)
target_link_libraries(zk_win_boost_json PUBLIC ws2_32 mswsock)
add_library(Boost::json ALIAS zk_win_boost_json)
# Boost.Asio settles on its threads, mutexes and events where its configuration is first read:
# the POSIX ones when <pthread.h> (which libstdc++ of the POSIX thread model pulls in) came
# before it, the Win32 ones otherwise. Sources that include in another order would share Asio's
# objects in two layouts, and the heap breaks: the completion-port loop runs freed operations,
# a loop's timer thread never wakes. Read first in every source that sees Boost, the choice is
# the same everywhere: Win32's, as in every MSVC build.
set(ZK_ASIO_CONFIG_FIRST "SHELL:-include boost/asio/detail/config.hpp")
target_compile_options(zk_win_boost_json PUBLIC $<$<COMPILE_LANGUAGE:CXX>:${ZK_ASIO_CONFIG_FIRST}>)

# The pkg-config libraries, linked statically (their private dependencies too), under the
# names pkg_check_modules gives them on Linux.
find_package(PkgConfig REQUIRED)
function(zk_win_pkg name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(zk_win_pkg_${name} INTERFACE)
  target_include_directories(zk_win_pkg_${name} SYSTEM INTERFACE ${${name}_STATIC_INCLUDE_DIRS})
  target_compile_options(zk_win_pkg_${name} INTERFACE ${${name}_STATIC_CFLAGS_OTHER})
  target_link_directories(zk_win_pkg_${name} INTERFACE ${${name}_STATIC_LIBRARY_DIRS})
  target_link_libraries(zk_win_pkg_${name} INTERFACE ${${name}_STATIC_LIBRARIES})
  add_library(PkgConfig::${name} ALIAS zk_win_pkg_${name})
  set(${name}_FOUND TRUE PARENT_SCOPE)
endfunction()
zk_win_pkg(UTF8PROC libutf8proc)
zk_win_pkg(HEIF libheif)
zk_win_pkg(POPPLER poppler-cpp)
zk_win_pkg(JPEG libjpeg)
zk_win_pkg(PNG libpng)
zk_win_pkg(WEBP libwebp)
# poppler's own .pc file names neither FreeType (the fonts of its rasteriser) nor the iconv its
# C++ wrapper was built with.
zk_win_pkg(FREETYPE freetype2)
target_link_libraries(zk_win_pkg_POPPLER INTERFACE PkgConfig::FREETYPE
                                                   ${ZENTADOK_WINDOWS_DEPS}/lib/libiconv.a)
# Static builds of these headers must not declare their functions as DLL imports.
target_compile_definitions(zk_win_pkg_HEIF INTERFACE LIBHEIF_STATIC_BUILD LIBDE265_STATIC_BUILD)
