# SPDX-License-Identifier: MIT
# Names the API checks compare: the header's declared functions, and the
# report of names that differ.

# declared_functions(HEADER OUT) sets OUT to the sorted names of the functions
# HEADER declares with LENSUNIT_EEPROM_API.  Every declaration starts its line
# with the export macro; the function's name is the first identifier followed
# by "(".
function(declared_functions header out)
  file(STRINGS ${header} declarations REGEX "^[ \t]*LENSUNIT_EEPROM_API[ \t]")
  set(declared)
  foreach(line IN LISTS declarations)
    if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
      message(FATAL_ERROR "cannot find the function name in: ${line}")
    endif()
    list(APPEND declared ${CMAKE_MATCH_1})
  endforeach()
  list(REMOVE_DUPLICATES declared)
  list(SORT declared)
  list(LENGTH declared count)
  if(count LESS 10)
    message(FATAL_ERROR "only ${count} declarations found in ${header}")
  endif()
  set(${out} ${declared} PARENT_SCOPE)
endfunction()

# report_names(REPORT TITLE NAMES...) appends TITLE and the NAMES, one a line,
# to the variable REPORT when there are any.
function(report_names report_variable title)
  if(ARGN)
    list(JOIN ARGN "\n  " text)
    set(${report_variable} "${${report_variable}}${title}:\n  ${text}\n" PARENT_SCOPE)
  endif()
endfunction()
