#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from debian/ and checks them with lintian.
#   package.sh           native packages, in build/package/<arch>/
#   package.sh armhf     cross-built for the camera, in build/package/armhf/
#   LENSUNIT_PACKAGE_DIR=DIR   put them in DIR instead
#   DEB_BUILD_OPTIONS    passed on (e.g. nocheck to leave the tests out)
# The build runs on a copy of the tree, so that dpkg-buildpackage's output
# (written beside the source) and its work files stay out of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
host=${1:-$(dpkg --print-architecture)}
native=$(dpkg --print-architecture)
jobs=${LENSUNIT_JOBS:-$(nproc)}

sets=(package)
[ "$host" = "$native" ] || sets+=(cross)
scripts/setup-deps.sh "${sets[@]}"

out=${LENSUNIT_PACKAGE_DIR:-$top/build/package/$host}
case $out in /*) ;; *) out=$top/$out ;; esac
rm -rf "$out"
mkdir -p "$out/src"
tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude=./obj-\* -cf - . |
  tar -C "$out/src" -xf -

args=(-b -us -uc)
options="parallel=$jobs ${DEB_BUILD_OPTIONS:-}"
if [ "$host" != "$native" ]; then
  args+=(-a"$host" -Pcross,nocheck)
  options="$options nocheck"
fi
echo "=== dpkg-buildpackage ${args[*]} (DEB_BUILD_OPTIONS=$options) in $out"
(cd "$out/src" && DEB_BUILD_OPTIONS=$options dpkg-buildpackage "${args[@]}")

changes=$(ls "$out"/*.changes)
echo "=== lintian $changes"
lintian --fail-on error --tag-display-limit 0 "$changes"
rm -rf "$out/src"
echo "=== packages in $out:"
ls -1 "$out"/*.deb
