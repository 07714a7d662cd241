# Removes the files that installs from one build tree put on the machine, as
# the record of those installs lists them, then the record itself:
#   cmake -DKOVREL_INSTALL_RECORD=FILE -P uninstall.cmake
# KOVREL_INSTALL_RECORD in the environment names another record. Directories
# of kovrel's own (.../kovrel, .../kovrel/examples) go too once empty.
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

file(STRINGS "${KOVREL_INSTALL_RECORD}" files)
set(dirs)
foreach(file ${files})
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "uninstall: could not remove ${file}")
    endif()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  list(APPEND dirs "${dir}")
endforeach()

# Deepest first, so that examples/ goes before the kovrel/ that holds it.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(dir ${dirs})
  if(dir MATCHES "/kovrel(/examples)?$" AND IS_DIRECTORY "${dir}")
    file(GLOB left "${dir}/*" "${dir}/.*")
    if(NOT left)
      message(STATUS "Removing: ${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${KOVREL_INSTALL_RECORD}")
