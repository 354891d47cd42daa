#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A factory calibration run on a simulated camera, through lensunit-eeprom:
#   calibration-run.sh CAMERA_DIR TOOL [TOOL_ARGS...]
# TOOL (and its leading arguments, e.g. an emulator) runs the tool.  Lays out
# a fresh camera in CAMERA_DIR (bus 2, 2048 bytes), formats it, sets the serial
# number, the optics and the focus offset, imports a DPC file, brings the MCU
# in step and commits; then reads the committed EEPROM back from new processes
# that start from the EEPROM node itself.
set -euo pipefail

camera=${1:?camera directory}
shift
tool=("$@")
[ ${#tool[@]} -gt 0 ] || { echo "calibration-run.sh: no tool given" >&2; exit 2; }

bus=2
size=2048
node=$camera/sys/bus/i2c/devices/$bus-0050/eeprom
mirror=$camera/lib/persistent/eeprom-$bus.dat
dpc=$camera/dpc.bin

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ lensunit-eeprom %s\n' "$*"; "${tool[@]}" "$@"; }

# 75 defect pixels as little-endian (x, y) pairs of 16 bits on a 1920x1080
# sensor: 300 bytes, the same on every run.
write_dpc_file() {
  local i x y bytes=''
  for ((i = 0; i < 75; i++)); do
    x=$(( (i * 397 + 13) % 1920 ))
    y=$(( (i * 211 + 7) % 1080 ))
    bytes+=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((x & 255)) $((x >> 8)) $((y & 255)) $((y >> 8)))
  done
  printf "$bytes" > "$1"
}

step "A new camera: an erased $size-byte EEPROM on bus $bus and a fresh MCU"
rm -rf "$camera"
run sim create "$camera" --bus $bus --size $size
write_dpc_file "$dpc"

step "Calibration"
run --root "$camera" format --yes
run --root "$camera" set serialnumber=LU2407001 optics=qn214vx focus_offset=-12
run --root "$camera" import dpc "$dpc"
run --root "$camera" mcu write --dev 0
run --root "$camera" commit
[ ! -e "$mirror" ] || { echo "calibration-run.sh: the mirror is still there" >&2; exit 1; }
echo "the mirror is gone: the EEPROM node holds the result"

step "Read back from the EEPROM node, in new processes"
run --image "$node" show
run --image "$node" map
run --image "$node" verify
run --image "$node" export dpc "$camera/dpc-readback.bin"
cmp "$camera/dpc-readback.bin" "$dpc"
echo "the DPC block read back from the EEPROM matches $(basename "$dpc")"
LENSUNIT_COMM_SIM_STATE=$camera/sim/mcu.state run --image "$node" mcu read --dev 0

step "Calibration run complete"
