#!/usr/bin/env bash
# Everything `make bench` runs, on the release build, in a private network namespace:
#   micro    the micro-benchmarks
#   load     every route in both journal modes against its ceiling (bench/load.sh)
#   slow     5,000 slow senders and 2,000 slow readers beside another client (bench/slow.sh)
#   flood    500 connections of unknown-name logins beside legitimate ones (bench/flood.sh)
#   idle     10,000 idle keep-alive connections (bench/idle.sh)
#   journal  inserts and listings beside writers in each journal mode (bench/journal.sh)
#   memory   the memory of concurrent large listings (bench/listing_memory.sh)
# Each part prints its tables, every figure with its target and a mark (✓ met, ✗ not,
# — no target), and writes them as markdown to BENCH_OUT (default build/bench-results);
# at the end the tables of every part are printed again together. About 13 minutes.
#
# Environment:
#   BENCH_QUICK=1      short points and small counts, to check the scripts (about 4 minutes);
#                      any setting given explicitly still wins
#   BENCH_SKIP         parts to leave out, e.g. "micro journal memory"
#   BENCH_SERVER_CPUS  cores for tallyd, nginx and the ceilings (a taskset list; default all)
#   BENCH_CLIENT_CPUS  cores for wrk and the other clients (default all)
#   BENCH_BASELINE     load.tsv of an earlier run, for the "× before" column of the load
#   and the BENCH_* settings of each part's script, which pass through.
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

out=${BENCH_OUT:-$repo_dir/build/bench-results}
mkdir -p "$out"
skip=" ${BENCH_SKIP:-} "
build=${BENCH_BUILD_DIR:-$repo_dir/build/release}
started=$SECONDS

if [ -n "${BENCH_QUICK:-}" ]; then
  export BENCH_SECONDS=${BENCH_SECONDS:-1} BENCH_WARMUP=${BENCH_WARMUP:-1}
  export BENCH_CEILING_SECONDS=${BENCH_CEILING_SECONDS:-1}
  export BENCH_SLOW_SENDERS=${BENCH_SLOW_SENDERS:-500} BENCH_SLOW_READERS=${BENCH_SLOW_READERS:-200}
  export BENCH_TASKS_MAX=${BENCH_TASKS_MAX-256}
  export BENCH_FLOOD_CONNS=${BENCH_FLOOD_CONNS:-100} BENCH_FLOOD_SECONDS=${BENCH_FLOOD_SECONDS:-4}
  export BENCH_MEMORY_COUNTS=${BENCH_MEMORY_COUNTS:-20} BENCH_MEMORY_ROWS=${BENCH_MEMORY_ROWS:-2000}
  export BENCH_MEMORY_WAIT=${BENCH_MEMORY_WAIT:-1}
  idle_counts=(${BENCH_IDLE_COUNTS:-1000})
  micro_time=0.01
else
  idle_counts=(${BENCH_IDLE_COUNTS:-10000})
  micro_time=0.5
fi

if [ -z "${BENCH_BUILD_DIR:-}" ]; then
  (cd "$repo_dir" && cmake --preset release -DTALLY_BENCH=ON >/dev/null)
fi
cmake --build "$build" --target bench_micro tallyd tally-admin >&2
export BENCH_BUILD_DIR=$build

wanted() { [[ "$skip" != *" $1 "* ]]; }
# part NAME SCRIPT [ARGS...]: runs one part with its tables going to $out/NAME.md.
part() {
  local name=$1 script=$2
  shift 2
  wanted "$name" || return 0
  bench_log "== $name"
  BENCH_RESULTS="$out/$name.md" bash "$bench_dir/$script" "$@"
}

if wanted micro; then
  : >"$out/micro.txt"
  for b in "$build"/bench/micro_*; do
    [ -x "$b" ] || continue
    "$b" --benchmark_min_time=$micro_time --benchmark_counters_tabular=true | tee -a "$out/micro.txt"
  done
fi
part load load.sh
part slow slow.sh
part flood flood.sh
part idle idle.sh "${idle_counts[@]}"
# Its listing runs a second shorter than its writers.
BENCH_SECONDS=$((${BENCH_SECONDS:-10} < 2 ? 2 : ${BENCH_SECONDS:-10})) part journal journal.sh
part memory listing_memory.sh

echo
echo "# Summary: $(date -u +%Y-%m-%d), tree $(bench_tree), $(((SECONDS - started) / 60)) min${BENCH_QUICK:+, quick mode (figures only check the scripts)}"
for name in load slow flood idle journal memory; do
  wanted "$name" && [ -f "$out/$name.md" ] || continue
  sed '/^### Every point/,$d' "$out/$name.md"
done
bench_log "results in $out (load.md has every point; load.tsv is what BENCH_BASELINE reads)"
exit
}
