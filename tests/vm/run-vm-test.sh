#!/bin/sh
# SPDX-License-Identifier: MIT
# Boots Debian's stock kernel in QEMU with an initramfs holding busybox, the
# i2c-stub, at24 and cuse modules, the loop, dm-log-writes and ext4 modules of
# the power-cut test, the library's programs and the guest test, and reads the
# guest's verdict from the serial console.
#
#   run-vm-test.sh --cache DIR --guest DIR PROGRAM...
#
# --cache  where the kernel is kept between runs and the guest is assembled
# --guest  directory holding guest-init.sh and guest-test.sh
# PROGRAM  executables for the guest's PATH, with the libraries they load
#
# Exit 0 when the guest passed, 1 when it failed or did not finish, 77 when a
# prerequisite is missing (1 as well when $CI is "true": CI must run it).
# VMTEST_TIMEOUT (seconds, default 360) bounds the boot.
# The power-cut workload includes the multi-step tool changes "remove" and
# "import --replace"; VMTEST_POWERCUT_TOOL_CHANGE=0 leaves them out.
set -eu
PATH=$PATH:/usr/sbin:/sbin

missing() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $* (a prerequisite; CI must run this test)"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

cache= guest=
while [ $# -gt 0 ]; do
  case $1 in
    --cache) cache=$2; shift 2 ;;
    --guest) guest=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "run-vm-test.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ -n "$cache" ] && [ -n "$guest" ] || { echo "usage: run-vm-test.sh --cache DIR --guest DIR PROGRAM..." >&2; exit 2; }
for p in "$@"; do
  case $p in
    MISSING:*) missing "${p#MISSING:}" ;;
  esac
  [ -x "$p" ] || missing "$p has not been built"
done

[ "$(uname -m)" = x86_64 ] || missing "the guest kernel is Debian's amd64 one; this host is $(uname -m)"
for tool in qemu-system-x86_64 cpio depmod modprobe dpkg-deb apt-get apt-cache timeout gzip ldd \
            dmsetup e2fsck mkfs.ext4; do
  command -v $tool >/dev/null 2>&1 || missing "$tool not found (scripts/setup-deps.sh vm)"
done
[ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 ||
  missing "/bin/busybox missing or not static (busybox-static; scripts/setup-deps.sh vm)"
mkdir -p "$cache"

# 1. The kernel and the few module directories the guest needs, unpacked from
# the package without installing it; kept until the package changes.
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
       awk '$1=="Depends:" && $2 ~ /^linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || missing "cannot resolve Debian's kernel package (apt-get update?)"
kroot=$cache/kroot
# The marker names the module set too, so that a wider set unpacks anew.
kmark="$kpkg i2c eeprom fuse loop md ext4"
if [ "$(cat "$kroot/.package" 2>/dev/null)" != "$kmark" ]; then
  echo "vmtest: fetching $kpkg"
  rm -rf "$kroot" "$cache"/linux-image-*.deb
  mkdir -p "$kroot"
  ( cd "$cache" && apt-get download "$kpkg" ) >"$cache/download.log" 2>&1 ||
    { cat "$cache/download.log"; missing "apt-get download $kpkg failed"; }
  dpkg-deb --fsys-tarfile "$cache"/linux-image-*.deb | tar -x -C "$kroot" --wildcards \
    './boot/vmlinuz-*' './lib/modules/*/modules.*' \
    './lib/modules/*/kernel/drivers/i2c' './lib/modules/*/kernel/drivers/misc/eeprom' \
    './lib/modules/*/kernel/fs/fuse' './lib/modules/*/kernel/drivers/block/loop.ko' \
    './lib/modules/*/kernel/drivers/md' './lib/modules/*/kernel/fs/ext4' \
    './lib/modules/*/kernel/fs/jbd2' './lib/modules/*/kernel/fs/mbcache.ko' \
    './lib/modules/*/kernel/lib' './lib/modules/*/kernel/crypto' \
    './lib/modules/*/kernel/arch/x86/crypto'
  rm -f "$cache"/linux-image-*.deb
  # The package ships no modules.dep for what was unpacked.
  depmod -b "$kroot" "$(ls "$kroot/lib/modules")"
  echo "$kmark" > "$kroot/.package"
fi
kver=$(ls "$kroot/lib/modules")
vmlinuz=$kroot/boot/vmlinuz-$kver

# 2. The initramfs, assembled afresh each run.
stage=$cache/stage
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/opt/vmtest/bin" \
         "$stage/lib/modules/$kver"
cp /bin/busybox "$stage/bin/busybox"
cp "$guest/guest-init.sh" "$stage/init"
cp "$guest/guest-test.sh" "$stage/opt/vmtest/guest-test.sh"
cp "$guest/guest-powercut.sh" "$stage/opt/vmtest/guest-powercut.sh"
chmod 755 "$stage/init"
. "$(dirname "$0")/stage-modules.sh"
stage_modules "$kroot" "$kver" "$stage" i2c-stub at24 cuse loop dm-log-writes ext4 crc32c_generic
# The power-cut test's partition, made here: the guest has no mkfs.
mkfs.ext4 -q -F -b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 \
  "$stage/opt/vmtest/powercut-base.img" 16M
for p in "$@" "$(command -v dmsetup)" "$(command -v e2fsck)"; do
  cp "$p" "$stage/opt/vmtest/bin/"
  # Libraries go to the same absolute paths, so build-tree run paths still hold.
  ldd "$p" | awk '$2=="=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
  done
done
( cd "$stage" && find . | cpio -o -H newc --owner=0:0 --quiet ) | gzip -1 > "$cache/initramfs.cpio.gz"

# 3. Boot under software emulation; the guest powers off by itself.
log=$cache/console.log
rm -f "$log"
echo "vmtest: booting $kver"
set +e
timeout -k 5 "${VMTEST_TIMEOUT:-360}" qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nodefaults \
  -display none -no-reboot -monitor none -serial "file:$log" \
  -kernel "$vmlinuz" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 vmtest.powercut_tool_change=${VMTEST_POWERCUT_TOOL_CHANGE:-1}" </dev/null
qemu_status=$?
set -e
[ -f "$log" ] && sed 's/\x1b[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g; s/\r$//' "$log" | grep -av '^$' || true
[ $qemu_status -eq 0 ] || { echo "FAIL: qemu exit $qemu_status (124: no verdict within ${VMTEST_TIMEOUT:-360} s)"; exit 1; }
grep -q '^VMTEST-RC=0' "$log" && { echo "PASS"; exit 0; }
echo "FAIL: the guest reported $(grep -o 'VMTEST-RC=[0-9]*' "$log" || echo 'no verdict')"
# Last, so that a log cut short in the middle still names what failed.
grep -a 'VMTEST: failed:' "$log" | sed 's/\r$//; s/^/FAIL: /' || true
exit 1
