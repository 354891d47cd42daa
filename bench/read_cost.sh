#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What each command of lensunit-eeprom reads from and writes to the EEPROM
# node, on a simulated camera of 2 KiB and of 128 KiB: the node's transfers
# are taken from an strace of the command and fed to the at24 model
# (at24_model.cpp) for the time they take on a plain I2C and an SMBus-only
# adapter at 400 and 100 kHz.  The part holds a 300-byte DPC block and a
# 200-byte misc block, committed; each reading command runs without a mirror
# unless its row says "changes pending".  The calibration row is one set of
# three fields (the first change), a DPC import and a commit on a formatted
# part.  The rows after it are read-write sessions from a part without a
# mirror: a calibration from an erased part (format, three fields, a DPC
# import, a commit, each its own command) and one field changed and committed
# on a part holding a 300-byte DPC, an 80,000-byte one, or a 64,800-byte one
# and a 100-byte misc block across the 64 KiB boundary; each is held to 1.1
# times what it needs, computed from its own bytes written.
#   bench/read_cost.sh [TOOL]
#     default: configures and builds build/bench-read-cost and uses its tool.
#     Prints a Markdown table and the goals met or not; exits 1 when one is
#     not met (LENSUNIT_READ_COST_NO_GOALS=1 only prints, for older tools).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

for program in strace python3 "${CXX:-g++}"; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "read cost bench: skipped, $program is not installed"
    exit 0
  fi
done

tool=${1:-}
if [ -z "$tool" ]; then
  cmake -S . -B build/bench-read-cost -DBUILD_TESTING=OFF >/dev/null
  cmake --build build/bench-read-cost -j "${LENSUNIT_JOBS:-$(nproc)}" --target lensunit-eeprom >/dev/null
  tool=build/bench-read-cost/tools/lensunit-eeprom
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CXX:-g++}" -std=c++20 -O2 -o "$work/model" bench/read_cost_model.cpp bench/at24_model.cpp

pattern() {  # pattern BYTES SEED > file: the same bytes on every run
  python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 37 + $2) % 256 for i in range($1)))"
}
pattern 300 11 > "$work/dpc.bin"
pattern 200 23 > "$work/misc.bin"
pattern 300 41 > "$work/dpc2.bin"

camera=$work/camera
node() { echo "$camera/sys/bus/i2c/devices/2-0050/eeprom"; }
lu() { "$tool" --root "$camera" "$@" >/dev/null 2>>"$work/setup.log"; }
make_camera() {  # make_camera SIZE [blocks]
  rm -rf "$camera"
  "$tool" sim create "$camera" --size "$1" >/dev/null
  lu format --yes
  lu set serialnumber=LU0001 optics=h46 calib_temp=25 focus_offset=-12
  if [ "${2:-}" = blocks ]; then
    lu import dpc "$work/dpc.bin"
    lu import misc "$work/misc.bin"
  fi
  lu commit
}

# traced LABEL ARGS...: appends the command's node transfers to $work/transfers.
traced() {
  strace -f -y -s 0 -qq -e trace=openat,open,lseek,read,pread64,write,pwrite64 \
    -o "$work/trace" "$tool" --root "$camera" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "read cost bench: $* failed:" >&2; cat "$work/stderr" >&2; exit 1; }
  python3 bench/read_cost_trace.py "$work/trace" "$(realpath "$(node)")" >> "$work/transfers"
}

failed=0
row() {  # row LABEL SIZE LIMIT: one table row for $work/transfers; LIMIT "" for none
  local cost verdict=""
  read -r r w p4 p1 s4 s1 <<< "$("$work/model" "$2" < "$work/transfers")"
  if [ -n "$3" ]; then
    if [ "$r" -le "$3" ]; then verdict="ok (at most $3)"; else verdict="OVER $3"; failed=1; fi
  fi
  printf '| %-52s | %7s | %7s | %7s | %9s | %9s | %9s | %9s | %s\n' "$1" "$2" "$r" "$w" \
    "$p4" "$p1" "$s4" "$s1" "$verdict |"
  : > "$work/transfers"
}
one() {  # one LABEL SIZE LIMIT ARGS...
  local label=$1 size=$2 limit=$3; shift 3
  : > "$work/transfers"
  traced "$@"
  row "$label" "$size" "$limit"
}

has_from=0
"$tool" help backup | grep -q -- --from && has_from=1
slack=64
head=688

echo "Bytes moved on the EEPROM node per command and modelled time in ms (at24 model;"
echo "plain I2C and SMBus-only adapter at 400 and 100 kHz); limit: what the command needs"
echo "plus $slack bytes per piece read.  Tool: $tool"
echo
printf '| %-52s | %7s | %7s | %7s | %9s | %9s | %9s | %9s | %s\n' command part read written \
  "I2C 400k" "I2C 100k" "SMB 400k" "SMB 100k" "goal |"
