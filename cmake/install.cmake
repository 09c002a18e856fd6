# What `cmake --install` puts where, and the manual page. A Windows build installs flat, the
# way its zip is laid out (vantor.exe beside its documents); elsewhere the program goes to bin/
# and the documents to the documentation folder. scripts/package.sh builds the packages from
# these rules.
include(GNUInstallDirs)

# The README links to CHANGELOG.md and forms.toml, so they go beside it.
set(_documents README.md CHANGELOG.md LICENSE THIRD_PARTY_NOTICES.md examples/vantor.toml
               examples/forms.toml)
list(TRANSFORM _documents PREPEND ${CMAKE_SOURCE_DIR}/)

if(WIN32)
  install(TARGETS vantor RUNTIME DESTINATION .)
  install(FILES ${_documents} DESTINATION .)
  return()
endif()

install(TARGETS vantor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# vantor(1), written by a small program from the same texts as --help.
add_executable(vantor_man_page ${CMAKE_SOURCE_DIR}/tools/write_man_page.cc)
target_link_libraries(vantor_man_page PRIVATE vantor_core)
set(_man ${CMAKE_BINARY_DIR}/vantor.1)
add_custom_command(OUTPUT ${_man} COMMAND vantor_man_page ${_man} DEPENDS vantor_man_page
                   COMMENT "Writing the manual page vantor.1")
add_custom_target(man_page ALL DEPENDS ${_man})
install(FILES ${_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
