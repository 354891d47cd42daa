#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that each dependency set of setup-deps.sh, and each combination the
# README and the scripts use, installs everything its job needs on a clean
# Debian 12: every check starts from a fresh debootstrap root with a copy of
# the committed tree, runs the job as the README gives it (which installs
# its own packages first) and reports whether it passed.
#   fresh-deps-check.sh [CHECK...]   default: build source native package fuzz cross-package vm
#   LENSUNIT_FRESH_DIR=DIR           where the roots go (default build/fresh)
#   LENSUNIT_FRESH_REF=REF           the commit to check (default HEAD)
#   LENSUNIT_JOBS=N                  parallel jobs inside (default 4)
# Needs root, debootstrap and Debian's package registry; takes minutes per
# check, so it is no part of the test command.  Prints one summary line per
# check; each check's whole output is in DIR/<check>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${LENSUNIT_FRESH_DIR:-$top/build/fresh}
ref=${LENSUNIT_FRESH_REF:-HEAD}
jobs=${LENSUNIT_JOBS:-4}
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(build source native package fuzz cross-package vm)

[ "$(id -u)" -eq 0 ] || { echo "fresh-deps-check.sh: needs root (chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-deps-check.sh: needs debootstrap" >&2; exit 2; }

# The job of each check, run from the tree's top inside the root.
job_of() {
  case $1 in
    build) echo "scripts/run-main.sh" ;;
    native) echo "scripts/setup-deps.sh native && cmake -S . -B build/native >/dev/null &&
                  cmake --build build/native -j$jobs >/dev/null &&
                  ctest --test-dir build/native -j$jobs -LE 'vm|package'" ;;
    fuzz) echo "scripts/setup-deps.sh build fuzz && LENSUNIT_JOBS=$jobs scripts/fuzz.sh 5" ;;
    package) echo "LENSUNIT_JOBS=$jobs scripts/package.sh" ;;
    cross-package) echo "LENSUNIT_JOBS=$jobs scripts/package.sh armhf" ;;
    vm) echo "scripts/setup-deps.sh native cross vm && cmake -S . -B build/native >/dev/null &&
              cmake --build build/native -j$jobs >/dev/null &&
              ctest --test-dir build/native -j2 -L vm --output-on-failure" ;;
    # The README's build from source with the build set alone, then its C
    # programs built against the installed library with pkg-config.
    source) echo "scripts/setup-deps.sh build && cmake -S . -B build && cmake --build build -j$jobs &&
                  cmake --install build --prefix /usr/local >/dev/null && ldconfig &&
                  scripts/fresh-readme-programs.sh" ;;
    *) return 1 ;;
  esac
}

mkdir -p "$dir/apt-archives"
base=$dir/base
if [ ! -x "$base/bin/bash" ]; then
  echo "== debootstrap bookworm into $base"
  debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian \
    >"$dir/debootstrap.log" 2>&1 || { echo "debootstrap failed: $dir/debootstrap.log" >&2; exit 1; }
  cat >"$base/etc/apt/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
fi

mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null; done
  mounts=()
}
trap unmount_all EXIT
bind() {  # bind SOURCE TARGET [options]
  mkdir -p "$2" && mount "${@:3}" --bind "$1" "$2" && mounts+=("$2")
}

summary=()
for check in "${checks[@]}"; do
  job=$(job_of "$check") || { echo "unknown check '$check'" >&2; exit 2; }
  root=$dir/root-$check log=$dir/$check.log
  rm -rf "$root" && cp -a "$base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/src"
  git -C "$top" archive --format=tar "$ref" | tar -C "$root/src" -xf -
  mount -t proc proc "$root/proc" && mounts+=("$root/proc")
  bind /dev "$root/dev"
  bind /dev/pts "$root/dev/pts"
  # A bind of /dev shows devtmpfs where the machine has its /dev/shm tmpfs.
  mount -t tmpfs tmpfs "$root/dev/shm" && mounts+=("$root/dev/shm")
  bind /sys "$root/sys" -r
  mount -t tmpfs tmpfs "$root/tmp" && mounts+=("$root/tmp")
  # Downloaded .deb files are shared between the roots to save the registry
  # the same downloads; what is installed starts from nothing every time.
  bind "$dir/apt-archives" "$root/var/cache/apt/archives"
  echo "== $check: $job" | tr -s ' \n' ' '
  echo
  started=$SECONDS
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
    chroot "$root" /bin/bash -c "cd /src && $job" >"$log" 2>&1
  rc=$?
  unmount_all
  took=$((SECONDS - started))
  tests=$(grep -E 'tests passed|tests failed' "$log" | tail -1)
  line="$check: $([ $rc -eq 0 ] && echo passed || echo "FAILED (exit $rc)") in ${took} s${tests:+; $tests}"
  echo "$line"
  [ $rc -eq 0 ] || tail -15 "$log" | sed 's/^/    /'
  summary+=("$line")
done
echo "== summary ($(git -C "$top" rev-parse --short "$ref"))"
printf '%s\n' "${summary[@]}"
