#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each for a fixed time from
# its seed corpus in fuzz/corpus/; fails on any finding.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   default 60 s, every target
#   LENSUNIT_FUZZ_WORKERS=N                 processes per target (default 1)
# The targets run side by side.  New inputs go to build/fuzz/work/<target>,
# findings to build/fuzz/findings/<target>/ (copy them into the corpus as
# regression inputs once fixed).  Inputs stay below 8 KiB: the image target
# pads V2 images to their 128 KiB.  Prints the executions run in total.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(image operation tool)
workers=${LENSUNIT_FUZZ_WORKERS:-1}
jobs=${LENSUNIT_JOBS:-$(nproc)}
# Absolute: the tool's target runs each command in a scratch directory, and a
# finding is written from wherever that left the process.
build=$top/build/fuzz

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DLENSUNIT_BUILD_FUZZERS=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for t in "${targets[@]}"; do [ -f "fuzz/${t}_target.cpp" ] && names+=("$t"); done
# The whole build, as the README's fuzzing commands make it: the library,
# the tool and the examples link instrumented too.
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
logs=()
for t in "${names[@]}"; do
  work="$build/work/$t" findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$top/fuzz/$t.dict")
  for ((w = 0; w < workers; w++)); do
    log="$build/findings/$t/run-$w.log"
    # A run that outlives its time by minutes is stuck (an input that blocks
    # outside libFuzzer's own timeout): it is stopped and counts as a finding.
    timeout --kill-after=10 $((seconds + 180)) \
      "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
      -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$findings/" \
      ${dict[@]+"${dict[@]}"} "$work" "$top/fuzz/corpus/$t" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz: finding in ${logs[$i]}:" >&2
    grep -E 'INVARIANT BROKEN|ERROR:|SUMMARY:|Test unit written' "${logs[$i]}" >&2 || tail -20 "${logs[$i]}" >&2
    status=1
  fi
done
total=0
for log in "${logs[@]}"; do
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: ${log#$build/findings/}: ${n:-0} executions"
  total=$((total + ${n:-0}))
done
echo "fuzz: $total executions in total"
exit $status
