#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up benchmark: whole-process instruction counts under valgrind's
# callgrind, for what a factory station pays each time it starts a program:
#   (a) a C program making the calibration run's file system calls (the same
#       opens, locks, reads and writes of the same lengths at the same offsets)
#       with plain system calls: the floor.  It is generated from an strace of
#       (b), so it follows whatever the library does;
#   (b) the calibration run through the library (init, format, three fields,
#       a DPC import, store, write-back, free) in a fresh process;
#   (c) a C program that links the library and calls nothing, against the
#       same program without it;
#   (d) `lensunit-eeprom show` on a simulated camera.
# (a)-(c) load a C stub in place of the device's liblensunit-comm (they never
# reach the MCU); the simulator stand-in the build makes is C++, so a row with
# it is shown as well, and so are (b) and (c) with the shared libmd in place
# of libmd's MD5 linked into the library (LENSUNIT_MD5=libmd).
#   bench/startup.sh [BUILD_DIR [SHARED_MD5_BUILD_DIR]]
#     default: configures and builds build/bench-startup (the default MD5)
#     and build/bench-startup-md5shared
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

for program in valgrind strace python3; do
  if ! command -v $program >/dev/null 2>&1; then
    echo "startup bench: skipped, $program is not installed (scripts/setup-deps.sh native installs it)"
    exit 0
  fi
done

