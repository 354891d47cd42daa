#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dpkg_install_test.sh DEBS_DIR SOURCE_DIR WORK_DIR
# Installs the packages package.debian built onto this machine with dpkg
# alone (no --force-*, no LD_LIBRARY_PATH) and uses them as a newcomer does:
# dpkg refuses the library without a bus library, the tool runs a
# calibration on a simulated camera, the examples build from the installed
# -dev package with their CMake project and their Makefile, and a camera's
# platform package providing the bus library takes the stand-in's place.  Whatever happens, everything is purged again on the way out and the
# test fails if anything of it is left.
# Needs root and dpkg: without them it is skipped (77), except under CI=true,
# where it fails.  It refuses to run while any of the packages is installed.
set -euo pipefail
debs=$1 source_dir=$2 work=$3
packages=(liblensunit-eeprom1 liblensunit-eeprom-dev lensunit-eeprom liblensunit-comm1
          python3-lensunit-eeprom)
platform=lensunit-platform-comm-test
fail() { echo "dpkg install test: $*" >&2; exit 1; }
skip() {
  [ "${CI:-}" != true ] || fail "$* (required under CI)"
  echo "dpkg install test skipped: $*" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v dpkg >/dev/null || skip "needs dpkg"
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Installed, half-installed or with configuration files left: anything but
# "not installed" (dpkg-query fails for a package it never heard of).
present() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [ "${status:1:1}" != n ]
}
for package in "${packages[@]}" $platform; do
  present "$package" && fail "$package is installed here already; purge it first (the test installs and purges its own)"
done

rm -rf "$work"
mkdir -p "$work"
deb() { ls "$debs/$1"_*_"$arch".deb "$debs/$1"_*_all.deb 2>/dev/null; }
# What the packages would leave behind: every path of ours they ship.
for package in "${packages[@]}"; do
  dpkg-deb -c "$(deb "$package")" | awk '{ sub(/^\./, "", $6); print $6 }' | grep lensunit
done | sort -u > "$work/paths"

purge_all() {
  local status=$? installed=() package path
  set +e
  for package in "${packages[@]}" $platform; do
    present "$package" && installed+=("$package")
  done
  if [ ${#installed[@]} -gt 0 ]; then
    dpkg --purge "${installed[@]}" > "$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; status=1; }
  fi
  for package in "${packages[@]}" $platform; do
    present "$package" && { echo "dpkg install test: $package is still installed" >&2; status=1; }
  done
  while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    echo "dpkg install test: left behind: $path" >&2
    status=1
  done < "$work/paths"
  exit $status
}
trap purge_all EXIT
install_debs() { dpkg -i "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i $*"; }; }

unset LD_LIBRARY_PATH LD_PRELOAD
tool=/usr/bin/lensunit-eeprom
export LENSUNIT_COMM_SIM_STATE=$work/mcu.state
# The tool and the libraries it loads come from the packages, not from
# another installation the loader might prefer.
loads_from_packages() {
  local lib loaded
  for lib in liblensunit_eeprom.so.1 liblensunit-comm.so.1; do
    loaded=$(ldd "$1" | awk -v lib="$lib" '$1 == lib { print $3 }')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "/usr/lib/$triplet/$lib")" ] ||
      fail "$1 does not load $lib from the packages: $(ldd "$1")"
  done
}
calibrate() {  # calibrate LOG
  "$source_dir/tools/calibration-run.sh" "$work/camera" "$tool" > "$1" 2>&1 ||
    { cat "$1" >&2; fail "the installed tool's calibration run failed"; }
  grep -q '^== Calibration run complete' "$1" || fail "the calibration run did not complete ($1)"
}

# 0. Without a bus library the library does not install: dpkg leaves it
# and the tool unconfigured rather than set up a tool that cannot start.
if dpkg -i "$(deb liblensunit-eeprom1)" "$(deb lensunit-eeprom)" > "$work/dpkg.log" 2>&1; then
  fail "the library installed without a bus library"
fi
grep -q 'depends on lensunit-comm-abi-1' "$work/dpkg.log" ||
  { cat "$work/dpkg.log" >&2; fail "dpkg refused the library for another reason"; }

