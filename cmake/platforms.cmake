# Reads platforms.txt: PROCWATCH_PLATFORMS lists the rows' names in order,
# and procwatch_platform_get(NAME COLUMN VAR) gives one cell. The table has
# one reader, support/common.sh's, which the scripts use too: it prints the
# cells as CMake code (platform_table_cmake), included here.
set(PROCWATCH_PLATFORM_TABLE "${CMAKE_CURRENT_LIST_DIR}/../platforms.txt")
set(procwatch_platform_reader "${CMAKE_CURRENT_LIST_DIR}/../support/common.sh")
# A toolchain file reads this again for each try_compile project.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROCWATCH_PLATFORM_TABLE}" "${procwatch_platform_reader}")

execute_process(
  COMMAND bash -c ". \"\$1\" && platform_table_cmake" bash
          "${procwatch_platform_reader}"
  OUTPUT_VARIABLE procwatch_table ERROR_VARIABLE procwatch_error
  RESULT_VARIABLE procwatch_status)
if(NOT procwatch_status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "support/common.sh reads platforms.txt with bash, \
which did not run (${procwatch_status}): install bash")
elseif(NOT procwatch_status EQUAL 0)
  message(FATAL_ERROR "${procwatch_error}")
endif()
set(procwatch_table_file "${CMAKE_BINARY_DIR}/CMakeFiles/procwatch-platforms.cmake")
file(WRITE "${procwatch_table_file}" "${procwatch_table}")
include("${procwatch_table_file}")

function(procwatch_platform_get name column var)
  set(${var} "${PROCWATCH_PLATFORM_${name}_${column}}" PARENT_SCOPE)
endfunction()

# procwatch_platform_where(COLUMN VALUE VAR): the first row whose COLUMN is
# VALUE, or "".
function(procwatch_platform_where column value var)
  foreach(name IN LISTS PROCWATCH_PLATFORMS)
    if("${PROCWATCH_PLATFORM_${name}_${column}}" STREQUAL "${value}")
      set(${var} "${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
endfunction()
