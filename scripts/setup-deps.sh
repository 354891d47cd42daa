#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a build needs, only those missing.
#   setup-deps.sh build    what the library and the tool build with (the main job)
#   setup-deps.sh native   build, and what the native test suite needs:
#                          OpenSSL, GoogleTest, Google Benchmark, valgrind, scdoc...
#   setup-deps.sh cross    armhf and i386 toolchains, libraries and qemu-user
#   setup-deps.sh vm       what the virtual-machine system test boots with
#   setup-deps.sh fuzz     clang and its sanitizer and libFuzzer runtimes
#   setup-deps.sh package  what the Debian packages build with (add cross for armhf)
set -euo pipefail

# libmd is the library's MD5 for every target; libcrypto is the other MD5
# backend and the tests' own MD5; valgrind and strace run the start-up
# benchmark; scdoc and bash-completion build the manual pages and the
# completion the tests check, and man-db renders the pages for theirs.
build=(build-essential cmake pkg-config libmd-dev nlohmann-json3-dev)
native=("${build[@]}" libssl-dev libgtest-dev libbenchmark-dev python3 valgrind strace scdoc
        bash-completion man-db)
cross=(g++-arm-linux-gnueabihf qemu-user libmd-dev:armhf libssl-dev:armhf libgtest-dev:armhf
       libstdc++6:armhf g++-12-multilib linux-libc-dev:i386 libmd-dev:i386 libssl-dev:i386
       libgtest-dev:i386 crossbuild-essential-armhf)
fuzz=(clang libclang-rt-14-dev)
vm=(qemu-system-x86 busybox-static cpio kmod libfuse3-dev fuse3 dmsetup e2fsprogs
    qemu-system-arm device-tree-compiler qemu-user g++-arm-linux-gnueabihf libfuse3-dev:armhf python3)
# The package build runs the unit and tool tests: GoogleTest, OpenSSL's
# libcrypto (the tests' own MD5) and python3, as debian/control says.
package=(build-essential debhelper dpkg-dev fakeroot lintian cmake pkgconf libmd-dev nlohmann-json3-dev
         scdoc bash-completion libgtest-dev libssl-dev python3 man-db)
# e2fsprogs and mount give the journal test its ext2 without birth times.
native+=(e2fsprogs mount)
# pytest runs the Python interface's tests, in the test suite and the package build.
native+=(python3-pytest)
package+=(python3-pytest)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
missing=()
want() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
}

for set in "${@:-native}"; do
  case $set in
    build) want "${build[@]}" ;;
    native) want "${native[@]}" ;;
    package) want "${package[@]}" ;;
    cross)
      for arch in armhf i386; do
        dpkg --print-foreign-architectures | grep -qx $arch || ${as_root[@]+"${as_root[@]}"} dpkg --add-architecture $arch
      done
      want "${cross[@]}" ;;
    fuzz) want "${fuzz[@]}" ;;
    vm)
      # The armhf VM test cross-builds with the target's libfuse3.
      dpkg --print-foreign-architectures | grep -qx armhf ||
        { ${as_root[@]+"${as_root[@]}"} dpkg --add-architecture armhf; lists_needed=1; }
      want "${vm[@]}"
      # The VM tests fetch Debian's kernel packages, which need the package lists.
      apt-cache show linux-image-amd64 linux-image-armmp:armhf >/dev/null 2>&1 || lists_needed=1 ;;
    *) echo "setup-deps.sh: unknown set '$set'" >&2; exit 2 ;;
  esac
done

if [ ${#missing[@]} -eq 0 ]; then
  [ "${lists_needed:-0}" = 1 ] && ${as_root[@]+"${as_root[@]}"} apt-get update -q >&2
  exit 0
fi
echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
${as_root[@]+"${as_root[@]}"} apt-get update -q >&2
${as_root[@]+"${as_root[@]}"} apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
