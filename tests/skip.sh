#!/bin/sh
# Stands in for a test whose tool is missing: says why, and exits 77, which CTest counts
# as skipped.  usage: skip.sh REASON [the test's own arguments, ignored]
echo "skipped: $1"
exit 77
