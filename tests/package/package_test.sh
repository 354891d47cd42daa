#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh SOURCE_DIR WORK_DIR C_COMPILER
# Builds the native Debian packages, unpacks each into a scratch root and
# checks its files against files.txt, the dependencies (nothing pulls in the
# stand-in bus library), and that the unpacked tool runs a calibration on a
# simulated camera, the C and C++ examples build against the unpacked -dev
# package and they and the Python example calibrate a simulated camera.
set -euo pipefail
source_dir=$1 work=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
fail() { echo "package test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
LENSUNIT_PACKAGE_DIR=$work/debs DEB_BUILD_OPTIONS=nocheck "$source_dir/scripts/package.sh"

root=$work/root
mkdir -p "$root"
: > "$work/files"
for deb in "$work"/debs/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  case $package in *-dbgsym) continue ;; esac
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -c "$deb" | awk -v p="$package" '$1 !~ /^d/ { sub(/^\.\//, "", $6); print p, $6 }' >> "$work/files"
  depends=$(dpkg-deb -f "$deb" Depends Pre-Depends Recommends)
  if [ "$package" != liblensunit-comm1 ] && grep -q 'liblensunit-comm' <<<"$depends"; then
    fail "$package pulls in the stand-in bus library: $depends"
  fi
done
# The library cannot run without a bus library: it depends on the virtual
# package that the stand-in and a camera's platform package provide.
field() { dpkg-deb -f "$work"/debs/"$1"_*.deb "$2"; }
grep -Eq '(^|, )lensunit-comm-abi-1(,|$)' <<<"$(field liblensunit-eeprom1 Depends)" ||
  fail "liblensunit-eeprom1 does not depend on lensunit-comm-abi-1: $(field liblensunit-eeprom1 Depends)"
[ "$(field liblensunit-comm1 Provides)" = lensunit-comm-abi-1 ] ||
  fail "liblensunit-comm1 does not provide lensunit-comm-abi-1"
# The maintainer is set in debian/control; the changelog is signed with it.
maintainer=$(sed -n 's/^Maintainer: //p' "$source_dir/debian/control")
[ "$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Maintainer)" = "$maintainer" ] ||
  fail "debian/changelog is not signed by the maintainer of debian/control ($maintainer)"
sort -o "$work/files" "$work/files"
grep -v '^#' "$here/files.txt" | sed "s|@ARCH@|$arch|g" | sort > "$work/expected"
diff -u "$work/expected" "$work/files" || fail "the packages' files differ from files.txt"

# The tool from the scratch root: the loader finds the libraries only
# through LD_LIBRARY_PATH, as the packages carry no run paths.
export LD_LIBRARY_PATH=$root/usr/lib/$arch
tool=$root/usr/bin/lensunit-eeprom
if readelf -d "$tool" "$root/usr/lib/$arch/liblensunit_eeprom.so.1" | grep -Eq 'R(UN)?PATH'; then
  fail "a packaged binary carries a run path"
fi
"$tool" --version | grep -q '^lensunit-eeprom 1\.2' || fail "the packaged tool does not start"
for page in man1/lensunit-eeprom.1.gz man3/lensunit_eeprom.3.gz; do
  man -l "$root/usr/share/man/$page" 2>&1 >/dev/null | grep . && fail "the manual page $page does not render"
  man -l "$root/usr/share/man/$page" 2>/dev/null | grep -q '^SYNOPSIS' || fail "the manual page $page is empty"
done
bash -c 'source "$1" && complete -p lensunit-eeprom' bash \
  "$root/usr/share/bash-completion/completions/lensunit-eeprom" >/dev/null ||
  fail "the packaged bash completion does not load"
camera=$work/camera
export LENSUNIT_COMM_SIM_STATE=$work/mcu.state
"$tool" sim create "$camera" >/dev/null
"$tool" --root "$camera" format --yes >/dev/null
"$tool" --root "$camera" set serialnumber=PKG0001 focus_offset=-3 >/dev/null
"$tool" --root "$camera" mcu write >/dev/null
"$tool" --root "$camera" commit >/dev/null
[ "$("$tool" --image "$camera/sys/bus/i2c/devices/2-0050/eeprom" get serialnumber)" = PKG0001 ] ||
  fail "the packaged tool did not commit the serial number"

# A consumer of the -dev package, through pkg-config and through find_package.
# What its pkg-config file requires comes from packages the -dev depends on.
system_pc=/usr/lib/$arch/pkgconfig:/usr/share/pkgconfig
export PKG_CONFIG_LIBDIR=$root/usr/lib/$arch/pkgconfig:$system_pc
dev_depends=$(dpkg-deb -f "$work"/debs/liblensunit-eeprom-dev_*.deb Depends)
for module in $(sed -n 's/^Requires\(\.private\)\?: *//p' "$root/usr/lib/$arch/pkgconfig/lensunit_eeprom.pc"); do
  [ -e "$root/usr/lib/$arch/pkgconfig/$module.pc" ] && continue
  pc=$(PKG_CONFIG_LIBDIR=$system_pc pkg-config --variable=pcfiledir "$module")/$module.pc
  owner=$(dpkg -S "$pc" | cut -d: -f1)
  grep -Eq "(^|, )$owner( |,|$)" <<<"$dev_depends" ||
    fail "lensunit_eeprom.pc requires $module ($owner), which liblensunit-eeprom-dev does not depend on"
done
"$cc" -std=c99 -Wall -Werror "$source_dir/examples/calibration_example.c" \
  $(pkg-config --cflags --libs lensunit_eeprom) -Wl,-rpath-link,"$root/usr/lib/$arch" \
  -o "$work/calibration_example" || fail "cannot build against the -dev package with pkg-config"
c++ -Wall -Werror "$source_dir/examples/calibration_example.cpp" \
  $(pkg-config --cflags --libs lensunit_eeprom_cxx) -Wl,-rpath-link,"$root/usr/lib/$arch" \
  -o "$work/calibration_example_cxx" || fail "cannot build the C++ example with pkg-config"
mkdir -p "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C CXX)
find_package(lensunit_eeprom 1.2 REQUIRED)
add_executable(calibration_example $source_dir/examples/calibration_example.c)
target_link_libraries(calibration_example PRIVATE lensunit_eeprom::lensunit_eeprom)
add_executable(calibration_example_cxx $source_dir/examples/calibration_example.cpp)
target_link_libraries(calibration_example_cxx PRIVATE lensunit_eeprom::cxx)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null ||
  fail "find_package(lensunit_eeprom) fails on the -dev package"
cmake --build "$work/consumer/build" >/dev/null || fail "cannot build against the -dev package"
# The examples of each interface, C++ and Python included, from the packages.
python_example="env PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 python3 $source_dir/examples/calibration_example.py"
for program in "$work/calibration_example" "$work/consumer/build/calibration_example" \
               "$work/calibration_example_cxx" "$work/consumer/build/calibration_example_cxx" \
               "$python_example"; do
  "$tool" sim create "$work/camera2" >/dev/null
  $program "$work/camera2" | grep -q 'write-back: image committed' || fail "$program failed"
  rm -rf "$work/camera2"
done
echo "package test: packages built, unpacked and checked in $work"
