# SPDX-License-Identifier: MIT
# Sourced by run-armhf-test.sh: the data the guest works with, and the host's
# reading of the guest's EEPROM backing files with the native tool.

erased() { head -c "$1" /dev/zero | tr '\000' '\377'; }

# pattern FILE BYTES SEED: bytes that are the same on every run
pattern() {
  python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(sys.argv[2]).randbytes(int(sys.argv[1])))' \
    "$2" "$3" > "$1"
}

# The calibration both runs make in the guest, replayed by the native tool on
# an image file: expected_image PART SIZE DPC [LATER_DPC] > IMAGE
expected_image() {
  t=$(mktemp)
  erased "$2" > "$t"
  { "$native_tool" --image "$t" format --yes &&
    "$native_tool" --image "$t" set serialnumber="ARM-$1" optics=qn207v focus_offset=-42 &&
    "$native_tool" --image "$t" import dpc "$3" &&
    "$native_tool" --image "$t" set focus_offset=7 &&
    { [ -z "${4:-}" ] || "$native_tool" --image "$t" import --replace dpc "$4"; }; } >/dev/null &&
    cat "$t"
  rc=$?
  rm -f "$t"
  return $rc
}

# make_data DIR TOOL: the DPC files (one crossing 64 KiB on the 128 KiB
# part), and a 128 KiB image with blocks above 64 KiB for the part whose
# upper half does not answer.
make_data() {
  d=$1 native_tool=$2
  rm -rf "$d"; mkdir -p "$d"
  pattern "$d/dpc-small.bin" 300 dpc-small &&
    pattern "$d/dpc-large.bin" 80000 dpc-large &&
    pattern "$d/dpc-large-b.bin" 80000 dpc-large-b &&
    pattern "$d/dpc-half.bin" 70000 dpc-half &&
    pattern "$d/misc-half.bin" 1000 misc-half &&
    erased 2048 > "$d/ff-2048" && erased 131072 > "$d/ff-131072" &&
    erased 131072 > "$d/half.img" || return 1
  { "$native_tool" --image "$d/half.img" format --yes &&
    "$native_tool" --image "$d/half.img" set serialnumber=HALF-1 optics=qn207v focus_offset=-42 &&
    "$native_tool" --image "$d/half.img" import dpc "$d/dpc-half.bin" &&
    "$native_tool" --image "$d/half.img" import misc "$d/misc-half.bin"; } >/dev/null
}

# check_part NAME SIZE IMAGE DPC [LATER_DPC]: what the guest left on one part
check_part() {
  name=$1 size=$2 img=$3 last_dpc=${5:-$4}
  say "=== the $name part's backing files, read by the native tool"
  expected_image "$name" "$size" "$4" ${5:+"$5"} > "$out/$name.expected" ||
    { bad "$name: the native tool cannot build the expected image"; return; }
  guest_md5=$(sed -n "s/^ARMVM-MD5 $name //p" "$console" | tail -1)
  check "$name: the guest read the same bytes through its driver (md5 ${guest_md5:-none})" \
    [ "$guest_md5" = "$(md5sum < "$img" | cut -c1-32)" ]
  check "$name: byte for byte the image the native tool builds from the same steps" \
    cmp "$img" "$out/$name.expected"
  check "$name: every block matches its recorded MD5" \
    eval '"$native_tool" --image "$img" verify > "$out/$name.verify" 2>&1'
  sed "s/^/$prefix     | /" "$out/$name.verify"
  check "$name: the DPC block exported on the host is the guest's last DPC file" \
    eval '"$native_tool" --image "$img" export dpc "$out/$name.dpc" >/dev/null && cmp -s "$out/$name.dpc" "$last_dpc"'
  check "$name: serial number and focus offset" \
    [ "$("$native_tool" --image "$img" get serialnumber focus_offset | tr '\n' ' ')" = "ARM-$name 7 " ]
}

# check_images DISK DATA TOOL CONSOLE OUT: 0 when every check passed; the
# failed ones are kept in failed_list (checks.sh)
check_images() {
  disk=$1 data=$2 native_tool=$3 console=$4 out=$5
  rm -rf "$out"; mkdir -p "$out"
  cat "$disk/small-50.img" > "$out/small.img"
  cat "$disk/large-50.img" "$disk/large-51.img" > "$out/large.img"
  check_part small 2048 "$out/small.img" "$data/dpc-small.bin"
  check_part large 131072 "$out/large.img" "$data/dpc-large.bin" "$data/dpc-large-b.bin"
  check "half: the part whose upper half does not answer was never written" \
    eval 'head -c 65536 "$data/half.img" | cmp -s - "$disk/half-50.img"'
  report
}
