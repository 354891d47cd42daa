# SPDX-License-Identifier: MIT
# Sourced by the VM runners: copies kernel modules out of an unpacked kernel
# package into a guest's tree.
#
# stage_modules KROOT KVER STAGE MODULE...: the modules with what they depend
# on, and a module index for the guest's modprobe.
stage_modules() {
  kroot=$1 kver=$2 stage=$3
  shift 3
  mkdir -p "$stage/lib/modules/$kver"
  for m in "$@"; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$m" | awk '$1=="insmod" {print $2}'
  done | sort -u | while read -r path; do
    rel=${path#"$kroot/"}
    mkdir -p "$stage/$(dirname "$rel")"
    cp "$path" "$stage/$rel"
  done
  cp "$kroot/lib/modules/$kver"/modules.builtin* "$kroot/lib/modules/$kver/modules.order" \
     "$stage/lib/modules/$kver/"
  depmod -b "$stage" "$kver"
}
