# SPDX-License-Identifier: MIT
# Run by CTest in script mode: a configure of the source tree where GoogleTest
# cannot be found (as on a machine with only the build packages) succeeds
# with the tests off and a notice naming what is missing, outside CI.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=CI
          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DLENSUNIT_BUILD_TOOLS=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the configure without GoogleTest failed (${rc}):\n${out}\n${err}")
endif()
string(FIND "${err}" "the tests are off: GoogleTest (libgtest-dev) not found" found)
if(found LESS 0)
  message(FATAL_ERROR "no notice that the tests are off:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_VARIABLE listed)
if(NOT listed MATCHES "Total Tests: 0")
  message(FATAL_ERROR "tests were still set up:\n${listed}")
endif()
# Under CI the same configure fails: a suite must never run nothing.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CI=true
          ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}-ci -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          -DLENSUNIT_BUILD_TOOLS=OFF
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE ${WORK_DIR} ${WORK_DIR}-ci)
if(rc EQUAL 0)
  message(FATAL_ERROR "with CI=true a configure without GoogleTest succeeded")
endif()
