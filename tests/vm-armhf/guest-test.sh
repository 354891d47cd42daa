#!/bin/sh
# SPDX-License-Identifier: MIT
# The guest's test on the camera's architecture: the tool and the library on
# the kernel's at24 driver over the i.MX I2C controller, on a 2048-byte part
# with 16-byte pages and a 128 KiB part (V2 layout), the camera device served
# from user space.  Exit 0 when every check passed.

# Checks of the read-only sessions and the interrupted-commit record: "on"
# holds them always, "auto" only once the build shows the feature.
READ_ONLY_LIMITS=on    # reading commands read only what they need, no mirror
COMMIT_RECORD=on       # an interrupted commit leaves <mirror>.committing

. /opt/armvm/guest-lib.sh
read_only_seen=0

# use_part small|large|half: the part the next steps work on; page is the data
# one write transfer carries (at24 caps the 256-byte page at 128)
use_part() {
  name=$1
  case $name in
    small) bus=2 size=2048 page=16 dpc=/data/dpc-small.bin ;;
    large) bus=0 size=131072 page=128 dpc=/data/dpc-large.bin ;;
    half) bus=3 size=131072 page=128 dpc=/data/dpc-half.bin ;;
  esac
  node=/sys/bus/i2c/devices/$bus-0050/eeprom
  mirror=/lib/persistent/eeprom-$bus.dat
  ee="lensunit-eeprom --bus $bus"
  dpc_size=$(wc -c < "$dpc")
  need=$((688 + dpc_size))  # bytes a command that reads the DPC block needs
}
no_mirror_left() { ! ls "$mirror"* >/dev/null 2>&1; }
node_md5() { md5sum < "$node" | cut -c1-32; }

# measure ROW LIMIT KIND EXPECTED_STATUS COMMAND...: runs the command with the
# bus traced and holds its transfers to LIMIT ("-": none); a KIND "read" limit
# only once reading commands read only what they need.
measure() {
  row=$1 limit=$2 kind=$3; shift 3
  trace_start
  if [ "$kind" = read ]; then reading run "$@"; else run "$@"; fi
  trace_stop "$bus"
  say "  bus: $xfers transfers, $rbytes bytes read, $wbytes bytes written"
  verdict=ok
  if [ "$limit" = - ]; then verdict=info
  elif [ "$kind" = read ] && ! reads_what_it_needs; then verdict=unchecked
  elif [ "$xfers" -gt "$limit" ]; then verdict=over; fi
  case $verdict in
    info) ;;
    ok) ok "$row: $xfers transfers, at most $limit" ;;
    over) bad "$row on $name: $xfers transfers, more than $limit" ;;
    unchecked) say "  $row: $xfers transfers; the limit of $limit waits for reading commands that read only what they need" ;;
  esac
  xfer_line "$row" "$limit" "$verdict"
}
reads_what_it_needs() {
  case $READ_ONLY_LIMITS in
    on) return 0 ;;
    auto) no_mirror_left && [ "$rbytes" -lt "$size" ] && read_only_seen=1 ;;
    *) return 1 ;;
  esac
}

