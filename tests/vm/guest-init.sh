#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the test guest: mounts the kernel file systems, serves /dev/cam0
# from user space, runs the guest test and reports "VMTEST-RC=<n>" on the
# serial console before powering off.
/bin/busybox --install -s /bin
export PATH=/opt/vmtest/bin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The root file system is the writable initramfs: /lib/persistent is real.
mkdir -p /tmp /lib/persistent

finish() { echo "VMTEST-RC=$1"; sync; poweroff -f; }

export VMTEST_CAMLOG=/tmp/cam0.log
: > "$VMTEST_CAMLOG"
modprobe cuse || { echo "VMTEST: modprobe cuse failed"; finish 3; }
lensunit-camera --log "$VMTEST_CAMLOG" 2>/dev/console &
i=0
while [ ! -c /dev/cam0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ -c /dev/cam0 ] || { echo "VMTEST: /dev/cam0 did not appear"; finish 3; }
echo "VMTEST: /dev/cam0 served by lensunit-camera"

sh /opt/vmtest/guest-test.sh
rc=$?
sh /opt/vmtest/guest-powercut.sh || [ $rc -ne 0 ] || rc=1
finish $rc
