#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the library and its command-line tool, then runs a
# factory calibration through the tool on a simulated camera laid out under
# the build tree, and reads the committed EEPROM back.  Installs the missing
# Debian packages it builds with first (none of the tests').
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh build
echo "== Building the library and lensunit-eeprom in build/main"
cmake -S . -B build/main -DBUILD_TESTING=OFF >/dev/null
cmake --build build/main -j "$(nproc)" >/dev/null
exec tools/calibration-run.sh "$PWD/build/main/camera" "$PWD/build/main/tools/lensunit-eeprom"
