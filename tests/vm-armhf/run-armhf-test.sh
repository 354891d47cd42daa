#!/bin/sh
# SPDX-License-Identifier: MIT
# The system test on the camera's architecture: cross-builds the project for
# armhf, boots Debian's armhf kernel on QEMU's i.MX6UL board (Cortex-A7) with
# emulated EEPROMs behind the SoC's own I2C controllers (i2c-imx, at24), runs
# guest-test.sh there, then reads the guest's EEPROM backing files with the
# native tool and compares them with images the native tool builds itself.
#
#   run-armhf-test.sh --source DIR --work DIR --native-tool PATH
#
# --source       the project's source tree
# --work         build, cache and work directory (kept between runs)
# --native-tool  the host's own lensunit-eeprom
#
# The parts, one boot for all (QEMU's at24c-eeprom takes 16-bit addresses and
# holds at most 64 KiB, so larger parts are one device per 64 KiB):
#   bus 2  a 2048-byte part with 16-byte pages (in the 24c16's place), 0x50
#   bus 0  a 128 KiB part (24c1024, 256-byte pages), 0x50 and 0x51
#   bus 3  the same 128 KiB part with only its lower half (0x50) answering
#
# Exit 0 when everything passed, 1 when something failed or the guest gave no
# verdict, 77 when a prerequisite is missing (1 as well when $CI is "true").
# ARMVM_TIMEOUT (seconds, default 600) bounds the boot.
set -eu
PATH=$PATH:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)

missing() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $* (a prerequisite; CI must run this test)"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
fail() { echo "FAIL: $*"; exit 1; }

src= work= native_tool=
while [ $# -gt 0 ]; do
  case $1 in
    --source) src=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --native-tool) native_tool=$2; shift 2 ;;
    *) echo "run-armhf-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$src" ] && [ -n "$work" ] && [ -n "$native_tool" ] ||
  { echo "usage: run-armhf-test.sh --source DIR --work DIR --native-tool PATH" >&2; exit 2; }

# 1. Prerequisites: all from Debian packages (scripts/setup-deps.sh cross vm).
for tool in qemu-system-arm qemu-arm arm-linux-gnueabihf-gcc cmake fdtput fdtget cpio depmod \
            modprobe dpkg-deb apt-get apt-cache timeout gzip python3; do
  command -v $tool >/dev/null 2>&1 || missing "$tool not found (scripts/setup-deps.sh cross vm)"
done
[ -e /usr/lib/arm-linux-gnueabihf/pkgconfig/fuse3.pc ] ||
  missing "libfuse3-dev:armhf is not installed (scripts/setup-deps.sh vm)"
[ -x "$native_tool" ] || missing "the native $native_tool has not been built"
mkdir -p "$work"
t_start=$(date +%s)

# 2. The project for armhf, installed into the guest's root.
root=$work/root
"$here/cross-build.sh" "$src" "$work/build" "$root" || fail "the armhf cross build failed"
[ -x "$root/usr/bin/lensunit-camera" ] || fail "the camera stand-in was not built for armhf"
t_built=$(date +%s)

# 3. Kernel, device tree, modules and busybox from Debian's armhf packages,
# unpacked without installing them; kept until the packages change.
. "$here/host-kernel.sh"
. "$here/../vm/stage-modules.sh"
fetch_kernel "$work/kroot" || missing "cannot fetch Debian's armhf kernel (apt-get update?)"
fetch_busybox "$work/busybox" || missing "cannot fetch busybox-static:armhf (apt-get update?)"

# 4. Data: the DPC files and the half part's image, the same on every run.
data=$work/data
prefix=host:
. "$here/checks.sh"
. "$here/host-images.sh"
make_data "$data" "$native_tool" || fail "cannot prepare the data files"

