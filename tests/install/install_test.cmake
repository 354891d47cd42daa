# SPDX-License-Identifier: MIT
# Run by CTest in script mode; see CMakeLists.txt beside this file.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output text)
  string(FIND "${last_output}" "${text}" found)
  if(found LESS 0)
    message(FATAL_ERROR "expected \"${text}\" in the output:\n${last_output}")
  endif()
endfunction()

function(expect_installed root)
  foreach(f ${ARGN})
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

expect_installed(${prefix} include/lensunit_eeprom.h
  ${LIBDIR}/pkgconfig/lensunit_eeprom.pc
  ${LIBDIR}/cmake/lensunit_eeprom/lensunit_eeprom-config.cmake
  include/lensunit/eeprom.hpp ${LIBDIR}/pkgconfig/lensunit_eeprom_cxx.pc
  lib/python3/dist-packages/lensunit_eeprom/__init__.py
  lib/python3/dist-packages/lensunit_eeprom/py.typed)
# Both package files name the MD5 library the build linked.
file(READ ${prefix}/${LIBDIR}/pkgconfig/lensunit_eeprom.pc pc_file)
if(NOT pc_file MATCHES "Requires.private: ${MD5_PC}[ \n]")
  message(FATAL_ERROR "the pkg-config file does not name ${MD5_PC}:\n${pc_file}")
endif()
set(libraries lensunit_eeprom)
if(SYSTEM_COMM)
  file(GLOB stand_in ${prefix}/${LIBDIR}/liblensunit-comm.so* ${prefix}/include/lensunit_comm.h
       ${prefix}/${LIBDIR}/pkgconfig/lensunit-comm.pc)
  if(stand_in)
    message(FATAL_ERROR "stand-in installed with LENSUNIT_USE_SYSTEM_COMM: ${stand_in}")
  endif()
else()
  expect_installed(${prefix} include/lensunit_comm.h ${LIBDIR}/pkgconfig/lensunit-comm.pc)
  list(APPEND libraries lensunit-comm)
endif()
foreach(lib ${libraries})
  file(GLOB sonames ${prefix}/${LIBDIR}/lib${lib}.so.*)
  if(NOT sonames)
    message(FATAL_ERROR "no versioned lib${lib}.so installed")
  endif()
endforeach()
if(EXISTS ${prefix}/include/lensunit_comm_sim.h)
  message(FATAL_ERROR "the simulator's test controls must not be installed")
endif()

set(sim ${WORK_DIR}/camera)
function(make_camera)
  file(REMOVE_RECURSE ${sim})
  file(MAKE_DIRECTORY ${sim}/sys/bus/i2c/devices/2-0050 ${sim}/lib/persistent ${sim}/dev)
  string(ASCII 255 erased_byte)
  string(REPEAT "${erased_byte}" 2048 erased)
  file(WRITE ${sim}/sys/bus/i2c/devices/2-0050/eeprom "${erased}")
  file(WRITE ${sim}/dev/cam0 "")
endfunction()

# 0. The installed tool starts from the scratch prefix on its own run paths,
# without LD_LIBRARY_PATH (the device's bus library lies outside the prefix).
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
if(EXISTS ${prefix}/bin/lensunit-eeprom)
  unset(ENV{LD_LIBRARY_PATH})
  if(SYSTEM_COMM)
    get_filename_component(comm_dir "${COMM_LIBRARY}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} ${comm_dir})
  endif()
  # The simulator's shim, private to the tool.
  expect_installed(${prefix} ${LIBDIR}/lensunit-eeprom/lensunit-sim-shim.so)
  run(${emulator} ${prefix}/bin/lensunit-eeprom --version)
  expect_output("header format 1.2")
  make_camera()
  run(${emulator} ${prefix}/bin/lensunit-eeprom --root ${sim} show)
  expect_output("not formatted")
  unset(ENV{LD_LIBRARY_PATH})
endif()

# The library finds liblensunit-comm the way the loader finds its own
# dependencies; an executable's run path does not reach that far.
set(env_libs ${prefix}/${LIBDIR})
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(ENV{LD_LIBRARY_PATH} ${env_libs})
if(SYSTEM_COMM)
  get_filename_component(comm_dir "${COMM_LIBRARY}" DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} ${env_libs}:${comm_dir})
endif()
set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()

# Runs the MCU example on a fresh camera against a fresh simulated MCU kept
# in a state file, and checks that the MCU received the focus offset.  The
# device's own bus library has no MCU to drive here.
function(run_mcu_example program)
  if(SYSTEM_COMM)
    return()
  endif()
  make_camera()
  set(state ${WORK_DIR}/mcu-state)
  file(REMOVE ${state})
  set(ENV{LENSUNIT_COMM_SIM_STATE} ${state})
  run(${emulator} ${program} ${sim})
  unset(ENV{LENSUNIT_COMM_SIM_STATE})
  expect_output("mcu: focus offset -2, layout marker 0xbbbb")
  file(READ ${state} registers)
  string(FIND "${registers}" "09 00 05 fe" found)  # space 9, selector 0, register 5
  if(found LESS 0)
    message(FATAL_ERROR "the simulated MCU did not keep the focus offset:\n${registers}")
  endif()
