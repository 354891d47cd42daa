# SPDX-License-Identifier: MIT
# Sourced by guest-test.sh: one process at a time with its output, the EIS
# requests the camera saw from it, and the I2C transfers it made.
. /opt/armvm/checks.sh

said() { grep -q "$1" /tmp/out; }
complained() { grep -qF "$1" /tmp/err; }

# The camera logs each EIS request as "EIS <mode>".  A process that starts the
# library switches EIS off (5) once and back on (4) once, also when it fails;
# with eis_optional=1 (a reading command, which may read without starting
# it) no request at all is right as well.
camlog_seen=0 eis_optional=0
eis_of_last_process() {
  eis=$(tail -n +$((camlog_seen + 1)) "$ARMVM_CAMLOG" | tr '\n' ' ')
  camlog_seen=$(wc -l < "$ARMVM_CAMLOG")
}
check_eis() {
  eis_of_last_process
  if [ "$eis" = "EIS 5 EIS 4 " ] || { [ $eis_optional = 1 ] && [ -z "$eis" ]; }; then
    ok "the camera saw ${eis:-no request}"
  else bad "the camera saw '${eis}', expected 'EIS 5 EIS 4 ': $*"; fi
}

now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# shown STATUS COMMAND...: the output, the exit status and the time of a
# finished process (in /tmp/out and /tmp/err), and its EIS requests
shown() {
  st=$1; shift
  say "  ($(since "$started") s)"
  sed 's/^/ARMVM:     | /' /tmp/out | head -60
  sed 's/^/ARMVM:     ! /' /tmp/err | head -20
  case "|$expect|" in
    *"|$st|"*) ok "exit status $st" ;;
    *) bad "exit status $st, expected $expect: $*" ;;
  esac
  check_eis "$@"
}
# run EXPECTED_STATUS COMMAND...: EXPECTED_STATUS may list several, as "1|4"
run() {
  expect=$1; shift
  say "\$ $*"
  started=$(now)
  "$@" > /tmp/out 2> /tmp/err
  shown $? "$@"
}

# --- I2C transfers, from the kernel's trace events: one i2c_result per
# transfer, one i2c_write or i2c_read per message (l= its length; the two
# address bytes lead every write).
T=/sys/kernel/tracing
echo 32768 > $T/buffer_size_kb
trace_start() {
  echo 0 > $T/tracing_on; : > $T/trace
  for e in i2c_write i2c_read i2c_result; do echo 1 > $T/events/i2c/$e/enable; done
  echo 1 > $T/tracing_on
}
# trace_stop BUS: sets xfers, rbytes and wbytes (data bytes) for that bus
trace_stop() {
  echo 0 > $T/tracing_on
  grep -q LOST $T/trace && bad "the trace lost events"
  set -- $(awk -v a="i2c-$1 " '
    function len() { return match($0, / l=[0-9]+/) ? substr($0, RSTART + 3, RLENGTH - 3) + 0 : 0 }
    index($0, "i2c_result: " a) { x++ }
    index($0, "i2c_read: " a) { r += len() }
    index($0, "i2c_write: " a) { l = len(); if (l > 2) w += l - 2 }
    END { print x + 0, r + 0, w + 0 }' $T/trace)
  xfers=$1 rbytes=$2 wbytes=$3
}
# page_writes BUS BYTES: page writes of that many data bytes traced so far
page_writes() { grep -c "i2c_write: i2c-$1 .* l=$(($2 + 2)) " $T/trace; }

# xfer_line COMMAND LIMIT VERDICT: one row of the transfer table
xfer_line() { echo "ARMVM-XFER $name $1 $xfers $rbytes $wbytes $2 $3"; }
# reading COMMAND...: runs it as a reading command (see check_eis)
reading() { eis_optional=1; "$@"; st=$?; eis_optional=0; return $st; }
