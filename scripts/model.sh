#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The model checker of programs sharing a camera, on random seeds:
#   scripts/model.sh --histories N     N histories
#   scripts/model.sh --minutes N       as many as fit in N minutes
# Other options go to tests/model/run (--jobs N, --no-shrink, --build DIR).
# Builds the native tree first; the last line is
#   model: <histories> histories, <operations> operations, <kills> kills, <anomalies> anomalies
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/native
jobs=${LENSUNIT_JOBS:-4}
cmake -S . -B "$build" -DLENSUNIT_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target model_driver lensunit_io_shim lensunit-eeprom >/dev/null
exec python3 tests/model/run --build "$build" --jobs "$jobs" "$@"
