# Installs the header, the shared library, a pkg-config file and a CMake
# package (find_package(lensunit_eeprom) gives lensunit_eeprom::lensunit_eeprom).
include(CMakePackageConfigHelpers)

set(LENSUNIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lensunit_eeprom)

install(TARGETS lensunit_eeprom EXPORT lensunit_eeprom_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT lensunit_eeprom_targets NAMESPACE lensunit_eeprom::
  FILE lensunit_eeprom-targets.cmake DESTINATION ${LENSUNIT_CMAKE_DIR})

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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lensunit_eeprom.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
