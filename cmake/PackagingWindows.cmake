# The installed layout on Windows, as the Linux one: the program in bin, its resources under
# share/zentadok, where the program looks for them beside its bin folder (installed_resources).
# scripts/package-windows installs it into a staging folder and packs that with NSIS
# (packaging/windows/installer.nsi).
install(TARGETS orlenza RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/orlenza/ui/ DESTINATION share/zentadok/orlenza/ui)
install(FILES ${PROJECT_SOURCE_DIR}/desktop_agent/default_agents.json
              ${PROJECT_SOURCE_DIR}/desktop_agent/help_content.json
        DESTINATION share/zentadok/desktop_agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/orlenza)