# 5. The board: each part an at24 client in the device tree, each 64 KiB an
# emulated device backed by a file that starts erased (0xff).
dtb=$work/board.dtb
qdev=
cp "$dtb_in" "$dtb"
add_part() {  # add_part ALIAS QEMU_BUS COMPATIBLE PAGE SIZE ADDRESS:BACKING...
  path=$(fdtget "$dtb" /aliases "$1")
  fdtput -t s "$dtb" "$path" status okay
  fdtput -c "$dtb" "$path/eeprom@50"
  fdtput -t s "$dtb" "$path/eeprom@50" compatible "$3"
  fdtput -t i "$dtb" "$path/eeprom@50" reg 80
  fdtput -t i "$dtb" "$path/eeprom@50" pagesize "$4"
  fdtput -t i "$dtb" "$path/eeprom@50" size "$5"
  # Without it at24 lets a read run on across 64 KiB, where the emulated
  # device wraps to its own start.
  fdtput -t s "$dtb" "$path/eeprom@50" no-read-rollover ""
  qbus=$2; shift 5
  for dev in "$@"; do
    addr=${dev%%:*} img=${dev#*:}
    qdev="$qdev -drive if=none,format=raw,id=ee$qbus$addr,file=$img"
    qdev="$qdev -device at24c-eeprom,bus=i2c-bus.$qbus,address=0x$addr,rom-size=$(stat -c %s "$img"),drive=ee$qbus$addr"
  done
}
disk=$work/disk
rm -rf "$disk"; mkdir -p "$disk"
erased 2048 > "$disk/small-50.img"
erased 65536 > "$disk/large-50.img"
erased 65536 > "$disk/large-51.img"
head -c 65536 "$data/half.img" > "$disk/half-50.img"
add_part i2c2 2 atmel,24c32 16 2048 "50:$disk/small-50.img"
add_part i2c0 0 atmel,24c1024 256 131072 "50:$disk/large-50.img" "51:$disk/large-51.img"
add_part i2c3 3 atmel,24c1024 256 131072 "50:$disk/half-50.img"

# 6. The initramfs: busybox, the modules, the guest scripts, the data, the
# install tree and the armhf libraries its programs load.
stage=$work/stage
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/tmp" "$stage/opt/armvm"
cp "$work/busybox/bin/busybox" "$stage/bin/busybox"
install -m 755 "$here/guest-init.sh" "$stage/init"
cp "$here/checks.sh" "$here/guest-lib.sh" "$here/guest-test.sh" "$stage/opt/armvm/"
cp -r "$data" "$stage/data"
stage_modules "$kroot" "$kver" "$stage" i2c-imx at24 cuse
cp -a "$root/." "$stage/"
for prog in "$root"/usr/bin/*; do
  qemu-arm -L / /lib/ld-linux-armhf.so.3 --list "$prog" |
    awk '$2=="=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
      case $lib in "$root"/*) continue ;; esac
      [ -e "$stage$lib" ] || { mkdir -p "$stage$(dirname "$lib")"; cp -L "$lib" "$stage$lib"; }
    done
done
( cd "$stage" && find . | cpio -o -H newc --owner=0:0 --quiet ) | gzip -1 > "$work/initramfs.cpio.gz"
t_ready=$(date +%s)

# 7. Boot under software emulation; the guest powers off by itself.
log=$work/console.log
rm -f "$log"
echo "armvm: booting $kver on mcimx6ul-evk (cross build $((t_built - t_start)) s, guest prepared in $((t_ready - t_built)) s)"
set +e
timeout -k 5 "${ARMVM_TIMEOUT:-600}" qemu-system-arm -M mcimx6ul-evk -m 512 -accel tcg -nodefaults \
  -display none -no-reboot -monitor none -serial "file:$log" -nic none \
  -kernel "$vmlinuz" -dtb "$dtb" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttymxc0 panic=-1 quiet loglevel=3" $qdev </dev/null 2>"$work/qemu.err"
qemu_status=$?
set -e
t_end=$(date +%s)
[ -f "$log" ] && sed 's/\x1b[[0-9;?]*[a-zA-Z]//g; s/\x1bc//g; s/\r$//' "$log" | grep -av '^$' > "$work/console.txt" || : > "$work/console.txt"
grep -av '^ARMVM-' "$work/console.txt" || true
grep -v 'has no peer' "$work/qemu.err" || true
echo "armvm: guest ran $((t_end - t_ready)) s"
[ $qemu_status -eq 0 ] || fail "qemu exit $qemu_status (124: no verdict within ${ARMVM_TIMEOUT:-600} s)"

# 8. The transfer table, then what the host reads in the backing files.
sh "$here/transfer-table.sh" "$work/console.txt"
guest_rc=$(grep -ao '^ARMVM-RC=[0-9]*' "$work/console.txt" | tail -1 | cut -d= -f2)
host_rc=0
check_images "$disk" "$data" "$native_tool" "$work/console.txt" "$work/host" || host_rc=1
echo "armvm: total $(( $(date +%s) - t_start )) s"
if [ "${guest_rc:-none}" = 0 ] && [ $host_rc -eq 0 ]; then echo "PASS"; exit 0; fi
# Last, so that a log cut short in the middle still names what failed.
grep -a 'ARMVM: failed:' "$work/console.txt" | sed 's/^ARMVM: failed: /FAIL: /' || true
[ -z "$failed_list" ] || echo "${failed_list#?}" | sed 's/^host: failed: /FAIL: host: /'
fail "the guest reported ${guest_rc:-no verdict}, the host check $([ $host_rc -eq 0 ] && echo passed || echo failed)"
