#!/bin/sh
# SPDX-License-Identifier: MIT
# The guest's power-cut test.  The persistent partition is an ext4 on a
# dm-log-writes device, which records every write and flush that reaches the
# disk; the tool runs a calibration and a one-field change on it.  Then each
# state a power cut could have left, as powercut_log models the cuts, is
# rebuilt on a loop device over a RAM file, with the EEPROM as it stood at
# that moment, and a fresh process opens the image, changes a field and
# commits:
#   - it sees the image from before the step in progress or from after it;
#   - what it stores equals what a clean run from that image stores (the
#     bytes-in-use count included), and the commit leaves that on the part
#     and nothing else in the partition.
# A negative control runs the calibration with fsync turned into no-ops and
# must lose data.  With vmtest.powercut_tool_change=1 on the kernel command
# line the workload goes on with "remove" and "import --replace".
# Every line starts with "VMTEST:"; exit 0 when every check passed.
pc=/tmp/pc
size=2048
violations=0
failed_list=
started=$(date +%s)

say() { echo "VMTEST: $*"; }
# In the negative control (control=1) a violation is what must happen.
control=0
violation() {
  if [ $control = 1 ]; then say "  seen, as the control must: $*"; return; fi
  violations=$((violations + 1)); say "  FAIL $*"
  failed_list="$failed_list
VMTEST: failed: power cut: $*"
}
# fatal MESSAGE: the test cannot go on.
fatal() { control=0; violation "$*"; echo "${failed_list#?}"; exit 1; }

