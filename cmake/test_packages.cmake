# SPDX-License-Identifier: MIT
# What the test suite builds with beyond the library: GoogleTest, OpenSSL's
# libcrypto (the tests' own MD5) and python3 (the tool tests).  A build
# without them, as from the README with only the build packages, configures
# with the tests off and says so; under CI, where the test command installs
# them first, a missing one is an error rather than a suite that runs nothing.
set(LENSUNIT_TEST_PACKAGES_MISSING)
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  list(APPEND LENSUNIT_TEST_PACKAGES_MISSING "GoogleTest (libgtest-dev)")
endif()
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  list(APPEND LENSUNIT_TEST_PACKAGES_MISSING "OpenSSL (libssl-dev)")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  list(APPEND LENSUNIT_TEST_PACKAGES_MISSING "python3")
endif()

function(lensunit_tests_off missing)
  list(JOIN missing ", " names)
  set(text "the tests are off: ${names} not found; 'scripts/setup-deps.sh native' installs what they need, -DBUILD_TESTING=OFF leaves them out without this notice")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${text}")
  endif()
  message(NOTICE "${text}")
endfunction()
