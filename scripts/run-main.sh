#!/usr/bin/env bash
# The main job: builds the library and runs a calibration on a simulated
# camera laid out under the build tree.  Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh native
cmake -S . -B build/main -DBUILD_TESTING=OFF >/dev/null
cmake --build build/main -j "$(nproc)"
sim=build/main/camera
rm -rf "$sim"
mkdir -p "$sim/sys/bus/i2c/devices/2-0050" "$sim/lib/persistent" "$sim/dev"
head -c 2048 /dev/zero | tr '\0' '\377' > "$sim/sys/bus/i2c/devices/2-0050/eeprom"
: > "$sim/dev/cam0"
build/main/examples/calibration_example "$sim"
