#!/usr/bin/env bash
# Everything `make bench` runs: the micro-benchmarks, the load test against its two
# ceilings, the journal modes, the memory of concurrent listings and the idle-connection
# test, all on the release build. The tables go to standard output and, as markdown, to
# BENCH_OUT (default build/bench-results).
#
# Environment: BENCH_SECONDS and the other BENCH_* settings of load.sh pass through;
# BENCH_SKIP="micro load journal memory idle" skips parts.
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=${BENCH_OUT:-$repo_dir/build/bench-results}
mkdir -p "$out"
skip=" ${BENCH_SKIP:-} "
build=${BENCH_BUILD_DIR:-$repo_dir/build/release}

bash "$repo_dir/scripts/install-deps" bench
if [ -z "${BENCH_BUILD_DIR:-}" ]; then
  (cd "$repo_dir" && cmake --preset release -DTALLY_BENCH=ON >/dev/null)
fi
cmake --build "$build" --target bench_micro tallyd tally-admin >&2

if [[ "$skip" != *" micro "* ]]; then
  : >"$out/micro.txt"
  for b in "$build"/bench/micro_*; do
    [ -x "$b" ] || continue
    "$b" --benchmark_min_time=0.5 --benchmark_counters_tabular=true | tee -a "$out/micro.txt"
  done
fi
if [[ "$skip" != *" load "* ]]; then
  BENCH_BUILD_DIR=$build BENCH_RESULTS="$out/load.md" bash "$bench_dir/load.sh"
fi
if [[ "$skip" != *" journal "* ]]; then
  BENCH_BUILD_DIR=$build BENCH_RESULTS="$out/journal.md" bash "$bench_dir/journal.sh"
fi
if [[ "$skip" != *" memory "* ]]; then
  BENCH_BUILD_DIR=$build BENCH_RESULTS="$out/listing_memory.md" bash "$bench_dir/listing_memory.sh"
fi
if [[ "$skip" != *" idle "* ]]; then
  BENCH_BUILD_DIR=$build BENCH_RESULTS="$out/idle.md" bash "$bench_dir/idle.sh"
fi
bench_log "results in $out"
exit
}
