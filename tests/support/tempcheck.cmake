# The suite's own proof that its tests leave no temporary directory behind.
# Every test adds the directories it makes to LIST (HEWMAP_TEMP_LOG, see
# tests/support/gamefiles.h); MODE=start empties it before the first test,
# MODE=check runs after the last one and fails naming each listed directory
# still present. Only names of this run are looked at, so other programs
# writing to /tmp at the same time cannot make it fail. What it finds it
# removes, so a crashed test's directories do not pile up.
#
#   cmake -DMODE=start|check -DLIST=<file> -P tests/support/tempcheck.cmake
if(MODE STREQUAL "start")
  file(WRITE "${LIST}" "")
  return()
endif()
if(NOT MODE STREQUAL "check")
  message(FATAL_ERROR "tempcheck: MODE must be start or check, not '${MODE}'")
endif()
if(NOT EXISTS "${LIST}")
  message(FATAL_ERROR "tempcheck: no list ${LIST}: the start test did not run")
endif()
file(STRINGS "${LIST}" made)
list(LENGTH made count)
set(left "")
foreach(path IN LISTS made)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    list(APPEND left "${path}")
    file(REMOVE_RECURSE "${path}")
  endif()
endforeach()
if(left)
  list(LENGTH left left_count)
  list(JOIN left "\n  " shown)
  message(FATAL_ERROR "tempcheck: ${left_count} of the ${count} temporary directories the tests made "
    "were still there (now removed):\n  ${shown}")
endif()
message(STATUS "tempcheck: all ${count} temporary directories the tests made are gone")
