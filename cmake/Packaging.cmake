# The installed layout and the Debian package. The resource folders mirror the source tree
# under share/zentadok, where the program looks for them beside its bin folder.
include(GNUInstallDirs)

# The package, the manual page and the program say the project's one version. The changelog is
# history written by hand: its newest entry must be for this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog ZK_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZK_CHANGELOG_TOP MATCHES "^orlenza \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog opens with \"${ZK_CHANGELOG_TOP}\"; the project's "
                      "version is ${PROJECT_VERSION}: add its entry on top")
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/orlenza.1.in ${PROJECT_BINARY_DIR}/packaging/orlenza.1
               @ONLY)
# Debian wants the changelog and the manual page compressed without a time stamp.
foreach(doc ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/orlenza.1)
  get_filename_component(name ${doc} NAME)
  execute_process(COMMAND gzip -9nc ${doc} OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/orlenza.1.in)

# The application icon is the tray's own drawing, made at build time by a small tool.
add_executable(orlenza_draw_icon ${PROJECT_SOURCE_DIR}/orlenza/tools/draw_icon.cpp)
target_link_libraries(orlenza_draw_icon PRIVATE orlenza_shell)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/orlenza.png
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:orlenza_draw_icon> ${PROJECT_BINARY_DIR}/packaging/orlenza.png
  DEPENDS orlenza_draw_icon
  COMMENT "Drawing the application icon")
add_custom_target(orlenza_icon ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/orlenza.png)
add_dependencies(orlenza orlenza_icon)

install(TARGETS orlenza RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The full program, which bin/orlenza hands on to (platform/folders.hpp names the place).
install(TARGETS orlenza_program RUNTIME DESTINATION lib/orlenza)
install(FILES ${PROJECT_BINARY_DIR}/packaging/orlenza.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
install(FILES ${PROJECT_BINARY_DIR}/packaging/orlenza.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orlenza)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/orlenza/ui/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zentadok/orlenza/ui)
install(FILES ${PROJECT_SOURCE_DIR}/desktop_agent/default_agents.json
              ${PROJECT_SOURCE_DIR}/desktop_agent/agent_templates.json
              ${PROJECT_SOURCE_DIR}/desktop_agent/help_content.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zentadok/desktop_agent)
# The desktop entry and the user unit name the binary where it is actually installed: the
# prefix is known only at install time (cpack installs with its own).
install(CODE "
  set(ZK_INSTALLED_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orlenza\")
  foreach(unit orlenza.desktop orlenza.service)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${unit}.in\"
                   \"${PROJECT_BINARY_DIR}/packaging/install/\${unit}\" @ONLY)
  endforeach()
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/install/orlenza.desktop\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/install/orlenza.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlenza)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zentadok")
set(CPACK_PACKAGE_CONTACT "Zentadok <podpora@zentadok.cz>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "document agent: receipts and invoices read by a local vision model")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Orlenza keeps receipts, invoices, contracts and medical reports in local\n\
folders, reads every new document with a vision model on a local Ollama\n\
server into typed fields, raises alerts from each agent's rules and answers\n\
questions about the documents in Czech.\n\
.\n\
Orlenza drží účtenky, faktury, smlouvy a lékařské zprávy v místních\n\
složkách, každý nový doklad přečte místním modelem a odpovídá na otázky\n\
o dokladech.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring | keepassxc, xdg-utils, gnome-shell-extension-appindicator | libayatana-appindicator3-1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian packages install under /usr whatever prefix the build tree has.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
