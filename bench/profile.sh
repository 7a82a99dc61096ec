#!/usr/bin/env bash
# Where tallyd spends its time on one route: starts it on the route's fixture, drives it
# with wrk and samples it with perf for the middle of the run, then prints the share of
# each shared object and the top functions by self time (and, with
# BENCH_CALLGRAPH=1, the callers of the top functions, from DWARF unwinding).
#
# usage: bench/profile.sh ROUTE_KEY [CONNS] [SECONDS]    (keys: see bench/lib.sh)
# Environment: BENCH_BUILD_DIR, BENCH_KEEP as for load.sh; BENCH_TOP (default 40).
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

key=${1:?usage: profile.sh ROUTE_KEY [CONNS] [SECONDS]}
conns=${2:-64}
secs=${3:-8}
top=${BENCH_TOP:-40}
command -v perf >/dev/null || bench_die "perf is missing (Debian package linux-perf)"

entry=""
for r in "${routes[@]}"; do [ "${r%%|*}" = "$key" ] && entry=$r; done
[ -n "$entry" ] || bench_die "unknown route key: $key"
IFS='|' read -r _ fixture _ path lua _ _ <<<"$entry"

bench_make_work profile

bench_build
bench_make_fixtures "$work"
bench_start_tallyd "$work/$fixture"
run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" 1 >/dev/null

run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" $((secs + 2)) >"$work/wrk.txt" &
wrk_pid=$!
bench_pids+=("$wrk_pid")
sleep 1
graph=()
[ -n "${BENCH_CALLGRAPH:-}" ] && graph=(--call-graph dwarf,16384 -F 250)
[ -z "${BENCH_CALLGRAPH:-}" ] && graph=(-F 1999)
perf record -q "${graph[@]}" -p "$tally_pid" -o "$work/perf.data" -- sleep "$secs" 2>/dev/null
wait "$wrk_pid" || true
bench_log "wrk: $(cat "$work/wrk.txt")"

echo "== $key, $conns connections: share by shared object"
perf report -i "$work/perf.data" --stdio --no-children --sort dso 2>/dev/null |
  grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -15
echo "== top $top functions by self time"
perf report -i "$work/perf.data" --stdio --no-children --sort dso,symbol \
  ${BENCH_CALLGRAPH:+-g caller,0.5,callee,function,percent --percent-limit 2} 2>/dev/null |
  grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -"$top"
exit
}
