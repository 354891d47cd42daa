# SPDX-License-Identifier: MIT
# Run by CTest in script mode (see CMakeLists.txt beside this file): the
# manual page lensunit_eeprom(3) describes, in an entry of its FUNCTIONS
# section, every function the header declares with LENSUNIT_EEPROM_API, and
# names no function anywhere that the header lacks.  The manual and the README
# list exactly the error codes the header defines, with their values.

include(${CMAKE_CURRENT_LIST_DIR}/header_names.cmake)
declared_functions(${HEADER} declared)

# The functions a text names: identifiers followed by "(", scdoc's "*" around
# the name allowed, leaving out references to other pages such as flock*(2)
# and underlined arguments such as _handler_(...).
function(named_functions text out)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\**\\([^)\n]*\\)?" calls "${text}")
  set(names)
  foreach(call IN LISTS calls)
    if(call MATCHES "\\([0-9]\\)$" OR call MATCHES "^_")
      continue()
    endif()
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${call}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

file(READ ${MANUAL} manual)
# Brackets would split CMake's list elements; the manual has none that matter.
string(REPLACE "[" "(" manual "${manual}")
string(REPLACE "]" ")" manual "${manual}")
string(REPLACE ";" "," manual "${manual}")
string(FIND "${manual}" "\n# FUNCTIONS\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${MANUAL} has no FUNCTIONS section")
endif()
string(SUBSTRING "${manual}" ${start} -1 functions)
string(SUBSTRING "${functions}" 1 -1 functions)
string(FIND "${functions}" "\n# " end)
string(SUBSTRING "${functions}" 0 ${end} functions)

# Entries are the lines that start with the emphasised signature.
string(REPLACE "\n" ";" lines "${functions}")
set(entries)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\*")
    string(APPEND entries "${line}\n")
  endif()
endforeach()
named_functions("${entries}" documented)
# The SYNOPSIS shows build commands (find_package), not functions.
string(FIND "${manual}" "\n# DESCRIPTION\n" description)
string(SUBSTRING "${manual}" ${description} -1 described)
named_functions("${described}" named)

set(undocumented ${declared})
if(documented)
  list(REMOVE_ITEM undocumented ${documented})
endif()
set(unknown ${named})
list(REMOVE_ITEM unknown ${declared})

# "<name> <value>" for each code a text lists in the form that pattern
# matches, the name and the value its only two runs of [A-Z_0-9].
function(listed_codes text pattern out)
  string(REGEX MATCHALL "${pattern}" entries "${text}")
  set(codes)
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "LENSUNIT_ERROR_[A-Z_]+" name "${entry}")
    string(REGEX MATCH "[0-9]+" value "${entry}")
    list(APPEND codes "${name} ${value}")
  endforeach()
  list(SORT codes)
  set(${out} "${codes}" PARENT_SCOPE)
endfunction()

file(READ ${HEADER} header)
file(READ ${README} readme)
listed_codes("${header}" "#define LENSUNIT_ERROR_[A-Z_]+ [0-9]+" defined)
listed_codes("${manual}" "\\*LENSUNIT_ERROR_[A-Z_]+\\* \\([0-9]+" in_manual)
listed_codes("${readme}" "\\| [0-9]+ `LENSUNIT_ERROR_[A-Z_]+`" in_readme)

set(report)
foreach(list in_manual in_readme)
  if(NOT "${${list}}" STREQUAL "${defined}")
    report_names(report "error codes listed ${list}" ${${list}})
    report_names(report "error codes defined" ${defined})
  endif()
endforeach()
report_names(report "declared but without an entry in FUNCTIONS" ${undocumented})
report_names(report "named in the manual but not declared" ${unknown})
if(report)
  message(FATAL_ERROR "${MANUAL} and ${README} against ${HEADER}:\n${report}")
endif()
list(LENGTH declared count)
message(STATUS "${count} declared functions, each with an entry in the manual")
