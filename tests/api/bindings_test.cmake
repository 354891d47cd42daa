# SPDX-License-Identifier: MIT
# Run by CTest in script mode (see CMakeLists.txt beside this file): every
# function the C header declares is reachable from each binding, and neither
# binding names a C function the header lacks.  The C++ header brings each
# one into lensunit::eeprom::c ("using ::name;"); the Python module declares
# each one's prototype in its table (lines "    "name": (...)," between
# "PROTOTYPES = {" and "}").

include(${CMAKE_CURRENT_LIST_DIR}/header_names.cmake)
declared_functions(${HEADER} declared)

file(STRINGS ${CXX_HEADER} cxx_lines REGEX "^using ::[A-Za-z_0-9]+;$")
set(cxx)
foreach(line IN LISTS cxx_lines)
  string(REGEX REPLACE "^using ::([A-Za-z_0-9]+);$" "\\1" name "${line}")
  list(APPEND cxx ${name})
endforeach()

file(READ ${PYTHON_MODULE} python_text)
string(FIND "${python_text}" "PROTOTYPES = {" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PYTHON_MODULE} has no PROTOTYPES table")
endif()
string(SUBSTRING "${python_text}" ${start} -1 python_text)
string(FIND "${python_text}" "\n}" end)
string(SUBSTRING "${python_text}" 0 ${end} python_text)
string(REGEX MATCHALL "\n    \"[A-Za-z_0-9]+\":" python_entries "${python_text}")
set(python)
foreach(entry IN LISTS python_entries)
  string(REGEX REPLACE "^\n    \"([A-Za-z_0-9]+)\":$" "\\1" name "${entry}")
  list(APPEND python ${name})
endforeach()

set(report)
foreach(binding cxx python)
  set(missing ${declared})
  if(${binding})
    list(REMOVE_ITEM missing ${${binding}})
  endif()
  set(unknown ${${binding}})
  list(REMOVE_ITEM unknown ${declared})
  report_names(report "declared in the C header, not reachable from ${binding}" ${missing})
  report_names(report "named by ${binding}, not declared in the C header" ${unknown})
endforeach()
if(report)
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH declared count)
message(STATUS "all ${count} C functions reachable from C++ and Python")