echo "|---|---|---|---|---|---|---|---|---|"
show_get_ms_ok=1
for size in 2048 131072; do
  make_camera "$size" blocks
  one "show" "$size" $((head + slack)) show
  read -r _ _ p4 _ <<< "$("$work/model" "$size" < /dev/null)"
  one "show --json" "$size" $((head + slack)) --json show
  one "get serialnumber" "$size" $((head + slack)) get serialnumber
  one "dump" "$size" $((head + slack)) dump
  one "stat" "$size" $((head + slack)) stat
  one "map" "$size" $((head + slack)) map
  one "checksum dpc" "$size" $((head + slack)) checksum dpc
  one "verify" "$size" $((head + 500 + 3 * slack)) verify
  one "export dpc" "$size" $((head + 300 + 2 * slack)) export dpc "$work/out.bin"
  one "export param" "$size" $((head + slack)) export param "$work/out.bin"
  one "diff" "$size" $((head + slack)) diff
  one "mcu read" "$size" $((head + slack)) mcu read
  one "backup" "$size" $((size + slack)) backup "$work/backup.img"
  lu set site_id=PEND
  one "show (changes pending)" "$size" "" show
  one "diff (changes pending)" "$size" "" diff
  one "backup (changes pending)" "$size" "" backup "$work/backup.img"
  if [ "$has_from" = 1 ]; then
    one "backup --from eeprom (changes pending)" "$size" $((size + slack)) \
      backup --from eeprom "$work/backup.img"
  fi
  make_camera "$size"
  : > "$work/transfers"
  traced set serialnumber=LU0002 optics=qn207v calib_temp=21
  traced import dpc "$work/dpc2.bin"
  before=$(wc -l < "$work/transfers")
  traced commit
  # The commit reads the first 688 bytes and what it wrote back.
  written=$(tail -n +"$((before + 1))" "$work/transfers" | awk '$1 == "w" { n += $3 } END { print n + 0 }')
  row "calibration (set 3, import dpc, commit)" "$size" $((size + head + written + 3 * slack))
  if [ "$size" = 131072 ]; then
    for label in show "get serialnumber"; do
      : > "$work/transfers"
      if [ "$label" = show ]; then traced show; else traced get serialnumber; fi
      read -r _ _ p4 _ <<< "$("$work/model" "$size" < "$work/transfers")"
      awk -v ms="$p4" 'BEGIN { exit !(ms <= 25) }' || show_get_ms_ok=0
    done
  fi
done

# Read-write sessions: each row is the commands of a change, one process each,
# from a part without a mirror.  What they need: the first 688 bytes at the
# session's start, the bytes the image uses past them, the commit's check of
# the first 688 against its snapshot and the read-back of what it wrote.
pattern 80000 13 > "$work/dpc80k.bin"
pattern 64800 17 > "$work/dpc64k.bin"
pattern 100 29 > "$work/misc100.bin"
change_ms_ok=1
change_row() {  # change_row LABEL SIZE USED: a row with the 1.1x bound on what is needed
  local written needed
  written=$(awk '$1 == "w" { n += $3 } END { print n + 0 }' "$work/transfers")
  needed=$(($3 + head + written))
  if [ "$1" = "one field + commit" ] && [ "$2" = 131072 ]; then
    read -r _ _ p4 _ <<< "$("$work/model" "$2" < "$work/transfers")"
    awk -v ms="$p4" 'BEGIN { exit !(ms <= 50) }' || change_ms_ok=0
  fi
  row "$1 (needs $needed)" "$2" $((needed * 11 / 10))
}
one_field_commit() {  # one_field_commit LABEL SIZE USED: calib_temp 25 to 26, then commit
  : > "$work/transfers"
  traced set calib_temp=26
  traced commit
  change_row "$@"
}
for size in 2048 131072; do
  rm -rf "$camera"
  "$tool" sim create "$camera" --size "$size" >/dev/null
  : > "$work/transfers"
  traced format --yes
  traced set serialnumber=LU0003 optics=h46 calib_temp=25
  traced import dpc "$work/dpc.bin"
  traced commit
  change_row "calibration from erased: 4 commands" "$size" "$head"
  make_camera "$size"
  lu import dpc "$work/dpc.bin"
  lu commit
  one_field_commit "one field + commit" "$size" $((head + 300))
done
make_camera 131072
lu import dpc "$work/dpc80k.bin"
lu commit
one_field_commit "one field + commit, 80,000-byte DPC" 131072 $((head + 80000))
make_camera 131072
lu import dpc "$work/dpc64k.bin"
lu import misc "$work/misc100.bin"
lu commit
one_field_commit "one field + commit, misc across 64 KiB" 131072 $((head + 64800 + 100))

echo
if [ "$change_ms_ok" = 1 ]; then
  echo "Goal: one field + commit on the 128 KiB part at most 50 ms at 400 kHz (plain I2C): met"
else
  echo "Goal: one field + commit on the 128 KiB part at most 50 ms at 400 kHz (plain I2C): NOT met"
  failed=1
fi
if [ "$show_get_ms_ok" = 1 ]; then
  echo "Goal: show and get on the 128 KiB part at most 25 ms at 400 kHz: met"
else
  echo "Goal: show and get on the 128 KiB part at most 25 ms at 400 kHz: NOT met"; failed=1
fi
if [ "$failed" = 1 ]; then
  echo "Goals: NOT all met"
  [ "${LENSUNIT_READ_COST_NO_GOALS:-0}" = 1 ] || exit 1
else
  echo "Goals: all met"
fi
