#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test suite: native, sanitized (ASan + UBSan), and the
# 32-bit targets.  Installs missing Debian packages first.
#   LENSUNIT_QUICK=1   native suite only, for a quick loop
#   LENSUNIT_JOBS=N    parallel jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${LENSUNIT_JOBS:-$(nproc)}
quick=${LENSUNIT_QUICK:-0}

sets=(native)
[ "$quick" = 1 ] || sets+=(cross vm fuzz package)
scripts/setup-deps.sh "${sets[@]}"

ran=()
suite() {  # suite NAME BUILD_DIR [cmake args...]
  local name=$1 dir=$2 started=$SECONDS; shift 2
  echo "=== $name suite ($dir)"
  cmake -S "$top" -B "$dir" -DLENSUNIT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure ${LENSUNIT_CTEST_ARGS:-}
  ran+=("$name ($((SECONDS - started)) s)")
}

# The virtual-machine system test boots a kernel, the package test builds
# the Debian packages and the model checker runs for a minute; the quick loop
# leaves them out.
if [ "$quick" = 1 ]; then export LENSUNIT_CTEST_ARGS="${LENSUNIT_CTEST_ARGS:-} -LE vm|package|model"; fi
suite native build/native
if [ "$quick" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite sanitized build/sanitized -DLENSUNIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DLENSUNIT_MD5=libmd
  # Every MD5 backend stays tested: libmd linked in (the default) natively and
  # on the camera's armhf, the shared libmd sanitized, libcrypto on i386.
  for target in i386 armhf; do
    if [ -f "cmake/toolchains/$target.cmake" ]; then
      md5=libmd-static
      [ "$target" = i386 ] && md5=openssl
      suite "$target ($md5)" "build/$target" -DLENSUNIT_MD5=$md5 \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$target.cmake"
    fi
  done
fi
# Each fuzz target from a fixed seed for a fixed number of runs over its seed
# and regression corpora, so that a commit passes or fails the same way on
# every machine; any finding fails.  Campaigns are scripts/fuzz.sh SECONDS.
if [ "$quick" != 1 ] && command -v clang++ >/dev/null; then
  started=$SECONDS
  echo "=== fuzz targets (build/fuzz)"
  scripts/fuzz.sh --check
  ran+=("fuzz ($((SECONDS - started)) s)")
fi
summary=$(printf ', %s' "${ran[@]}")
echo "=== suites run: ${summary:2}"
