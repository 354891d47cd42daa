#!/bin/sh
# SPDX-License-Identifier: MIT
# The guest's test: the library with its fixed paths on the kernel's at24
# driver, the EEPROM emulated by i2c-stub, the camera device served from user
# space.  Every line starts with "VMTEST:"; exit 0 when every check passed.
dpc=/tmp/dpc.bin
failures=0
checks=0
bus=

say() { echo "VMTEST: $*"; }
ok() { checks=$((checks + 1)); say "  ok   $*"; }
# Failed checks are repeated at the end, where a shortened log still shows them.
failed_list=
bad() {
  checks=$((checks + 1)); failures=$((failures + 1)); say "  FAIL $*"
  failed_list="$failed_list
VMTEST: failed: $*"
}
check() {  # check DESCRIPTION COMMAND...
  d=$1; shift
  if "$@"; then ok "$d"; else bad "$d"; fi
}
mirror() { echo "/lib/persistent/eeprom-$bus.dat"; }
node() { echo "/sys/bus/i2c/devices/$bus-0050/eeprom"; }
no_mirror_left() { ! ls /lib/persistent/eeprom-"$bus".dat* >/dev/null 2>&1; }

# The camera logs one line per request; each process must switch EIS off
# once and back on once, unless camera_expects says otherwise.
camlog_seen=0
camera_expects=
camera_log_of_last_process() {
  total=$(wc -l < "$VMTEST_CAMLOG")
  eis=$(tail -n +$((camlog_seen + 1)) "$VMTEST_CAMLOG" | tr '\n' ' ')
  camlog_seen=$total
  want=${camera_expects:-EIS 5 EIS 4 }
  [ "$want" = none ] && want=  # "none": the process made no request at all
  [ "$eis" = "$want" ]
}

# run EXPECTED_STATUS COMMAND...: runs one process, shows its output, checks
# its exit status and its EIS requests.  Output stays in /tmp/out, /tmp/err.
run() {
  expect=$1; shift
  say "\$ $*"
  "$@" > /tmp/out 2> /tmp/err
  status=$?
  sed 's/^/VMTEST:     | /' /tmp/out
  sed 's/^/VMTEST:     ! /' /tmp/err
  if [ "$status" -eq "$expect" ]; then ok "exit status $status"; else bad "exit status $status, expected $expect: $*"; fi
  if camera_log_of_last_process; then
    ok "camera saw: ${camera_expects:-EIS off (5) during the run, on (4) once at release}"
  else bad "camera saw '$eis', expected '${camera_expects:-EIS 5 EIS 4 }': $*"; fi
}
said() { grep -qx "$1" /tmp/out; }
complained() { grep -qF "$1" /tmp/err; }