# --- the calibration through the tool, its costs on the bus, and the
# reading commands with nothing pending
calibrate_with_tool() {
  say "=== $name: the calibration through the tool ($size bytes on bus $bus, a $dpc_size-byte DPC block)"
  run 0 $ee format --yes
  run 0 $ee set serialnumber=ARM-$name optics=qn207v focus_offset=-42
  run 0 $ee import dpc "$dpc"
  run 0 $ee mcu write
  # A first commit writes header, parameters and the DPC block, a page write
  # each page, and reads them back: no more than three transfers a page.
  measure first-commit $((3 * ((need + page - 1) / page) + 16)) commit 0 $ee commit
  check "the first commit wrote no byte beyond the DPC block ($wbytes of $need)" [ "$wbytes" -le "$need" ]
  check "the commit says it read back and checked" said "read back and checked"
  check "the commit removed the mirror" no_mirror_left

  say "=== $name: reading commands with nothing pending"
  for cmd in show get dump stat map; do
    case $cmd in get) args="serialnumber focus_offset optics" ;; *) args= ;; esac
    measure $cmd 16 read 0 $ee $cmd $args
    check "$cmd left no mirror" no_mirror_left
    [ $cmd = get ] && check "get gives the fields" eval '[ "$(tr "\n" " " < /tmp/out)" = "ARM-$name -42 qn207v " ]'
  done
  block_limit=$(((need + 127) / 128 + 8))
  measure verify $block_limit read 0 $ee verify
  check "verify finds the DPC block's MD5" said "^ *dpc *ok *$dpc_size bytes at 688 *md5 $(md5sum < "$dpc" | cut -c1-32)"
  measure export $block_limit read 0 $ee export dpc /tmp/dpc.out
  check "the exported DPC block is the imported file" cmp -s /tmp/dpc.out "$dpc"
  if [ $name = small ]; then
    reading run 0 $ee mcu read
    check "the MCU holds the committed focus offset" grep -q -e "-42" /tmp/out
  fi

  say "=== $name: a one-field commit"
  run 0 $ee set focus_offset=7
  measure one-field-commit 16 commit 0 $ee commit
  check "the one-field commit removed the mirror" no_mirror_left
  # After a commit, a change of one field is made from the 688 bytes and the
  # 300-byte DPC block the image uses, 128 bytes a transfer, and committed in
  # at most 16: at most 32 for the two commands.  The part's own DPC block
  # goes back in afterwards.
  if [ $name = large ]; then
    run 0 $ee import --replace dpc /data/dpc-small.bin
    run 0 $ee commit
    trace_start
    run 0 $ee set focus_offset=8
    run 0 $ee commit
    trace_stop "$bus"
    say "  bus: $xfers transfers, $rbytes bytes read, $wbytes bytes written"
    verdict=ok
    if [ "$xfers" -gt 32 ]; then verdict=over; fi
    case $verdict in
      ok) ok "one-field set and commit: $xfers transfers, at most 32" ;;
      *) bad "one-field set and commit on $name: $xfers transfers, more than 32" ;;
    esac
    xfer_line one-field-set-and-commit 32 $verdict
    run 0 $ee import --replace dpc "$dpc"
    run 0 $ee set focus_offset=7
    run 0 $ee commit
  fi
  tool_md5=$(node_md5)
  say "the part after the tool's run: md5 $tool_md5"
}

# --- the same calibration through the library's API, from an erased part
calibrate_with_library() {
  say "=== $name: the calibration through the library's API"
  # Only what the calibration writes is erased: the commit must write it all.
  check "the part is erased where the calibration writes" \
    eval 'head -c $need /data/ff-$size | dd of="$node" bs=4096 2>/dev/null'
  run 0 calibration_probe calibrate $size $bus "$dpc" ARM-$name
  check "every step succeeded, the commit checked what it wrote" \
    said "init=0 format=[0-9]* serialnumber=0 optics=0 focus_offset=0 dpc=$dpc_size store=[0-9]* mcu=0 commit=0 .*verified=1 free=0"
  written=$(sed -n 's/.* written=\([0-9]*\) .*/\1/p' /tmp/out)
  check "the commit wrote the DPC block again (${written:-no} bytes)" [ "${written:-0}" -ge "$dpc_size" ]
  check "the commit removed the mirror" no_mirror_left
  run 0 calibration_probe readback $size $bus /tmp/dpc.lib
  check "the library reads the fields back" said "serialnumber=ARM-$name focus_offset=-42 "
  check "the library exports the DPC block as imported" cmp -s /tmp/dpc.lib "$dpc"
  check "the recorded MD5 is the file's" said "checksum=$(md5sum < "$dpc" | cut -c1-32) discard=0"
  check "reading back left no mirror" no_mirror_left
  run 0 $ee set focus_offset=7
  measure one-field-commit-api 16 commit 0 $ee commit
  check "the library's run left byte for byte the tool's image" [ "$(node_md5)" = "$tool_md5" ]
}

