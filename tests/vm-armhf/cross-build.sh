#!/bin/sh
# SPDX-License-Identifier: MIT
# Cross-builds the library, the tool and the camera device stand-in for the
# camera's architecture (armhf) and installs them, stripped, with the
# calibration probe, into an install tree for the guest's root.
#
#   cross-build.sh SOURCE BUILD_DIR ROOT
#
# The build directory is kept, so a second run only rebuilds what changed.
# Exit 0, 1 when the build fails.
set -eu
src=$1 build=$2 root=$3
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/armhf.cmake" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || { tail -40 "$build.build.log"; exit 1; }
rm -rf "$root"
DESTDIR=$root cmake --install "$build" --strip >/dev/null
if [ -x "$build/platform/camera/lensunit-camera" ]; then
  install -m 755 -s --strip-program=arm-linux-gnueabihf-strip \
    "$build/platform/camera/lensunit-camera" "$root/usr/bin/lensunit-camera"
fi
arm-linux-gnueabihf-gcc -std=c99 -O2 -Wall -Wextra -Werror -s -I"$root/usr/include" \
  "$here/calibration_probe.c" -o "$root/usr/bin/calibration_probe" \
  -L"$root/usr/lib" -Wl,-rpath-link,"$root/usr/lib" -Wl,-rpath,'$ORIGIN/../lib' -llensunit_eeprom
