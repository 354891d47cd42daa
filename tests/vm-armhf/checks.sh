# SPDX-License-Identifier: MIT
# Sourced by the guest's test and by the host's check of the guest's files:
# checks and their report.  Every line starts with $prefix (default
# "ARMVM:"); report repeats the failed checks at the end, where a log cut
# short still shows them.
prefix=${prefix:-ARMVM:}
checks=0 failures=0 failed_list=
say() { echo "$prefix $*"; }
ok() { checks=$((checks + 1)); say "  ok   $*"; }
bad() {
  checks=$((checks + 1)); failures=$((failures + 1)); say "  FAIL $*"
  failed_list="$failed_list
$prefix failed: $*"
}
check() {  # check DESCRIPTION COMMAND...
  d=$1; shift
  if "$@"; then ok "$d"; else bad "$d"; fi
}
report() {
  [ -z "$failed_list" ] || echo "${failed_list#?}"
  say "=== $checks checks, $failures failed"
  [ $failures -eq 0 ]
}
