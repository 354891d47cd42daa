# SPDX-License-Identifier: MIT
# Run by CTest in script mode (see CMakeLists.txt beside this file): compares
# the defined global symbols of the library's dynamic symbol table with the
# functions the header declares with LENSUNIT_EEPROM_API, and prints both
# differences.  No C++ symbol may leak out either.

include(${CMAKE_CURRENT_LIST_DIR}/header_names.cmake)
declared_functions(${HEADER} declared)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE table ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()
# Lines are "<address> <type> <name>"; upper-case types are global symbols.
string(REPLACE "\n" ";" table_lines "${table}")
set(exported)
foreach(line IN LISTS table_lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Z]) +([^ ]+)$")
    list(APPEND exported ${CMAKE_MATCH_2})
  endif()
endforeach()
list(SORT exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(mangled ${exported})
list(FILTER mangled INCLUDE REGEX "^_Z")

set(report)
report_names(report "declared but not exported" ${missing})
report_names(report "exported but not declared" ${extra})
report_names(report "C++ symbols exported" ${mangled})
if(report)
  message(FATAL_ERROR "${LIBRARY}:\n${report}")
endif()
list(LENGTH exported exported_count)
message(STATUS "${exported_count} exported functions, all declared")