# load_part ADDRESSES: (re)creates the 24c16 on a fresh i2c-stub answering
# the given addresses; the stub starts zeroed.  The bus number must survive a
# reload, since the mirror is named after it.
load_part() {
  if [ -n "$bus" ]; then
    echo 0x50 > /sys/bus/i2c/devices/i2c-"$bus"/delete_device || return 1
    rmmod i2c-stub || return 1
  fi
  modprobe i2c-stub chip_addr="$1" || return 1
  new_bus=
  for a in /sys/bus/i2c/devices/i2c-*; do
    [ "$(cat "$a/name")" = "SMBus stub driver" ] && new_bus=${a##*/i2c-}
  done
  [ -n "$new_bus" ] || return 1
  if [ -n "$bus" ] && [ "$new_bus" != "$bus" ]; then
    say "stub came back on bus $new_bus instead of $bus"; return 1
  fi
  bus=$new_bus
  echo "24c16 0x50" > /sys/bus/i2c/devices/i2c-"$bus"/new_device || return 1
  i=0
  while [ ! -e "$(node)" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$(node)" ] || return 1
  say "24c16 on i2c-$bus answering $1: $(node), $(stat -c %s "$(node)") bytes"
}
part_or_die() { load_part "$1" || { say "FAIL cannot set up the EEPROM"; exit 3; }; }

value() {  # value KEY FILE
  sed -n "s/^$1=//p" "$2"
}
probe_node() {
  say "\$ eeprom_probe $(node) --dpc /tmp/dpc.read"
  eeprom_probe "$(node)" --dpc /tmp/dpc.read > /tmp/probe 2>&1
  probe_status=$?
  sed 's/^/VMTEST:     | /' /tmp/probe
  [ $probe_status -eq 0 ]
}
probe_is() { [ "$(value "$1" /tmp/probe)" = "$2" ]; }

modprobe at24 || { say "FAIL modprobe at24"; exit 3; }
# pseudo_random N SEED: N bytes that are the same on every run, so that what a
# commit writes and reads back is too.
pseudo_random() {
  i=0
  while [ $i -lt $(($1 / 32 + 1)) ]; do echo "$2 $i" | md5sum | cut -c1-32; i=$((i + 1)); done |
    tr -d '\n' | head -c "$1"
}
pseudo_random 300 dpc > "$dpc"
dpc_md5=$(md5sum "$dpc" | cut -d' ' -f1)
say "DPC source file: $(wc -c < "$dpc") bytes, md5 $dpc_md5"

# Without the tool in the build, the calibration runs through the library's
# API in one process.
have_tool() { command -v lensunit-eeprom >/dev/null; }
# expected_after_commit OUT: what a commit of the mirror leaves on the part as
# it is now: the mirror's bytes up to the end of what it was made from (its
# .ranges record says where), the part's after them, where the mirror holds
# 0xFF that no commit writes (only fields change here, no block goes there).
expected_after_commit() {
  end=$(od -An -tu4 -j16 -N4 "$(mirror).ranges" 2>/dev/null | tr -d ' ')
  [ -n "$end" ] || end=$(wc -c < "$(mirror)")
  { head -c "$end" "$(mirror)"; tail -c +$((end + 1)) "$(node)"; } > "$1"
}
have_tool || say "lensunit-eeprom is not in this build: the calibration runs through the API"

say "=== the camera device"
run 0 lifecycle_probe 0 0 eis_off eis_on
check "both EIS requests succeed" said "eis_off=0 eis_on=0"
camera_expects="refused request 0x80042ac1 "
run 0 lifecycle_probe 0 0 other_request
check "another request fails" said "other_request=-1"
camera_expects=

say "=== a 24c16 whose upper blocks do not answer"
part_or_die 0x50
if have_tool; then
  # A reading command reads the header and parameter block only, and makes
  # no mirror; a changing one copies the part first.
  run 1 lensunit-eeprom --bus "$bus" show
  check "show says the part does not answer" complained "Failed to read data from device"
  check "no mirror left behind" no_mirror_left
  run 1 lensunit-eeprom --bus "$bus" set serialnumber=X
  check "init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
  check "no mirror left behind" no_mirror_left
fi
run 0 lifecycle_probe 2048 "$bus" init free
check "init returns -1" said "init=-1 free=0"
check "init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
check "no mirror left behind" no_mirror_left

say "=== a size larger than the part"
part_or_die 0x50,0x51,0x52,0x53,0x54,0x55,0x56,0x57
if have_tool; then
  # The tool refuses a size the node contradicts before the library starts.
  camera_expects=none
  run 2 lensunit-eeprom --bus "$bus" --size 4096 show
  camera_expects=
  check "the tool names --force-size" complained "give --force-size to use it anyway"
  check "no mirror left behind" no_mirror_left
  run 1 lensunit-eeprom --bus "$bus" --size 4096 --force-size set serialnumber=X
  check "init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
  check "no mirror left behind" no_mirror_left
fi
run 0 lifecycle_probe 4096 "$bus" init free
check "init returns -1" said "init=-1 free=0"
check "init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
check "no mirror left behind" no_mirror_left

say "=== calibration run"
pseudo_random 2048 before > /tmp/before
cat /tmp/before > "$(node)"
check "the EEPROM holds a known pattern" cmp -s /tmp/before "$(node)"
run 0 lifecycle_probe 2048 "$bus" init camlog free
check "EIS is off (5) while the library holds the camera" said "init=0 camlog=EIS 5 free=0"
check "init copied the EEPROM into $(mirror)" cmp -s /tmp/before "$(mirror)"
if have_tool; then
  run 0 lensunit-eeprom --bus "$bus" format --yes
  run 0 lensunit-eeprom --bus "$bus" set serialnumber=VM-0001 optics=qn207v focus_offset=-42
  run 0 lensunit-eeprom --bus "$bus" import dpc "$dpc"
  check "the EEPROM is untouched before the write-back" cmp -s /tmp/before "$(node)"
  run 0 lensunit-eeprom --bus "$bus" diff
  check "diff names the serial number" grep -q "^    field  serialnumber .*, now VM-0001$" /tmp/out
  check "diff names the DPC block" grep -q "^    block  dpc " /tmp/out
  run 0 lensunit-eeprom --bus "$bus" commit --dry-run
  check "the dry run writes nothing" cmp -s /tmp/before "$(node)"
  run 0 lensunit-eeprom --bus "$bus" commit
  check "commit says what it wrote and checked" \
    said "committed [0-9]* bytes in [0-9]* runs of 2048, read back and checked"
else
  run 0 lifecycle_probe 2048 "$bus" init format serialnumber=VM-0001 optics=qn207v \
    focus_offset=-42 dpc="$dpc" store free
  check "format, fields, DPC block and store succeed" \
    said "init=0 format=[0-9]* serialnumber=0 optics=0 focus_offset=0 dpc=[0-9]* store=[0-9]* free=0"
  check "the EEPROM is untouched before the write-back" cmp -s /tmp/before "$(node)"
  run 0 lifecycle_probe 2048 "$bus" init writeback free
  check "write-back returns 0" said "init=0 writeback=0 free=0"
fi
check "the write-back removed the mirror" no_mirror_left
check "the EEPROM node is readable" probe_node
check "a formatted header on the EEPROM" probe_is version 0x0102
check "serial number on the EEPROM" probe_is serialnumber VM-0001
check "optics qn207v (1) on the EEPROM" probe_is optics 1
check "focus offset on the EEPROM" probe_is focus_offset -42
check "basic MCU layout marked" probe_is mcu_layout 0xbbbb
check "DPC block at 688" probe_is dpc_offset 688
check "DPC size on the EEPROM" probe_is dpc_size 300
check "DPC checksum on the EEPROM is the file's MD5" probe_is dpc_checksum "$dpc_md5"
check "DPC bytes on the EEPROM are the file's" cmp -s "$dpc" /tmp/dpc.read
if have_tool; then
  # A fresh init with the mirror gone copies the committed image again.
  run 0 lensunit-eeprom --bus "$bus" get serialnumber
  check "the tool reads the serial number back" said "VM-0001"
  check "the reading command left no mirror and no complaint" eval 'no_mirror_left && [ ! -s /tmp/err ]'
  run 0 lensunit-eeprom --bus "$bus" verify

  say "=== a commit whose change runs across two of the part's 256-byte blocks"
  # Bytes 728..827 change: the driver refuses a read from 728 that crosses 768.
  { head -c 40 "$dpc"; head -c 100 /tmp/before; tail -c +141 "$dpc"; } > /tmp/dpc2.bin
  dpc=/tmp/dpc2.bin
  dpc_md5=$(md5sum "$dpc" | cut -d' ' -f1)
  run 0 lensunit-eeprom --bus "$bus" import --replace dpc "$dpc"
  run 0 lensunit-eeprom --bus "$bus" commit
  check "commit wrote the changed runs and read them back, no whole rewrite" \
    said "committed [0-9]* bytes in [0-9]* runs of 2048, read back and checked"
  check "the new DPC bytes on the EEPROM" eval 'probe_node && cmp -s "$dpc" /tmp/dpc.read'
  check "the new DPC checksum on the EEPROM" probe_is dpc_checksum "$dpc_md5"
fi
run 0 lifecycle_probe 2048 "$bus" init writeback writeback free
check "a second write-back returns 0" said "init=0 writeback=0 writeback=0 free=0"
check "the mirror is gone" no_mirror_left

say "=== what a commit costs on the bus (the kernel's SMBus trace events)"
trace=/sys/kernel/tracing
# count_bus COMMAND...: runs one process with the SMBus events traced; leaves
# the kernel's write and read transactions in $writes and $reads.
count_bus() {
  echo 0 > $trace/tracing_on && : > $trace/trace && echo 1 > $trace/events/smbus/enable &&
    echo 1 > $trace/tracing_on || return 1
  run 0 "$@"
  echo 0 > $trace/tracing_on
  writes=$(grep -c ' smbus_write:' $trace/trace)
  reads=$(grep -c ' smbus_read:' $trace/trace)
  say "  the kernel made $writes SMBus writes and $reads reads"
}
if mount -t tracefs tracefs $trace && [ -d $trace/events/smbus ]; then
  run 0 lifecycle_probe 2048 "$bus" init serialnumber=VM-0003 store free
  count_bus lifecycle_probe 2048 "$bus" init commit free
  one=$writes
  check "the one-field commit used the snapshot" said "init=0 commit=0 written=[0-9]* runs=[0-9]* read=[0-9]* snapshot=1 free=0"
  check "the one-field commit wrote a few bytes ($one)" [ "$one" -ge 1 -a "$one" -le 8 ]
  check "the one-field commit read the head and its bytes back, not the part ($reads)" [ "$reads" -le 30 ]
  run 0 lifecycle_probe 2048 "$bus" init serialnumber=VM-0004 store free
  count_bus lifecycle_probe 2048 "$bus" init commit_full free
  check "the full copy wrote all 2048 bytes one by one ($writes)" [ "$writes" -eq 2048 ]
  check "the one-field commit took under 1/100 of the full copy's writes" [ $((one * 100)) -lt "$writes" ]
  check "the EEPROM holds the last serial number" probe_node
  check "serial number VM-0004 on the EEPROM" probe_is serialnumber VM-0004
else
  bad "no SMBus trace events in the guest kernel"
fi

say "=== a write-back onto a device that fails once the mirror exists"
if have_tool; then
  run 0 lensunit-eeprom --bus "$bus" set serialnumber=VM-0002
else
  run 0 lifecycle_probe 2048 "$bus" init serialnumber=VM-0002 store free
fi
cp "$(mirror)" /tmp/mirror.saved
part_or_die 0x50
run 0 lifecycle_probe 2048 "$bus" init writeback free
check "write-back returns -1" said "init=0 writeback=-1 free=0"
check "write-back says \"Fail to update EEPROM with mirror\"" complained "Fail to update EEPROM with mirror"
check "the mirror is kept" cmp -s /tmp/mirror.saved "$(mirror)"
if have_tool; then
  run 1 lensunit-eeprom --bus "$bus" commit
  check "commit says \"Fail to update EEPROM with mirror\"" complained "Fail to update EEPROM with mirror"
  check "the mirror is kept" cmp -s /tmp/mirror.saved "$(mirror)"
fi
part_or_die 0x50,0x51,0x52,0x53,0x54,0x55,0x56,0x57
expected_after_commit /tmp/expected.img  # of the part as it answers again
if have_tool; then
  run 0 lensunit-eeprom --bus "$bus" commit
else
  run 0 lifecycle_probe 2048 "$bus" init writeback free
fi
check "the write-back removed the mirror" no_mirror_left
check "the EEPROM holds the mirror" cmp -s /tmp/expected.img "$(node)"
check "the EEPROM node is readable" probe_node
check "new serial number on the EEPROM" probe_is serialnumber VM-0002
check "focus offset survived" probe_is focus_offset -42
check "DPC checksum survived" probe_is dpc_checksum "$dpc_md5"

say "=== a node that takes every write and keeps nothing (/dev/null bound over it)"
run 0 lifecycle_probe 2048 "$bus" init serialnumber=VM-0005 store free
cp "$(mirror)" /tmp/mirror.saved
cp "$(node)" /tmp/node.saved
expected_after_commit /tmp/expected.img
if mount --bind /dev/null "$(node)"; then
  run 0 lifecycle_probe 2048 "$bus" init writeback free
  check "write-back returns -1" said "init=0 writeback=-1 free=0"
  # The part returns nothing, so what the mirror was not made from cannot be
  # read for the whole write the commit falls back to: nothing is written.
  check "write-back says the bytes the mirror lacks cannot be read" \
    complained "Fail to update EEPROM with mirror: cannot read $(node) where the mirror holds no copy of it"
  check "the mirror is kept" cmp -s /tmp/mirror.saved "$(mirror)"
  umount "$(node)"
  check "the EEPROM is as it was" cmp -s /tmp/node.saved "$(node)"
  run 0 lifecycle_probe 2048 "$bus" init writeback free
  check "the kept mirror commits onto the real part" cmp -s /tmp/expected.img "$(node)"
  check "the write-back removed the mirror" no_mirror_left
else
  bad "cannot bind /dev/null over $(node)"
fi

[ -z "$failed_list" ] || echo "${failed_list#?}"
say "=== $checks checks, $failures failed"
[ $failures -eq 0 ]