for a in /sys/bus/i2c/devices/i2c-*; do
  [ "$(cat "$a/name")" = "SMBus stub driver" ] && bus=${a##*/i2c-}
done
[ -n "${bus:-}" ] || fatal "no EEPROM left by the first phase"
node=/sys/bus/i2c/devices/$bus-0050/eeprom
persistent=/lib/persistent
tool_change=0
grep -q 'vmtest.powercut_tool_change=1' /proc/cmdline && tool_change=1

# ext4 needs crc32c, which the kernel would load by itself with a modprobe in /sbin.
for module in loop dm-log-writes crc32c_generic ext4; do
  modprobe $module || fatal "cannot load $module"
done
mkdir -p $pc /etc && ln -sf /proc/mounts /etc/mtab
export DM_DISABLE_UDEV=1

# The journal is aged on the base copy itself, before anything is recorded.
cp /opt/vmtest/powercut-base.img $pc/base.img
losetup /dev/loop0 $pc/base.img && mount -t ext4 /dev/loop0 $persistent &&
  powercut_log age $persistent 400 && umount $persistent && losetup -d /dev/loop0 ||
  fatal "cannot age the journal of the base file system"
: > $pc/state.img
dd if=/dev/zero of=$pc/state.img bs=1M count=0 seek=$(($(stat -c %s $pc/base.img) / 1048576)) 2>/dev/null
losetup /dev/loop2 $pc/state.img || fatal "cannot set up the scratch loop device"

# --- Recording a workload -------------------------------------------------

step=0
# record NAME: the partition on a fresh log-writes device over a copy of the
# base, the EEPROM as it is; image.0 is what the first command will see.
record() {
  rm -f $pc/image.* $pc/eeprom-writes $pc/log.img
  step=0
  cp $pc/base.img $pc/data.img
  dd if=/dev/zero of=$pc/log.img bs=1M count=0 seek=96 2>/dev/null
  losetup /dev/loop0 $pc/data.img && losetup /dev/loop1 $pc/log.img &&
    dmsetup create lw --table "0 $(blockdev --getsz /dev/loop0) log-writes /dev/loop0 /dev/loop1" &&
    mount -t ext4 /dev/mapper/lw $persistent || fatal "cannot set up the log-writes device"
  cp $node $pc/image.0
  cp $node $pc/eeprom.0
  say "--- $1: recording"
}
# image_now: what a fresh process would open, the mirror or else the EEPROM.
# The mirror holds 0xFF where it was not made from the EEPROM: the image it
# holds is what a backup of it gives, the EEPROM's bytes with the mirror's
# pending changes over them.
image_now() {
  if [ -e $persistent/eeprom-$bus.dat ]; then lensunit-eeprom --bus "$bus" backup -; else cat $node; fi
}
# tool ARGS...: one step of the workload, between its marks.
tool() {
  step=$((step + 1))
  dmsetup message lw 0 mark b$step || fatal "cannot mark the log"
  LD_PRELOAD=/opt/vmtest/bin/libpowercut_shim.so POWERCUT_EEPROM=$node POWERCUT_DM=lw \
    POWERCUT_EEPROM_LOG=$pc/eeprom-writes lensunit-eeprom --bus "$bus" "$@" > $pc/out 2>&1 ||
    { sed 's/^/VMTEST:     ! /' $pc/out; fatal "step $step failed: lensunit-eeprom $*"; }
  dmsetup message lw 0 mark a$step || fatal "cannot mark the log"
  image_now > $pc/image.$step
  say "  step $step: lensunit-eeprom $*"
}
finish_recording() {
  umount $persistent && dmsetup remove lw && losetup -d /dev/loop0 && losetup -d /dev/loop1 ||
    fatal "cannot tear the log-writes device down"
  replayed=$(powercut_log verify $pc/log.img $pc/base.img $pc/data.img) ||
    fatal "the replay of the whole log does not give the recorded disk: $replayed"
  say "  $replayed"
}

# --- Checking the states --------------------------------------------------

# mount_state: mounts the scratch disk, with a file system check first when
# the journal cannot be recovered (a torn 4 KiB journal block).
fscks=0
mount_state() {
  timeout 60 mount -t ext4 /dev/loop2 $persistent 2>/dev/null && return 0
  fscks=$((fscks + 1))
  say "  $what: the journal does not recover, e2fsck first"
  timeout 60 e2fsck -p /dev/loop2 > $pc/fsck.out 2>&1
  [ $? -lt 4 ] || { sed 's/^/VMTEST:     | /' $pc/fsck.out; return 1; }
  timeout 60 mount -t ext4 /dev/loop2 $persistent
}
# first_process: the fresh process on the mounted state; leaves seen, stored
# and the EEPROM in $pc/seen, $pc/stored and $pc/node.
first_process() {
  powercut_probe $size "$bus" $pc/seen $pc/stored $pc/node > $pc/probe 2>&1
  probe_status=$?
  strays=$(ls -A $persistent | grep -vx lost+found | tr '\n' ' ')
  umount $persistent || fatal "cannot unmount the scratch disk"
  return $probe_status
}
# matching_image MASK: the number of the image in MASK that $pc/seen equals.
matching_image() {
  k=0 mask=$1
  while [ "$mask" -ne 0 ]; do
    if [ $((mask & 1)) -eq 1 ] && cmp -s $pc/seen $pc/image.$k; then echo $k; return 0; fi
    k=$((k + 1)) mask=$((mask >> 1))
  done
  return 1
}
# differences MASK: how the image seen differs from each image in MASK.
differences() {
  k=0 mask=$1
  while [ "$mask" -ne 0 ]; do
    if [ $((mask & 1)) -eq 1 ]; then
      cmp -l $pc/seen $pc/image.$k > $pc/cmp
      printf '; from image %s in %s bytes, the first at %s' $k "$(wc -l < $pc/cmp)" \
        "$(awk 'NR == 1 {print $1 - 1}' $pc/cmp)"
    fi
    k=$((k + 1)) mask=$((mask >> 1))
  done
}
bytes_in_use() { od -An -tu2 -j2 -N2 "$1" | tr -d ' '; }
# check_state STATE EEPROM MASKS: one state; prints nothing when it passes.
check_state() {
  powercut_log build $pc/log.img $pc/base.img /dev/loop2 "$1" $pc/eeprom-writes $pc/eeprom.0 $node "$2" ||
    fatal "cannot rebuild the state $1 $2"
  what="state $1 (EEPROM $2)"
  mount_state || { violation "$what: the partition does not mount even after e2fsck"; return; }
  if ! first_process; then
    violation "$what: the first process failed: $(tr '\n' ' ' < $pc/probe)"; return
  fi
  seen_as=
  for mask in $(echo "$3" | tr , ' '); do
    k=$(matching_image $((0x$mask))) || {
      lost=$((lost + 1))
      violation "$what: the image seen is none of those allowed$(differences $((0x$mask)))"; return
    }
    seen_as=$k
  done
  if ! cmp -s $pc/stored $pc/clean.$seen_as; then
    used=$(bytes_in_use $pc/stored) clean_used=$(bytes_in_use $pc/clean.$seen_as)
    if [ "$used" != "$clean_used" ]; then
      violation "$what: $used bytes in use after a store, a clean run from image $seen_as has $clean_used"
    else
      violation "$what: the store from image $seen_as differs from a clean run's"
    fi
  fi
  cmp -s $pc/node $pc/stored || violation "$what: after the commit the part differs from the mirror"
  [ -z "$strays" ] || violation "$what: left in the partition after the commit: $strays"
}
# clean_runs: what the first process stores from each recorded image on a
# partition that saw no cut; clean.K is the part afterwards.
clean_runs() {
  k=0
  while [ -e $pc/image.$k ]; do
    powercut_log build $pc/log.img $pc/base.img /dev/loop2 u-1 &&
      powercut_log eeprom none $pc/image.$k $node 0 && mount_state && first_process && cmp -s $pc/seen $pc/image.$k ||
      fatal "the clean run from image $k failed: $(tr '\n' ' ' < $pc/probe)"
    cp $pc/stored $pc/clean.$k
    k=$((k + 1))
  done
}
# check_all [marks]: every state of the recorded log; sets $states, $bad.
check_all() {
  powercut_log states $pc/log.img $1 > $pc/states 2> $pc/states.summary ||
    fatal "cannot list the states: $(cat $pc/states.summary)"
  say "  $(cat $pc/states.summary)"
  clean_runs
  before=$violations states=0
  while read -r state eeprom allowed; do
    check_state "$state" "$eeprom" "${allowed#allowed=}"
    states=$((states + 1))
    # A mount that hangs in the journal's recovery is found by the last of these.
    [ $((states % 50)) -ne 0 ] || say "  $states states checked"
  done < $pc/states
  bad=$((violations - before))
}

# --- The workloads --------------------------------------------------------

pseudo_random() {  # pseudo_random N SEED
  i=0
  while [ $i -lt $(($1 / 32 + 1)) ]; do echo "$2 $i" | md5sum | cut -c1-32; i=$((i + 1)); done |
    tr -d '\n' | head -c "$1"
}
pseudo_random $size powercut > $node
pseudo_random 300 dpc > $pc/dpc.bin
pseudo_random 120 misc > $pc/misc.bin
pseudo_random 90 misc2 > $pc/misc2.bin

calibration() {
  tool format --yes
  tool set serialnumber=PC-0001 optics=qn207v focus_offset=-42
  tool import dpc $pc/dpc.bin
  tool import misc $pc/misc.bin
  tool commit
}

say "=== power cuts: a calibration run and a one-field change"
record "the calibration and a one-field change"
calibration
tool set serialnumber=PC-0002
tool commit
if [ $tool_change = 1 ]; then
  tool remove dpc
  tool import --replace misc $pc/misc2.bin
  tool commit
fi
finish_recording
check_all
say "  $states states checked, $bad violations, $fscks needed e2fsck before mounting"

say "=== power cuts: the negative control (fsync and fdatasync do nothing)"
pseudo_random $size powercut > $node
export POWERCUT_NO_FSYNC=1
record "the calibration with fsync turned off"
calibration
unset POWERCUT_NO_FSYNC
finish_recording
control=1 lost=0
check_all marks
control=0
say "  $states states at the marks, $lost came back without data a finished step had stored"
[ "$lost" -gt 0 ] || violation "the negative control lost nothing: the test cannot see lost data"

say "=== power cuts: $violations violations, $(($(date +%s) - started)) s"
[ -z "$failed_list" ] || echo "${failed_list#?}"
[ $violations -eq 0 ]