# 1. The library, the tool and the stand-in, installed with dpkg alone.
install_debs "$(deb liblensunit-eeprom1)" "$(deb lensunit-eeprom)" "$(deb liblensunit-comm1)"
loads_from_packages "$tool"
"$tool" --version | grep -q '^lensunit-eeprom 1\.' || fail "the installed tool does not start"
calibrate "$work/calibration.log"

# 2. The examples from the installed -dev package, with their own CMake
# project (find_package) and their Makefile (pkg-config).  Another
# installation under /usr/local must not stand in for the package.
install_debs "$(deb liblensunit-eeprom-dev)"
cmake -S "$source_dir/examples" -B "$work/examples-cmake" -DCMAKE_IGNORE_PREFIX_PATH=/usr/local \
  > "$work/examples-cmake.log" 2>&1 || { cat "$work/examples-cmake.log" >&2; fail "cmake -S examples"; }
grep -q "Found lensunit_eeprom .* in /usr/lib/$triplet/cmake/lensunit_eeprom " "$work/examples-cmake.log" ||
  fail "find_package did not find the installed package: $(cat "$work/examples-cmake.log")"
cmake --build "$work/examples-cmake" > "$work/examples-build.log" 2>&1 ||
  { cat "$work/examples-build.log" >&2; fail "the examples do not build with CMake"; }
mkdir -p "$work/examples-make"
PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig \
  make -C "$work/examples-make" -f "$source_dir/examples/Makefile" CFLAGS='-O2 -Werror' \
  > "$work/examples-make.log" 2>&1 || { cat "$work/examples-make.log" >&2; fail "the examples do not build with make"; }
for dir in examples-cmake examples-make; do
  loads_from_packages "$work/$dir/mcu_example"
  rm -rf "$work/camera"
  "$tool" sim create "$work/camera" > /dev/null
  "$work/$dir/calibration_example" "$work/camera" | grep -q 'write-back: image committed' ||
    fail "$dir/calibration_example failed"
  rm -f "$LENSUNIT_COMM_SIM_STATE"
  "$work/$dir/mcu_example" "$work/camera" | grep -q 'mcu: focus offset -2' || fail "$dir/mcu_example failed"
  rm -rf "$work/camera"
  "$tool" sim create "$work/camera" > /dev/null
  "$work/$dir/calibration_example_cxx" "$work/camera" | grep -q 'write-back: image committed' ||
    fail "$dir/calibration_example_cxx failed"
done
# The Python example on the installed module, with the system's python3.
install_debs "$(deb python3-lensunit-eeprom)"
rm -rf "$work/camera"
"$tool" sim create "$work/camera" > /dev/null
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$source_dir/examples/calibration_example.py" "$work/camera" |
  grep -q 'write-back: image committed' || fail "calibration_example.py failed on the installed module"

# 3. A camera's platform package brings its own bus library under the same
# file name and takes the stand-in's place, as README.md shows.  Here the
# stand-in's library plays the real one.
root=$work/platform
mkdir -p "$root/DEBIAN" "$root/usr/lib/$triplet"
cp "$(readlink -f "/usr/lib/$triplet/liblensunit-comm.so.1")" "$root/usr/lib/$triplet/liblensunit-comm.so.1"
cat > "$root/DEBIAN/control" <<CONTROL
Package: $platform
Version: 1.0
Architecture: $arch
Multi-Arch: same
Maintainer: $(sed -n 's/^Maintainer: //p' "$source_dir/debian/control")
Depends: libc6
Provides: lensunit-comm-abi-1
Conflicts: liblensunit-comm1
Replaces: liblensunit-comm1
Description: camera bus library (played by the stand-in's)
 Built by the dpkg install test.
CONTROL
echo 'activate-noawait ldconfig' > "$root/DEBIAN/triggers"
dpkg-deb --root-owner-group --build "$root" "$work/platform.deb" > /dev/null
install_debs "$work/platform.deb"
present liblensunit-comm1 && fail "the platform package left the stand-in installed"
[ "$(dpkg -S "/usr/lib/$triplet/liblensunit-comm.so.1" | cut -d: -f1)" = "$platform" ] ||
  fail "the bus library is not the platform package's"
loads_from_packages "$tool"
calibrate "$work/calibration-platform.log"
echo "dpkg install test: installed, used and purged the packages (work in $work)"
