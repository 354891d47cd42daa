# SPDX-License-Identifier: MIT
# Installs the headers, the shared library, pkg-config files (lensunit_eeprom,
# and lensunit_eeprom_cxx for the C++ interface) and a CMake package
# (find_package(lensunit_eeprom) gives lensunit_eeprom::lensunit_eeprom and
# the header-only lensunit_eeprom::cxx),
# and the stand-in liblensunit-comm unless the device's own is used.
include(CMakePackageConfigHelpers)

# A distribution ships the stand-in as a package of its own that nothing
# depends on; the library's package then finds whichever liblensunit-comm is
# installed (the stand-in or the camera's own) instead of naming the stand-in.
option(LENSUNIT_COMM_APART
       "Install the stand-in liblensunit-comm apart from the library's CMake package" OFF)
set(LENSUNIT_EXPORT_COMM OFF)
if(TARGET lensunit-comm AND NOT LENSUNIT_COMM_APART)
  set(LENSUNIT_EXPORT_COMM ON)
endif()

set(LENSUNIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lensunit_eeprom)

install(TARGETS lensunit_eeprom EXPORT lensunit_eeprom_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS lensunit_eeprom_cxx EXPORT lensunit_eeprom_targets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lensunit
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")
if(LENSUNIT_EXPORT_COMM)
  install(TARGETS lensunit-comm EXPORT lensunit_eeprom_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
elseif(TARGET lensunit-comm)
  install(TARGETS lensunit-comm
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(EXPORT lensunit_eeprom_targets NAMESPACE lensunit_eeprom::
  FILE lensunit_eeprom-targets.cmake DESTINATION ${LENSUNIT_CMAKE_DIR})

# How the package names its liblensunit-comm: the stand-in comes with its
# own pkg-config file and exported target; the device's library is found
# where the build found it, or wherever the consumer points
# LENSUNIT_COMM_LIBRARY (a stand-in installed apart: in the library directory).
if(LENSUNIT_EXPORT_COMM)
  set(LENSUNIT_PC_COMM_REQUIRES lensunit-comm)
  set(LENSUNIT_PC_COMM_LIBS "")
  set(LENSUNIT_CONFIG_COMM_TARGET lensunit_eeprom::lensunit-comm)
  set(LENSUNIT_CONFIG_COMM_DEPENDENCY
      "# liblensunit-comm is lensunit_eeprom::lensunit-comm, exported with the library.")
else()
  if(TARGET lensunit-comm)
    set(LENSUNIT_COMM_LIBRARY_DIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    get_filename_component(LENSUNIT_COMM_LIBRARY_DIR "${LENSUNIT_COMM_LIBRARY}" DIRECTORY)
  endif()
  set(LENSUNIT_PC_COMM_REQUIRES "")
  set(LENSUNIT_CONFIG_COMM_TARGET lensunit::comm)
  set(LENSUNIT_PC_COMM_LIBS "-L${LENSUNIT_COMM_LIBRARY_DIR} -llensunit-comm")
  set(LENSUNIT_CONFIG_COMM_DEPENDENCY "# The device's liblensunit-comm.
if(NOT TARGET lensunit::comm)
  find_library(LENSUNIT_COMM_LIBRARY NAMES lensunit-comm liblensunit-comm.so.1 HINTS \"${LENSUNIT_COMM_LIBRARY_DIR}\")
  if(NOT LENSUNIT_COMM_LIBRARY)
    set(\${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
    set(\${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE \"liblensunit-comm not found\")
    return()
  endif()
  add_library(lensunit::comm SHARED IMPORTED)
  set_target_properties(lensunit::comm PROPERTIES IMPORTED_LOCATION \"\${LENSUNIT_COMM_LIBRARY}\")
endif()")
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/lensunit_eeprom-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom-config.cmake
  INSTALL_DESTINATION ${LENSUNIT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom-config-version.cmake
        DESTINATION ${LENSUNIT_CMAKE_DIR})

# pkg-config paths relative to the file itself, so that `cmake --install
# --prefix`, DESTDIR and a relocated tree all find the right directories.
file(RELATIVE_PATH LENSUNIT_PC_PREFIX_FROM_PCDIR
  "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" LENSUNIT_PC_PREFIX_FROM_PCDIR "${LENSUNIT_PC_PREFIX_FROM_PCDIR}")
set(LENSUNIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(LENSUNIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LENSUNIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LENSUNIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lensunit_eeprom.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lensunit_eeprom_cxx.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom_cxx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom.pc
              ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom_cxx.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET lensunit-comm)
  configure_file(${PROJECT_SOURCE_DIR}/platform/comm/lensunit-comm.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/lensunit-comm.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lensunit-comm.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The Python interface: the module as it is (no compile step), where
# Debian's python3 finds it under /usr.
option(LENSUNIT_INSTALL_PYTHON "Install the Python interface (lensunit_eeprom)" ON)
set(LENSUNIT_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Directory under the prefix for the Python module")
if(LENSUNIT_INSTALL_PYTHON)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/lensunit_eeprom
    DESTINATION ${LENSUNIT_PYTHON_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
endif()

# An installed tool starts from whatever prefix it was installed into: run
# paths relative to the binaries.  The library carries one too, for the
# stand-in bus library installed beside it (an executable's run path does not
# reach a library's dependencies).  A distribution installing into the
# loader's own directories turns this off.
option(LENSUNIT_INSTALL_RPATH "Install run paths relative to the binaries ($ORIGIN)" ON)
if(LENSUNIT_INSTALL_RPATH)
  file(RELATIVE_PATH LENSUNIT_LIB_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(TARGET lensunit-eeprom)
    set_target_properties(lensunit-eeprom PROPERTIES
      INSTALL_RPATH "\$ORIGIN/${LENSUNIT_LIB_FROM_BIN}")
  endif()
  set_target_properties(lensunit_eeprom PROPERTIES INSTALL_RPATH "\$ORIGIN")
endif()