endfunction()

# 1. examples/Makefile, through pkg-config: C99 programs that include only
# the public header.
macro(use_installed_pkgconfig)
  if(PC_LIBDIR)
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig:${PC_LIBDIR})
  else()
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  endif()
endmacro()
use_installed_pkgconfig()
set(make_dir ${WORK_DIR}/make)
file(MAKE_DIRECTORY ${make_dir})
run(make -C ${make_dir} -f ${SOURCE_DIR}/examples/Makefile CC=${C_COMPILER}
    "CFLAGS=${C_FLAGS} -Werror ${sanitize_flags}" CXX=${CXX_COMPILER}
    "CXXFLAGS=${CXX_FLAGS} -Werror ${sanitize_flags}" LDFLAGS=-Wl,-rpath,${env_libs})
foreach(program calibration_example calibration_example_cxx)
  make_camera()
  run(${emulator} ${make_dir}/${program} ${sim})
  expect_output("write-back: image committed")
endforeach()
run_mcu_example(${make_dir}/mcu_example)
# The Python example on the installed module and library (the host's own
# interpreter: native builds only, not a 32-bit build run natively).
if(NOT TOOLCHAIN AND NOT SANITIZE)
  find_program(PYTHON3 python3)
  make_camera()
  set(ENV{PYTHONPATH} ${prefix}/lib/python3/dist-packages)
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  run(${PYTHON3} ${SOURCE_DIR}/examples/calibration_example.py ${sim})
  unset(ENV{PYTHONPATH})
  expect_output("write-back: image committed")
endif()

# The README's C programs, built the way the README says: the serial number
# writer, and the reading example, which is examples/identity_example.c.
file(READ ${SOURCE_DIR}/README.md readme)
foreach(name serial identity)
  string(FIND "${readme}" "```c\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md shows no C program ${name}.c")
  endif()
  math(EXPR start "${start} + 5")
  string(SUBSTRING "${readme}" ${start} -1 readme)
  string(FIND "${readme}" "```" end)
  string(SUBSTRING "${readme}" 0 ${end} program)
  file(WRITE ${WORK_DIR}/readme/${name}.c "${program}")
  set(shown "${program}")  # the last one: identity.c
endforeach()
file(READ ${SOURCE_DIR}/examples/identity_example.c example)
string(REGEX REPLACE "^/\\* SPDX[^\n]*\n" "" example "${example}")
if(NOT shown STREQUAL example)
  message(FATAL_ERROR "README.md's identity.c is not examples/identity_example.c")
endif()
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run(pkg-config --cflags --libs lensunit_eeprom)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
foreach(name serial identity)
  run(${C_COMPILER} ${c_flags} -std=c99 -Wall -Wextra -Werror ${sanitize_flags}
      ${WORK_DIR}/readme/${name}.c ${pc_flags} -Wl,-rpath,${env_libs} -o ${WORK_DIR}/readme/${name})
endforeach()
make_camera()
# A failure after init leaves the mirror and its snapshot, as the README says.
execute_process(COMMAND ${emulator} ${WORK_DIR}/readme/serial ${sim} LU24070021
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "Failed to set serialnumber: longer than 9 characters")
  message(FATAL_ERROR "a ten-character serial number: exit ${rc}\n${out}\n${err}")
