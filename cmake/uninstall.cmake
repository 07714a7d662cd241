# Removes the files that installs from one build tree put on the machine, as
# the record of those installs lists them, then the directories the record
# says they made (the lines that end in a slash) once they are empty, then
# the record itself:
#   cmake -DKOVREL_INSTALL_RECORD=FILE -P uninstall.cmake
# KOVREL_INSTALL_RECORD in the environment names another record. A directory
# that was there before the install, or that holds anything else, stays.
if(DEFINED ENV{KOVREL_INSTALL_RECORD})
  set(KOVREL_INSTALL_RECORD "$ENV{KOVREL_INSTALL_RECORD}")
endif()
if(NOT KOVREL_INSTALL_RECORD)
  message(FATAL_ERROR "uninstall: no KOVREL_INSTALL_RECORD given")
endif()
if(NOT EXISTS "${KOVREL_INSTALL_RECORD}")
  message(STATUS "Nothing to remove: no install recorded in ${KOVREL_INSTALL_RECORD}")
  return()
endif()

file(STRINGS "${KOVREL_INSTALL_RECORD}" entries)
set(dirs)
foreach(file ${entries})
  if(file MATCHES "^(.+)/$")
    list(APPEND dirs "${CMAKE_MATCH_1}")
  elseif(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "uninstall: could not remove ${file}")
    endif()
  endif()
endforeach()

# Deepest first, so that examples/ goes before the kovrel/ that holds it and
# a directory is weighed only once what the installs made in it is gone.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(dir ${dirs})
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(NOT left)
      message(STATUS "Removing: ${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${KOVREL_INSTALL_RECORD}")
