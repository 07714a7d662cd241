# What a user installs beside the binary: the manual page and the bash
# completion (generated from the program's own syslog keyword tables), and
# the Debian package CPack makes of it all (`cpack -G DEB` in the build tree).

# The completion script is written by a small program linked with the name
# tables that kovrel parses -l and -s with, so the two cannot drift apart.
add_executable(kovrel_completion_gen ${PROJECT_SOURCE_DIR}/cli/completion_gen.cpp)
target_link_libraries(kovrel_completion_gen PRIVATE kovrel_core)

set(KOVREL_COMPLETION ${PROJECT_BINARY_DIR}/kovrel.bash-completion)
add_custom_command(OUTPUT ${KOVREL_COMPLETION}
  COMMAND kovrel_completion_gen ${KOVREL_COMPLETION}
  DEPENDS kovrel_completion_gen
  COMMENT "Generating the bash completion for kovrel"
  VERBATIM)
add_custom_target(kovrel_completion ALL DEPENDS ${KOVREL_COMPLETION})

install(FILES ${PROJECT_SOURCE_DIR}/docs/kovrel.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${KOVREL_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME kovrel)

# The Debian package.
set(KOVREL_MAINTAINER "kovrel maintainers <kovrel@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOVREL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "run a command detached from the terminal and supervise it")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOVREL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the package description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "kovrel starts a command as a background process detached from the terminal
and, when asked, stays behind as its supervisor: pidfiles that refuse a
second instance, the command's output relayed line by line to the system
log, an append-only file or standard output, SIGTERM forwarded, restart after
a delay, a user switch with login settings, and a process title.")

find_program(KOVREL_DPKG dpkg)
if(KOVREL_DPKG)
  execute_process(COMMAND ${KOVREL_DPKG} --print-architecture
    OUTPUT_VARIABLE KOVREL_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE KOVREL_DEB_ARCH_RESULT)
  if(KOVREL_DEB_ARCH_RESULT EQUAL 0 AND KOVREL_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KOVREL_DEB_ARCH})
  endif()
endif()

# Dependencies from the libraries the binary links, when the tool that reads
# them is there; otherwise the C and C++ runtimes.
find_program(KOVREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KOVREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
