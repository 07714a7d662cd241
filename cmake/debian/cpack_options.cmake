# Read by cpack when it runs. Without a SOURCE_DATE_EPOCH of the caller's,
# every file in the package carries the date of the changelog's latest
# entry, so that the same sources always make the same package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KOVREL_RELEASE_EPOCH}")
endif()
