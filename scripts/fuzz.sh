#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs them; fails on any finding.
#
#   scripts/fuzz.sh --check [TARGET...]     the test command's stage: each
#       target from a fixed seed for a fixed number of runs, over its seed
#       corpus fuzz/corpus/<target>/ and its regression corpus
#       fuzz/regression/<target>/, into a fresh work directory, so that one
#       commit passes or fails the same way on every machine
#   scripts/fuzz.sh SECONDS [TARGET...]     a campaign of SECONDS per target
#   scripts/fuzz.sh --minutes N [TARGET...] the same in minutes
#
#   LENSUNIT_FUZZ_WORKERS=N   processes per target in a campaign (default 1)
#   LENSUNIT_FUZZ_SEED=N      the check's seed (default 1)
#
# The check then runs each regression input once more on an ext2 file system
# with 128-byte inodes (stamps in whole seconds, no birth times), where root
# can loop-mount one; elsewhere it says that it skipped that.
#
# The targets run side by side.  A campaign starts from a random seed and
# keeps what it learns in build/fuzz/work/<target>; findings go to
# build/fuzz/findings/<target>/.  Once a finding is fixed, copy it into
# fuzz/regression/<target>/ so the check runs it from then on.  Inputs stay
# below 8 KiB: the image target pads V2 images to their 128 KiB.  Prints the
# executions run in total.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

mode=campaign
seconds=60
case ${1:-} in
  --check) mode=check; shift ;;
  --minutes)
    [ $# -ge 2 ] || { echo "fuzz.sh: --minutes needs a number" >&2; exit 2; }
    seconds=$(($2 * 60)); shift 2 ;;
  '') ;;
  -*) echo "fuzz.sh: unknown option '$1'" >&2; exit 2 ;;
  *) seconds=$1; shift ;;
esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image operation tool)
workers=${LENSUNIT_FUZZ_WORKERS:-1}
jobs=${LENSUNIT_JOBS:-$(nproc)}
seed=${LENSUNIT_FUZZ_SEED:-1}

# Runs of each target in the check: about a minute each on a 2024 x86 core.
# The image and operation targets hash and rewrite 128 KiB images, so they
# run fewer inputs in that time than the tool's target.
check_runs() {
  case $1 in
    tool) echo 150000 ;;
    *) echo 12000 ;;
  esac
}

# Absolute: the tool's target runs each command in a scratch directory, and a
# finding is written from wherever that left the process.
build=$top/build/fuzz

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DLENSUNIT_BUILD_FUZZERS=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for t in "${targets[@]}"; do
  [ -f "fuzz/${t}_target.cpp" ] || { echo "fuzz.sh: no target '$t'" >&2; exit 2; }
  names+=("$t")
done
# The whole build, as the README's fuzzing commands make it: the library,
# the tool and the examples link instrumented too.
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
logs=()
start() {  # start TARGET LOG WORK [libFuzzer options...]
  local t=$1 log=$2 work=$3 findings="$build/findings/$1"
  shift 3
  local dict=() corpora=("$top/fuzz/corpus/$t")
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$top/fuzz/$t.dict")
  [ -d "fuzz/regression/$t" ] && corpora+=("$top/fuzz/regression/$t")
  # A run that outlives its time by minutes is stuck (an input that blocks
  # outside libFuzzer's own timeout): it is stopped and counts as a finding.
  timeout --kill-after=10 $((seconds + 600)) \
    "$build/fuzz/fuzz_$t" "$@" -max_len=8192 -timeout=20 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$findings/" ${dict[@]+"${dict[@]}"} \
    "$work" "${corpora[@]}" >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
}

for t in "${names[@]}"; do
  mkdir -p "$build/findings/$t"
  if [ "$mode" = check ]; then
    # A fresh work directory: what earlier runs learnt must not change this
    # run's path.  The check's inputs are the committed corpora alone.
    work="$build/check/$t"
    rm -rf "$work"
    mkdir -p "$work"
    seconds=3600  # the bound on a stuck run; the check ends by its run count
    start "$t" "$build/findings/$t/check.log" "$work" -seed="$seed" -runs="$(check_runs "$t")" -reload=0
  else
    mkdir -p "$build/work/$t"
    for ((w = 0; w < workers; w++)); do
      start "$t" "$build/findings/$t/run-$w.log" "$build/work/$t" -max_total_time="$seconds"
    done
  fi
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz: finding in ${logs[$i]}:" >&2
    grep -E 'INVARIANT BROKEN|ERROR:|SUMMARY:|Test unit written' "${logs[$i]}" >&2 || tail -20 "${logs[$i]}" >&2
    status=1
  fi
done
# run_regressions_on_ext2: each target's regression inputs, once each, with
# the targets' work files on a fresh ext2 image.  Prints a skip notice where
# one cannot be mounted; returns non-zero on a finding.
run_regressions_on_ext2() {
  local dir="$build/check/ext2" image="$build/check/ext2.img" t log rc=0
  if [ "$(id -u)" != 0 ] || ! command -v mkfs.ext2 >/dev/null; then
    echo "fuzz: regression inputs on ext2 skipped: needs root and mkfs.ext2"
    return 0
  fi
  mkdir -p "$dir"
  rm -f "$image"
  if ! truncate -s 64M "$image" || ! mkfs.ext2 -q -F -I 128 "$image" >/dev/null 2>&1 ||
    ! mount -o loop "$image" "$dir" 2>/dev/null; then
    echo "fuzz: regression inputs on ext2 skipped: cannot loop-mount an ext2 image here"
    rm -f "$image"
    return 0
  fi
  for t in "${names[@]}"; do
    [ -d "fuzz/regression/$t" ] || continue
    log="$build/findings/$t/check-ext2.log"
    if ! LENSUNIT_FUZZ_DIR="$dir" "$build/fuzz/fuzz_$t" -artifact_prefix="$build/findings/$t/" \
      "$top/fuzz/regression/$t"/* >"$log" 2>&1; then
      echo "fuzz: finding on ext2 in $log:" >&2
      grep -E 'INVARIANT BROKEN|ERROR:|SUMMARY:|Running: ' "$log" >&2 || tail -20 "$log" >&2
      rc=1
    fi
  done
  umount "$dir" || rc=1
  rm -f "$image"
  return $rc
}
if [ "$mode" = check ]; then
  run_regressions_on_ext2 || status=1
fi

total=0
for log in "${logs[@]}"; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: ${log#$build/findings/}: ${n:-0} executions"
  total=$((total + ${n:-0}))
done
echo "fuzz: $total executions in total"
exit $status
