#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the armhf test guest: mounts the kernel file systems, loads the
# I2C controller, EEPROM and CUSE drivers, waits for the three EEPROM nodes,
# serves /dev/cam0 from user space, runs the guest test and reports
# "ARMVM-RC=<n>" on the serial console before powering off.
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# The root file system is the writable initramfs: /lib/persistent is real.
mkdir -p /tmp /lib/persistent

finish() { echo "ARMVM-RC=$1"; sync; poweroff -f; }
say() { echo "ARMVM: $*"; }

say "kernel $(uname -r) $(uname -m)"
for m in i2c-imx at24 cuse; do
  modprobe $m || { say "modprobe $m failed"; finish 3; }
done
for bus in 0 2 3; do
  node=/sys/bus/i2c/devices/$bus-0050/eeprom
  i=0
  while [ ! -e $node ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e $node ] || { say "$node did not appear"; dmesg | grep -iE 'i2c|at24' | tail; finish 3; }
done
dmesg | grep at24 | sed 's/^/ARMVM: dmesg: /'

mount -t tracefs tracefs /sys/kernel/tracing || { say "no tracefs"; finish 3; }

export ARMVM_CAMLOG=/tmp/cam0.log
: > "$ARMVM_CAMLOG"
lensunit-camera --log "$ARMVM_CAMLOG" 2>/dev/null &
i=0
while [ ! -c /dev/cam0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -c /dev/cam0 ] || { say "/dev/cam0 did not appear"; finish 3; }
say "/dev/cam0 served by lensunit-camera"

# The simulated lens MCU keeps its registers here across processes.
export LENSUNIT_COMM_SIM_STATE=/tmp/mcu.state
: > "$LENSUNIT_COMM_SIM_STATE"

sh /opt/armvm/guest-test.sh
finish $?
