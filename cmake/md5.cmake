# SPDX-License-Identifier: MIT
# The MD5 library behind the block checksums, as the target lensunit::md5.
# libmd is small and needs no set-up at run time; libcrypto is there for
# firmware that ships only that.  LENSUNIT_MD5_PC names the library in the
# installed pkg-config file; LENSUNIT_MD5_BACKEND the source that calls it.
if(LENSUNIT_MD5 STREQUAL "libmd")
  find_path(LENSUNIT_LIBMD_INCLUDE_DIR md5.h DOC "Directory holding libmd's md5.h")
  find_library(LENSUNIT_LIBMD_LIBRARY NAMES md DOC "libmd")
  if(NOT LENSUNIT_LIBMD_INCLUDE_DIR OR NOT LENSUNIT_LIBMD_LIBRARY)
    message(FATAL_ERROR "LENSUNIT_MD5=libmd: libmd not found (Debian: libmd-dev)")
  endif()
  add_library(lensunit::md5 UNKNOWN IMPORTED)
  set_target_properties(lensunit::md5 PROPERTIES
    IMPORTED_LOCATION ${LENSUNIT_LIBMD_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LENSUNIT_LIBMD_INCLUDE_DIR})
  set(LENSUNIT_MD5_PC libmd)
  set(LENSUNIT_MD5_BACKEND libmd)
elseif(LENSUNIT_MD5 STREQUAL "libmd-static")
  # The default: libmd's MD5 linked into the library from libmd.a
  # (position-independent on Debian's amd64, i386 and armhf), its symbols
  # kept hidden.  A process then maps one library less
  # and the loader binds none of libmd's symbols (libmd is linked with
  # BIND_NOW, so all of them on every start): about 60,000 instructions of
  # the calibration run's start-up, for about 2.4 KB more library on ARM.
  find_path(LENSUNIT_LIBMD_INCLUDE_DIR md5.h DOC "Directory holding libmd's md5.h")
  find_library(LENSUNIT_LIBMD_STATIC_LIBRARY NAMES libmd.a DOC "libmd's static library")
  if(NOT LENSUNIT_LIBMD_INCLUDE_DIR OR NOT LENSUNIT_LIBMD_STATIC_LIBRARY)
    message(FATAL_ERROR "LENSUNIT_MD5=libmd-static: libmd.a not found (Debian: libmd-dev)")
  endif()
  add_library(lensunit::md5 INTERFACE IMPORTED)
  set_target_properties(lensunit::md5 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${LENSUNIT_LIBMD_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${LENSUNIT_LIBMD_STATIC_LIBRARY}
    INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,libmd.a")
  set(LENSUNIT_MD5_PC "")  # nothing for a user of the library to link
  set(LENSUNIT_MD5_BACKEND libmd)
elseif(LENSUNIT_MD5 STREQUAL "openssl")
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  add_library(lensunit::md5 INTERFACE IMPORTED)
  target_link_libraries(lensunit::md5 INTERFACE OpenSSL::Crypto)
  set(LENSUNIT_MD5_PC libcrypto)
  set(LENSUNIT_MD5_BACKEND openssl)
else()
  message(FATAL_ERROR "LENSUNIT_MD5 is libmd, libmd-static or openssl, not '${LENSUNIT_MD5}'")
endif()
message(STATUS "MD5 through ${LENSUNIT_MD5}")
