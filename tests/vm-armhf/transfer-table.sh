#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints the I2C transfer counts the guest measured as a table, one row per
# command and a column group per part, from its console log:
#   transfer-table.sh CONSOLE_LOG
# The guest reports each as
#   ARMVM-XFER PART COMMAND TRANSFERS BYTES_READ BYTES_WRITTEN LIMIT VERDICT
# (LIMIT "-" when none is held; VERDICT ok, over, or unchecked when the limit
# waits for a feature the build lacks).
grep -a '^ARMVM-XFER ' "$1" | awk '
  { key = $3; if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
    part[$2] = 1
    cell[key, $2] = sprintf("%6d %7d %7d  %-5s %-9s", $4, $5, $6, $7, $8) }
  END {
    if (rows == 0) { print "armvm: no transfer counts in the log"; exit }
    np = 0; if ("small" in part) names[++np] = "small"; if ("large" in part) names[++np] = "large"
    head = sprintf("%-20s", "command")
    for (i = 1; i <= np; i++) head = head sprintf(" | %-38s", names[i] ": xfers   read  written limit verdict")
    print "armvm: I2C transfers (tracefs i2c_result events; bytes of data read and written)"
    print head
    for (r = 1; r <= rows; r++) {
      line = sprintf("%-20s", order[r])
      for (i = 1; i <= np; i++) {
        c = ((order[r], names[i]) in cell) ? cell[order[r], names[i]] : "     -"
        line = line sprintf(" | %-38s", c)
      }
      print line
    }
  }'
