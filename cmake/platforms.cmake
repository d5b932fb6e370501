# Reads platforms.txt: PROCWATCH_PLATFORMS lists the rows' names in order,
# and procwatch_platform_get(NAME COLUMN VAR) gives one cell.
set(PROCWATCH_PLATFORM_COLUMNS name release arch tuple flavour qemu cmdline
    virtio packages prefix epoll attach guests storm stderr)
set(PROCWATCH_PLATFORM_TABLE "${CMAKE_CURRENT_LIST_DIR}/../platforms.txt")
# A toolchain file reads this again for each try_compile project.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROCWATCH_PLATFORM_TABLE}")

file(STRINGS "${PROCWATCH_PLATFORM_TABLE}" procwatch_rows REGEX "^[^#]")
set(PROCWATCH_PLATFORMS "")
list(LENGTH PROCWATCH_PLATFORM_COLUMNS procwatch_width)
foreach(procwatch_row IN LISTS procwatch_rows)
  string(REPLACE "|" ";" procwatch_cells "${procwatch_row}")
  list(LENGTH procwatch_cells procwatch_count)
  if(NOT procwatch_count EQUAL procwatch_width)
    message(FATAL_ERROR "platforms.txt: ${procwatch_count} columns, not \
${procwatch_width}, in: ${procwatch_row}")
  endif()
  list(GET procwatch_cells 0 procwatch_name)
  string(STRIP "${procwatch_name}" procwatch_name)
  list(APPEND PROCWATCH_PLATFORMS "${procwatch_name}")
  foreach(procwatch_column IN LISTS PROCWATCH_PLATFORM_COLUMNS)
    list(FIND PROCWATCH_PLATFORM_COLUMNS ${procwatch_column} procwatch_at)
    list(GET procwatch_cells ${procwatch_at} procwatch_cell)
    string(STRIP "${procwatch_cell}" procwatch_cell)
    set("PROCWATCH_PLATFORM_${procwatch_name}_${procwatch_column}"
        "${procwatch_cell}")
  endforeach()
endforeach()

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