endif()
expect_installed(${sim} lib/persistent/eeprom-2.dat lib/persistent/eeprom-2.dat.snapshot)
file(REMOVE ${sim}/lib/persistent/eeprom-2.dat ${sim}/lib/persistent/eeprom-2.dat.snapshot)
run(${emulator} ${WORK_DIR}/readme/serial ${sim} LU2407002)
expect_output("serial number LU2407002 committed")
# The reading example reads the committed image and leaves no file.
run(${emulator} ${WORK_DIR}/readme/identity ${sim})
expect_output("serial number LU2407002, front serial number (unset), site (unset)")
file(GLOB_RECURSE left RELATIVE ${sim} ${sim}/lib/*)
if(left)
  message(FATAL_ERROR "the read-only example left files: ${left}")
endif()
run(${emulator} ${make_dir}/identity_example ${sim})
expect_output("optics (unset), focus offset -1")

if(TOOLCHAIN MATCHES "armhf")
  include(${CMAKE_CURRENT_LIST_DIR}/cross_program.cmake)
endif()

# The README's C++ program and Python script, the same way.
function(readme_block fence out)
  file(READ ${SOURCE_DIR}/README.md text)
  string(FIND "${text}" "```${fence}\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md shows no ${fence} program")
  endif()
  string(LENGTH "```${fence}\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "```" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  file(WRITE ${out} "${text}")
endfunction()
readme_block(cpp ${WORK_DIR}/readme/calibrate.cpp)
use_installed_pkgconfig()  # the cross-build steps above set their own
run(pkg-config --cflags --libs lensunit_eeprom_cxx)
string(STRIP "${last_output}" pc_cxx_flags)
separate_arguments(pc_cxx_flags UNIX_COMMAND "${pc_cxx_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX_COMPILER} ${cxx_flags} -Wall -Wextra -Werror ${sanitize_flags}
    ${WORK_DIR}/readme/calibrate.cpp ${pc_cxx_flags} -Wl,-rpath,${env_libs}
    -o ${WORK_DIR}/readme/calibrate)
make_camera()
run(${emulator} ${WORK_DIR}/readme/calibrate ${sim} LU2407003)
expect_output("serial number LU2407003 committed")
if(NOT TOOLCHAIN AND NOT SANITIZE)
  readme_block(python ${WORK_DIR}/readme/calibrate.py)
  make_camera()
  set(ENV{PYTHONPATH} ${prefix}/lib/python3/dist-packages)
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  run(python3 ${WORK_DIR}/readme/calibrate.py ${sim} LU2407004)
  unset(ENV{PYTHONPATH})
  expect_output("serial number LU2407004 committed")
endif()

# 2. examples/ as a CMake project of its own, through find_package.
set(toolchain_arg)
if(TOOLCHAIN)
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
set(expected_md5 "${MD5_PC}")
if(NOT expected_md5)
  set(expected_md5 "linked in")
endif()
function(build_consumer dir package_prefix)
  # The package alone tells the linker where liblensunit-comm is.
  set(library_path $ENV{LD_LIBRARY_PATH})
  unset(ENV{LD_LIBRARY_PATH})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${dir} -DCMAKE_PREFIX_PATH=${package_prefix}
      -DCMAKE_BUILD_RPATH=${package_prefix}/${LIBDIR}
      "-DCMAKE_C_FLAGS=${C_FLAGS} ${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${sanitize_flags}"
      ${toolchain_arg})
  # Both package files name the MD5 library the build linked.
  expect_output("(MD5: ${expected_md5})")
  run(${CMAKE_COMMAND} --build ${dir})
  set(ENV{LD_LIBRARY_PATH} ${library_path})
endfunction()
set(consumer ${WORK_DIR}/consumer)
build_consumer(${consumer} ${prefix})
make_camera()
run(${emulator} ${consumer}/calibration_example ${sim})
make_camera()
run(${emulator} ${consumer}/calibration_example_cxx ${sim})
expect_output("write-back: image committed")
run_mcu_example(${consumer}/mcu_example)

# 3. Built against an installed liblensunit-comm (the one just installed stands
# in for the device's): the stand-in is neither built nor installed, and the
# library still drives the MCU through the installed one.
if(SYSTEM_COMM)
  return()
endif()
set(system_build ${WORK_DIR}/system-comm-build)
set(system_prefix ${WORK_DIR}/system-comm-prefix)
file(GLOB comm_library ${prefix}/${LIBDIR}/liblensunit-comm.so)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${system_build} ${toolchain_arg}
    -DLENSUNIT_USE_SYSTEM_COMM=ON -DLENSUNIT_COMM_LIBRARY=${comm_library} -DLENSUNIT_MD5=${MD5}
    -DLENSUNIT_COMM_INCLUDE_DIR=${prefix}/include -DLENSUNIT_SANITIZE=${SANITIZE}
    -DBUILD_TESTING=OFF -DLENSUNIT_BUILD_TOOLS=OFF -DLENSUNIT_BUILD_BENCHMARKS=OFF
    -DCMAKE_INSTALL_LIBDIR=${LIBDIR})
run(${CMAKE_COMMAND} --build ${system_build} --target lensunit_eeprom -j 4)
run(${CMAKE_COMMAND} --install ${system_build} --prefix ${system_prefix})
file(GLOB stand_in ${system_build}/platform/comm/liblensunit-comm.so*
     ${system_prefix}/${LIBDIR}/liblensunit-comm.so* ${system_prefix}/include/lensunit_comm.h
     ${system_prefix}/${LIBDIR}/pkgconfig/lensunit-comm.pc)
if(stand_in)
  message(FATAL_ERROR "stand-in built or installed with LENSUNIT_USE_SYSTEM_COMM: ${stand_in}")
endif()
file(READ ${system_prefix}/${LIBDIR}/pkgconfig/lensunit_eeprom.pc pc_file)
string(FIND "${pc_file}" "-llensunit-comm" found)
if(found LESS 0)
  message(FATAL_ERROR "the pkg-config file does not name liblensunit-comm:\n${pc_file}")
endif()
set(ENV{LD_LIBRARY_PATH} ${system_prefix}/${LIBDIR}:${env_libs})
build_consumer(${WORK_DIR}/system-comm-consumer ${system_prefix})
run_mcu_example(${WORK_DIR}/system-comm-consumer/mcu_example)