# --- the 128 KiB part with only the device at 0x50 answering
upper_half_absent() {
  use_part half
  say "=== a 128 KiB part whose upper 64 KiB do not answer (bus $bus, only 0x50)"
  run 1 $ee set site_id=X
  check "the first init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
  check "no mirror left behind" no_mirror_left
  run 1 calibration_probe init $size $bus
  check "init returns -1" said "init=-1 free=0"
  check "init says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
  check "no mirror left behind" no_mirror_left
  if [ $read_only_seen = 1 ] || [ "$READ_ONLY_LIMITS" = on ]; then
    reading run 0 $ee get serialnumber
    check "a reading session reads the header and fields below 64 KiB" said "^HALF-1$"
    reading run 1 $ee export misc /tmp/misc.out
    check "the export of the block above 64 KiB fails with a message" [ -s /tmp/err ]
    check "no mirror left behind" no_mirror_left
    # An unreadable block fails the command (1): no check came out negative.
    reading run 1 $ee verify
    check "verify fails with a message" [ -s /tmp/err ]
    check "verify names both blocks" eval 'said "^ *dpc " && said "^ *misc "'
  else
    say "reading commands still copy the whole part: they fail as init does"
    reading run 1 $ee get serialnumber
    check "get says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
    reading run 1 $ee export misc /tmp/misc.out
    check "export says \"Fail to read EEPROM for mirror\"" complained "Fail to read EEPROM for mirror"
  fi
  check "no mirror left behind" no_mirror_left
}

# --- the 128 KiB part unbound from its driver in the middle of a commit
part_gone_during_commit() {
  use_part large
  record=$mirror.committing
  say "=== $name: the part disappears during a commit (its at24 client unbound)"
  run 0 $ee import --replace dpc /data/dpc-large-b.bin
  cp "$mirror" /tmp/mirror.saved
  say "\$ $ee commit, with 0-0050 unbound after 40 page writes"
  expect=1
  trace_start
  $ee commit > /tmp/out 2> /tmp/err &
  pid=$!
  while kill -0 $pid 2>/dev/null && [ "$(page_writes $bus $page)" -lt 40 ]; do usleep 20000; done
  echo $bus-0050 > /sys/bus/i2c/drivers/at24/unbind
  wait $pid
  st=$?
  trace_stop $bus
  shown $st $ee commit
  say "  bus: $xfers transfers, $rbytes bytes read, $wbytes bytes written before the part went"
  check "the part went in the middle of the commit ($wbytes of 80000 bytes written)" \
    [ "$wbytes" -gt 0 -a "$wbytes" -lt 80000 ]
  check "the commit says why it failed" [ -s /tmp/err ]
  check "the mirror stays as it was" cmp -s /tmp/mirror.saved "$mirror"
  record_kept=0
  if [ "$COMMIT_RECORD" = on ] || [ -e "$record" ]; then
    record_kept=1
    check "the interrupted-commit record stays" [ -e "$record" ]
  else
    say "no interrupted-commit record in this build"
  fi

  echo $bus-0050 > /sys/bus/i2c/drivers/at24/bind
  i=0
  while [ ! -e "$node" ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
  check "the part is back" [ -e "$node" ]
  reading run 0 $ee show
  if [ "$COMMIT_RECORD" = on ] || grep -qiE 'interrupted|partly written' /tmp/out; then
    check "show says the part may be partly written" grep -qiE 'interrupted|partly written' /tmp/out
  elif [ $record_kept = 1 ]; then
    say "show does not say yet that the part may be partly written"
  fi
  measure commit-after-fault - commit 0 $ee commit
  check "the commit after the fault checked what it wrote" said "read back and checked"
  check "mirror and record are gone" no_mirror_left
  cat "$node" > /tmp/node.img
  check "the part holds the mirror byte for byte" cmp -s /tmp/mirror.saved /tmp/node.img
  if [ $record_kept = 1 ]; then
    reading run 0 $ee show
    check "show no longer mentions an interrupted commit" eval '! grep -qiE "interrupted|partly written" /tmp/out'
  fi
}

say "=== the camera device and the parts"
for p in small large half; do
  use_part $p
  say "$p: $node, $(stat -c %s "$node") bytes"
done

for p in small large; do
  use_part $p
  calibrate_with_tool
  calibrate_with_library
done
use_part small
echo "ARMVM-MD5 small $(node_md5)"
upper_half_absent
part_gone_during_commit
echo "ARMVM-MD5 large $(md5sum < /tmp/node.img | cut -c1-32)"
report
