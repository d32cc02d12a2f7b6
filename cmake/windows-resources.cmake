# The resources of orlenza.exe: the program's icon (16, 32, 48 and 256 pixels), drawn at build
# time by the tray's own drawing, and its version information. The drawing tool runs on the
# build machine, so it is built there with the build machine's own compiler (it needs only the
# standard library). The installer takes the same icon (scripts/package-windows).
enable_language(RC)
find_program(ZK_HOST_CXX NAMES c++ g++ REQUIRED)
set(ZK_MAKE_ICON ${PROJECT_BINARY_DIR}/host/make_icon)
set(ZK_MAKE_ICON_SOURCES ${PROJECT_SOURCE_DIR}/orlenza/tools/make_icon.cpp
                         ${PROJECT_SOURCE_DIR}/orlenza/tray_icon.cpp)
add_custom_command(
  OUTPUT ${ZK_MAKE_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/host
  COMMAND ${ZK_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -I${PROJECT_SOURCE_DIR}
          ${ZK_MAKE_ICON_SOURCES} -o ${ZK_MAKE_ICON}
  DEPENDS ${ZK_MAKE_ICON_SOURCES} ${PROJECT_SOURCE_DIR}/orlenza/tray_icon.hpp
          ${PROJECT_SOURCE_DIR}/platform/tray.hpp
  COMMENT "Building the icon tool for the build machine")
set(ZK_PROGRAM_ICON ${PROJECT_BINARY_DIR}/orlenza.ico)
add_custom_command(
  OUTPUT ${ZK_PROGRAM_ICON}
  COMMAND ${ZK_MAKE_ICON} ${ZK_PROGRAM_ICON}
  DEPENDS ${ZK_MAKE_ICON}
  COMMENT "Drawing the program's icon")

configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/orlenza.rc.in
               ${PROJECT_BINARY_DIR}/generated/orlenza.rc @ONLY)
target_sources(orlenza PRIVATE ${PROJECT_BINARY_DIR}/generated/orlenza.rc)
set_source_files_properties(${PROJECT_BINARY_DIR}/generated/orlenza.rc PROPERTIES
                            OBJECT_DEPENDS ${ZK_PROGRAM_ICON})
