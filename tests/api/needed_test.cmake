# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Run by CTest in script mode (see CMakeLists.txt beside this file): installs
# the build into a scratch prefix and reads the installed library's dynamic
# section.  The library may need libc, its MD5 library and liblensunit-comm
# only: no C++ runtime, libgcc_s or libm.  ALLOWED holds the extra names of
# the build, comma-separated (the MD5 library's, the sanitizer runtimes').
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${WORK_DIR} failed: ${err}")
endif()
file(GLOB library ${WORK_DIR}/${LIBDIR}/liblensunit_eeprom.so.*.*.*)
if(NOT library)
  message(FATAL_ERROR "no liblensunit_eeprom.so.X.Y.Z installed in ${WORK_DIR}/${LIBDIR}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${library}
  RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${library}: ${err}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" lines "${dynamic}")
if(NOT lines)
  message(FATAL_ERROR "no NEEDED entries in ${library}: not a dynamic section?")
endif()

string(REPLACE "," ";" allowed "libc,liblensunit-comm,${ALLOWED}")
set(needed)
set(unexpected)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "NEEDED +" "" name "${line}")
  string(STRIP "${name}" name)
  list(APPEND needed ${name})
  string(REGEX REPLACE "\\.so(\\..*)?$" "" stem "${name}")
  if(NOT stem IN_LIST allowed)
    list(APPEND unexpected ${name})
  endif()
endforeach()
if(unexpected)
  message(FATAL_ERROR "${library} needs ${unexpected}; allowed: ${allowed}")
endif()
foreach(stem libc liblensunit-comm)
  if(NOT "${needed}" MATCHES "(^|;)${stem}\\.so")
    message(FATAL_ERROR "${library} does not need ${stem}: ${needed}")
  endif()
endforeach()
message(STATUS "NEEDED ${needed}")
