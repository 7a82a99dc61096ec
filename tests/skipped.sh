#!/usr/bin/env bash
# Prints the reason of every test the last ctest run in the current build directory
# skipped, one line each: ctest's summary names skipped tests but not why. Prints
# nothing when no test was skipped.
log=Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3 }
  /: Skipped$/ { reason = ""; grab = 1; next }
  grab && /^\[  SKIPPED \]/ { print "skipped: " name ": " reason; grab = 0; next }
  grab { reason = reason (reason == "" ? "" : " ") $0 }
' "$log"
