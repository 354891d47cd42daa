# SPDX-License-Identifier: MIT
# Cross build for the camera: 32-bit little-endian ARM, hard-float ABI.
# Compilers from Debian's g++-arm-linux-gnueabihf; target libraries from the
# armhf multiarch packages (libssl-dev:armhf, libgtest-dev:armhf, ...), which
# live in /usr/lib/arm-linux-gnueabihf beside the host's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Tools run on the host; headers, libraries and packages come from the
# multiarch directories, which CMake picks through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindOpenSSL asks pkg-config first: point it at the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# No binfmt_misc on the build machines: CTest and test discovery start every
# ARM program through user-mode qemu, with / as the root of the armhf libraries.
find_program(LENSUNIT_QEMU_ARM qemu-arm)
if(LENSUNIT_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LENSUNIT_QEMU_ARM} -L /)
endif()
