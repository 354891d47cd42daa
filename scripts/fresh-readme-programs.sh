#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's C programs as a newcomer builds and runs them against an
# installed library: serial.c and identity.c cut out of README.md, compiled
# with its cc line, run on a simulated camera made by the installed tool.
# fresh-deps-check.sh runs it after the build from source.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v dir="$work" '
  /^```c$/ { n++; name = dir "/" (n == 1 ? "serial" : "identity") ".c"; inside = n <= 2; next }
  /^```$/ { inside = 0 }
  inside { print > name }' README.md
cd "$work"
for name in serial identity; do
  cc -std=c99 -Wall $name.c $(pkg-config --cflags --libs lensunit_eeprom) -o $name
done
lensunit-eeprom sim create cam >/dev/null
lensunit-eeprom --root cam format --yes >/dev/null
lensunit-eeprom --root cam commit >/dev/null
./serial cam LU2407002
lensunit-eeprom --root cam get serialnumber
if ./serial cam LU24070021; then echo "a ten-character serial number was taken" >&2; exit 1; fi
ls cam/lib/persistent/eeprom-2.dat cam/lib/persistent/eeprom-2.dat.snapshot
./identity cam
echo "README programs: built and ran as written"
