# What a user installs: the program, the manual page, the bash completion
# (generated from the program's own syslog keyword tables), the licence and
# changelog, the service examples, and the Debian package CPack makes of it
# all (`cpack -G DEB` in the build tree). Installs outside a DESTDIR are
# recorded, files and the directories they made, for the uninstall target.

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

# The date of the changelog's latest entry (Tue, 08 Dec 2026 00:00:00 +0000),
# also the date of every file in the package: change both with a release.
set(KOVREL_RELEASE_EPOCH 1796688000)
set(KOVREL_COPYRIGHT "2026 The kovrel developers")
# Build trees configured before carry the old default, an address lintian refuses.
if(KOVREL_MAINTAINER STREQUAL "kovrel maintainers <kovrel@localhost>")
  unset(KOVREL_MAINTAINER CACHE)
endif()
set(KOVREL_MAINTAINER "kovrel developers <kovrel-devel@lists.example.org>"
  CACHE STRING "Maintainer of the Debian package, in its control file and changelog")

# The changelog and copyright file in Debian's formats; the licence text is
# the one in LICENSE, indented as the copyright format wants it.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${KOVREL_RELEASE_EPOCH})
string(TIMESTAMP KOVREL_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Redistribution" terms_start)
string(SUBSTRING "${license}" ${terms_start} -1 license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " KOVREL_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
  ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# Manual page and changelog compressed as Debian wants them: gzip -9n, no
# name or time stamp inside, so the same text gives the same bytes.
find_program(KOVREL_GZIP gzip REQUIRED)
set(KOVREL_MAN_GZ ${PROJECT_BINARY_DIR}/kovrel.8.gz)
set(KOVREL_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${KOVREL_MAN_GZ}
  COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$2\"" ${KOVREL_GZIP}
    ${PROJECT_SOURCE_DIR}/docs/kovrel.8 ${KOVREL_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/kovrel.8
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(OUTPUT ${KOVREL_CHANGELOG_GZ}
  COMMAND sh -c "\"$0\" -9n <\"$1\" >\"$2\"" ${KOVREL_GZIP}
    ${PROJECT_BINARY_DIR}/debian/changelog ${KOVREL_CHANGELOG_GZ}
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(kovrel_docs ALL DEPENDS ${KOVREL_MAN_GZ} ${KOVREL_CHANGELOG_GZ})

# Where the files go. Before the first of them, an install outside a DESTDIR
# notes which of these directories, and of their parents, are not there yet:
# those it makes, which the record below lists for the uninstall target.
set(man_dir ${CMAKE_INSTALL_MANDIR}/man8)
set(completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
set(examples_dir ${CMAKE_INSTALL_DOCDIR}/examples)
install(CODE "
  set(KOVREL_MADE_DIRS)
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    foreach(dir ${CMAKE_INSTALL_SBINDIR} ${man_dir} ${completion_dir} ${examples_dir})
      if(NOT IS_ABSOLUTE \"\${dir}\")
        set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      endif()
      cmake_path(SET dir NORMALIZE \"\${dir}\")
      string(REGEX REPLACE \"(.)/+\$\" \"\\\\1\" dir \"\${dir}\")
      while(NOT dir STREQUAL \"\" AND NOT EXISTS \"\${dir}\" AND NOT IS_SYMLINK \"\${dir}\")
        list(APPEND KOVREL_MADE_DIRS \"\${dir}\")
        get_filename_component(dir \"\${dir}\" DIRECTORY)
      endwhile()
    endforeach()
  endif()
")

install(TARGETS kovrel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${KOVREL_MAN_GZ} DESTINATION ${man_dir})
install(FILES ${KOVREL_COMPLETION} DESTINATION ${completion_dir} RENAME kovrel)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${KOVREL_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A stripped install (`cmake --install --strip`, and cpack) also drops the
# compiler's version notes, as Debian's own packages do.
set(sbin_dir ${CMAKE_INSTALL_SBINDIR})
if(NOT IS_ABSOLUTE ${sbin_dir})
  set(sbin_dir "\${CMAKE_INSTALL_PREFIX}/${sbin_dir}")
endif()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}${sbin_dir}/kovrel\" COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

# The examples name the installed kovrel. Its path is known only when the
# install runs (`cmake --install --prefix`, and cpack installs under /usr), so
# they are filled in then, straight into their place.
set(examples_path ${examples_dir})
if(NOT IS_ABSOLUTE ${examples_path})
  set(examples_path "\${CMAKE_INSTALL_PREFIX}/${examples_path}")
endif()
install(CODE "
  set(KOVREL \"${sbin_dir}/kovrel\")
  foreach(example kovrel.service kovrel.init kovrel.logrotate)
    set(to \"\$ENV{DESTDIR}${examples_path}/\${example}\")
    message(STATUS \"Installing: \${to}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/examples/\${example}.in\" \"\${to}\" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${examples_path}/\${example}\")
  endforeach()
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOVREL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "run a command detached from the terminal and supervise it")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_KOVREL_RELEASE_EPOCH ${KOVREL_RELEASE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/cpack_options.cmake)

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

# The uninstall target removes what installs from this build tree put on the
# machine. CMake's install_manifest.txt cannot serve: every install rewrites
# it, cpack's (under /usr, in a DESTDIR) and staged ones included. So an
# install outside a DESTDIR adds its files to a record of its own
# (KOVREL_INSTALL_RECORD in the environment, or kovrel_installed.txt here),
# and the directories it made, each with a slash at its end. This rule comes
# last: it sees every file installed before it.
set(KOVREL_INSTALL_RECORD ${PROJECT_BINARY_DIR}/kovrel_installed.txt)
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    set(record \"${KOVREL_INSTALL_RECORD}\")
    if(DEFINED ENV{KOVREL_INSTALL_RECORD})
      set(record \"\$ENV{KOVREL_INSTALL_RECORD}\")
    endif()
    set(files)
    if(EXISTS \"\${record}\")
      file(STRINGS \"\${record}\" files)
    endif()
    list(APPEND files \${CMAKE_INSTALL_MANIFEST_FILES})
    foreach(dir \${KOVREL_MADE_DIRS})
      list(APPEND files \"\${dir}/\")
    endforeach()
    list(REMOVE_DUPLICATES files)
    list(JOIN files \"\\n\" text)
    file(WRITE \"\${record}\" \"\${text}\\n\")
  endif()
")
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DKOVREL_INSTALL_RECORD=${KOVREL_INSTALL_RECORD}
    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what installs from this build tree put on the machine"
  VERBATIM)
