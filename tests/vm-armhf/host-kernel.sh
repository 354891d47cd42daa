# SPDX-License-Identifier: MIT
# Sourced by run-armhf-test.sh: Debian's armhf kernel and busybox, unpacked
# from their packages without installing them, and the guest's modules.

kernel_package() {
  apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    awk '$1=="Depends:" && $2 ~ /^linux-image-[0-9]/ {sub(/:armhf$/, "", $2); print $2; exit}'
}

# fetch_kernel DIR: the kernel, the board's device tree and the module folders
# the guest loads from, kept in DIR until the package changes.  Sets kver,
# vmlinuz, dtb_in and kroot.
fetch_kernel() {
  kroot=$1
  kpkg=$(kernel_package)
  [ -n "$kpkg" ] || return 1
  if [ "$(cat "$kroot/.package" 2>/dev/null)" != "$kpkg" ]; then
    echo "armvm: fetching $kpkg:armhf"
    rm -rf "$kroot" "$kroot.dl"
    mkdir -p "$kroot" "$kroot.dl"
    ( cd "$kroot.dl" && apt-get download "$kpkg:armhf" ) >"$kroot.log" 2>&1 || { cat "$kroot.log"; return 1; }
    dpkg-deb --fsys-tarfile "$kroot.dl"/linux-image-*.deb | tar -x -C "$kroot" --wildcards \
      './boot/vmlinuz-*' './usr/lib/linux-image-*/imx6ul-14x14-evk.dtb' './lib/modules/*/modules.*' \
      './lib/modules/*/kernel/drivers/i2c' './lib/modules/*/kernel/drivers/misc/eeprom' \
      './lib/modules/*/kernel/fs/fuse' || return 1
    rm -rf "$kroot.dl"
    # The package ships no modules.dep for what was unpacked.
    depmod -b "$kroot" "$(ls "$kroot/lib/modules")" || return 1
    echo "$kpkg" > "$kroot/.package"
  fi
  kver=$(ls "$kroot/lib/modules")
  vmlinuz=$kroot/boot/vmlinuz-$kver
  dtb_in=$kroot/usr/lib/linux-image-$kver/imx6ul-14x14-evk.dtb
  [ -f "$vmlinuz" ] && [ -f "$dtb_in" ]
}

# fetch_busybox DIR: the static armhf busybox, in DIR/bin/busybox.
fetch_busybox() {
  version=$(apt-cache policy busybox-static:armhf 2>/dev/null | awk '/Candidate:/ {print $2}')
  [ -n "$version" ] && [ "$version" != "(none)" ] || return 1
  [ "$(cat "$1/.version" 2>/dev/null)" = "$version" ] && return 0
  rm -rf "$1"
  mkdir -p "$1"
  ( cd "$1" && apt-get download busybox-static:armhf ) >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
  dpkg-deb --fsys-tarfile "$1"/busybox-static_*.deb | tar -x -C "$1" ./bin/busybox || return 1
  rm -f "$1"/*.deb
  echo "$version" > "$1/.version"
}