build=${1:-build/bench-startup}
shared_build=${2:-}
if [ $# -eq 0 ]; then
  shared_build=build/bench-startup-md5shared
  cmake -S . -B "$build" -DBUILD_TESTING=OFF -DLENSUNIT_MD5=libmd-static >/dev/null
  cmake --build "$build" -j "${LENSUNIT_JOBS:-$(nproc)}" >/dev/null
  cmake -S . -B "$shared_build" -DBUILD_TESTING=OFF -DLENSUNIT_MD5=libmd >/dev/null
  cmake --build "$shared_build" -j "${LENSUNIT_JOBS:-$(nproc)}" --target lensunit_eeprom >/dev/null
fi
build=$(cd "$build" && pwd)
[ -z "$shared_build" ] || shared_build=$(cd "$shared_build" && pwd)
md5=$(sed -n 's/^LENSUNIT_MD5:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Measured as installed, as on the camera: a build tree's library carries the
# build's search path, which sends the loader through extra directories.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(dirname "$(find "$work/prefix" -name 'liblensunit_eeprom.so' | head -1)")
tool=$work/prefix/bin/lensunit-eeprom
cc=${CC:-cc}
cflags=(-O2 -Wall -Wextra)
mkdir -p "$work/stub"
"$cc" "${cflags[@]}" -shared -fPIC -I"$top/platform/comm/include" -Wl,-soname,liblensunit-comm.so.1 \
  -o "$work/stub/liblensunit-comm.so.1" bench/startup/comm_stub.c
"$cc" "${cflags[@]}" -I"$top/include" -o "$work/calibration" bench/startup/calibration_run.c \
  -L"$lib" -llensunit_eeprom -Wl,-rpath,"$lib"
"$cc" "${cflags[@]}" -o "$work/idle" bench/startup/idle.c
if [ -n "$shared_build" ]; then
  "$cc" "${cflags[@]}" -I"$top/include" -o "$work/calibration_md5shared" bench/startup/calibration_run.c \
    -L"$shared_build/src" -llensunit_eeprom -Wl,-rpath,"$shared_build/src"
  "$cc" "${cflags[@]}" -o "$work/idle_linked_md5shared" bench/startup/idle.c \
    -Wl,--no-as-needed -L"$shared_build/src" -llensunit_eeprom -Wl,-rpath,"$shared_build/src"
fi
"$cc" "${cflags[@]}" -o "$work/idle_linked" bench/startup/idle.c \
  -Wl,--no-as-needed -L"$lib" -llensunit_eeprom -Wl,-rpath,"$lib"

# The same 300 bytes on every run.
for ((i = 0; i < 300; i++)); do printf "\\x$(printf %02x $(( (i * 37 + 11) % 256 )))"; done \
  > "$work/dpc.bin"

camera=$work/camera
make_camera() {
  rm -rf "$camera"
  mkdir -p "$camera/sys/bus/i2c/devices/2-0050" "$camera/lib/persistent" "$camera/dev"
  head -c 2048 /dev/zero | tr '\0' '\377' > "$camera/sys/bus/i2c/devices/2-0050/eeprom"
  : > "$camera/dev/cam0"
}

# instructions [--stub] PROGRAM [ARGS...]: Ir of the whole process, on a fresh camera.
instructions() {
  local env=()
  if [ "$1" = --stub ]; then env=(LD_LIBRARY_PATH="$work/stub"); shift; fi
  make_camera
  local out
  out=$(env ${env[@]+"${env[@]}"} valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" \
        2>&1 >/dev/null) || { echo "startup bench: $* failed:" >&2; echo "$out" >&2; exit 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<< "$out"
}

# (a) from the system calls (b) makes.
make_camera
LD_LIBRARY_PATH="$work/stub" strace -X raw -s 0 -qq -o "$work/trace" \
  "$work/calibration" "$camera" "$work/dpc.bin"
python3 bench/startup/replay_trace.py "$work/trace" "$camera" > "$work/plain_run.c"
"$cc" -O2 -o "$work/plain" "$work/plain_run.c"

a=$(instructions --stub "$work/plain")
b=$(instructions --stub "$work/calibration" "$camera" "$work/dpc.bin")
c=$(instructions --stub "$work/idle_linked")
c0=$(instructions --stub "$work/idle")
b_sim=$(instructions "$work/calibration" "$camera" "$work/dpc.bin")
c_sim=$(instructions "$work/idle_linked")
b_shared= c_shared=
if [ -n "$shared_build" ]; then
  b_shared=$(instructions --stub "$work/calibration_md5shared" "$camera" "$work/dpc.bin")
  c_shared=$(instructions --stub "$work/idle_linked_md5shared")
fi
d=
if [ -x "$tool" ]; then
  rm -rf "$camera"
  "$tool" sim create "$camera" --bus 2 --size 2048 >/dev/null
  d=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$tool" --root "$camera" show \
        2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
fi

grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<< "$1"; }
row() {  # row LABEL COUNT
  if [ -z "$2" ]; then printf '%-58s %12s\n' "$1" "not built"; return; fi
  printf '%-58s %12s %7s\n' "$1" "$(grouped "$2")" "$(awk -v n="$2" -v a="$a" 'BEGIN { printf "%.2f", n / a }')"
}
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }

echo "Start-up cost in instructions of the whole process (callgrind), $(uname -m), MD5 through $md5"
printf '%-58s %12s %7s\n' "" instructions "vs (a)"
row "(a) the same file system calls, made directly" "$a"
row "(b) calibration run through the library" "$b"
row "(c) links the library, calls nothing" "$c"
row "    the same program without the library" "$c0"
printf '%-58s %12s\n' "    (c) adds" "$(grouped $((c - c0)))"
row "(d) lensunit-eeprom show on a simulated camera" "$d"
row "(b) with the simulator liblensunit-comm (C++)" "$b_sim"
row "(c) with the simulator liblensunit-comm (C++)" "$c_sim"
if [ -n "$shared_build" ]; then
  row "(b) with the shared libmd (LENSUNIT_MD5=libmd)" "$b_shared"
  row "(c) with the shared libmd" "$c_shared"
  printf '%-58s %12s\n' "    (c) adds" "$(grouped $((c_shared - c0)))"
fi
echo "Goals: (c) adds at most 200,000: $(verdict $(( c - c0 <= 200000 ))); (b) at most 1,000,000:" \
     "$(verdict $(( b <= 1000000 ))); (b) at most 2x (a): $(verdict $(( b <= 2 * a )))"
if [ -n "$shared_build" ]; then
  echo "With the shared libmd: (c) adds at most 200,000: $(verdict $(( c_shared - c0 <= 200000 )));" \
       "(b) at most 1,000,000: $(verdict $(( b_shared <= 1000000 ))); (b) at most 2x (a):" \
       "$(verdict $(( b_shared <= 2 * a )))"
fi
