#!/usr/bin/env bash
# Idle keep-alive connections: opens 1,000, 10,000 and 50,000 connections to tallyd, each
# of which sent one GET /getTasks and read its reply, and reports tallyd's resident
# memory per connection (target: at most 1 KiB each at 10,000) and its thread count;
# then closes them and checks that the thread count returns to its resting value.
#
# usage: bench/idle.sh [COUNT...]     (default: 1000 10000 50000)
# Environment: BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS, BENCH_BUILD_DIR, BENCH_RESULTS and
# BENCH_KEEP as for bench/load.sh;
# BENCH_TALLY_ENV, blank-separated NAME=VALUE pairs for tallyd's environment (to try
# allocator settings such as GLIBC_TUNABLES=glibc.malloc.arena_max=1).
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 50000)

# One descriptor per connection on each side, both inherited from this shell. The hard
# limit can only be raised with CAP_SYS_RESOURCE; a count that does not fit is skipped.
ulimit -Hn 1048576 2>/dev/null || ulimit -Hn 200000 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
fitting=()
for n in "${counts[@]}"; do
  if [ $((n + 64)) -le "$(ulimit -n)" ]; then
    fitting+=("$n")
  else
    bench_log "skipping $n idle connections: the descriptor limit is $(ulimit -n) and cannot be raised"
  fi
done
[ ${#fitting[@]} -gt 0 ] || bench_die "descriptor limit $(ulimit -n) fits none of ${counts[*]}"
counts=("${fitting[@]}")

bench_make_work idle

bench_build
gcc -O2 -Wall -Wextra -o "$work/idle_clients" "$bench_dir/idle_clients.c"
bench_make_db "$work/run/database/data.db" 10 0 0 0
read -r -a tally_env <<<"${BENCH_TALLY_ENV:-}"
bench_start_tallyd "$work/run" "${tally_env[@]}"

# Resting state: the start-up request has been served and its connection closed.
bench_wait_threads_settle "$tally_pid" || true
base_threads=$(bench_status_field "$tally_pid" Threads)
base_rss=$(bench_status_field "$tally_pid" VmRSS)
base_kinds=$(bench_rss_by_kind "$tally_pid")
bench_log "resting: $base_threads threads, VmRSS $base_rss kB"

rows=()
for n in "${counts[@]}"; do
  coproc CLIENTS { exec "${client_pin[@]}" "$work/idle_clients" 8080 "$n" /getTasks; }
  clients_pid=$CLIENTS_PID
  bench_pids+=("$clients_pid")
  line=""
  read -r -t 300 line <&"${CLIENTS[0]}" || true
  [ "$line" = "ready $n" ] || bench_die "idle_clients did not get $n replies (got: '$line')"
  threads=$(bench_status_field "$tally_pid" Threads)
  rss=$(bench_status_field "$tally_pid" VmRSS)
  kinds=$(bench_rss_by_kind "$tally_pid")
  echo >&"${CLIENTS[1]}"
  read -r -t 60 line <&"${CLIENTS[0]}" || true
  bench_stop "$clients_pid"
  back="yes"
  bench_wait_threads "$tally_pid" "$base_threads" || back="no"
  after=$(bench_status_field "$tally_pid" Threads)
  after_rss=$(bench_status_field "$tally_pid" VmRSS)
  rows+=("$(awk -v n="$n" -v rss="$rss" -v base="$base_rss" -v th="$threads" \
    -v after="$after" -v back="$back" -v arss="$after_rss" -v bth="$base_threads" \
    -v kinds="$kinds" -v bkinds="$base_kinds" '
    function kb(list, name,   i, parts, kv) {
      split(list, parts, " ")
      for (i in parts) { split(parts[i], kv, "="); if (kv[1] == name) return kv[2] }
      return 0
    }
    function per(name) { return (kb(kinds, name) - kb(bkinds, name)) / n }
    BEGIN {
      each = (rss - base) / n
      printf "| %d | %.1f MiB | %.1f MiB | %.2f KiB %s | %.1f / %.1f / %.1f / %.1f KiB | %d | %d (%s) | %.1f MiB |\n",
        n, rss / 1024, (rss - base) / 1024 * 1000 / n, each, (n < 10000 ? "—" : (each <= 1 ? "✓" : "✗")),
        per("stacks"), per("arenas"), per("heap"), per("other"), th, after,
        back == "yes" ? "back to " bth : "NOT back to " bth, arss / 1024 }')")
  bench_log "idle $n: ${rows[-1]}"
done

{
  echo
  echo "## Idle keep-alive connections"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree); tallyd on ${server_cpus:-all cores} ($server_cores); resting: $base_threads threads, VmRSS $((base_rss / 1024)) MiB${BENCH_TALLY_ENV:+; tallyd environment: $BENCH_TALLY_ENV}. Each connection served one GET /getTasks and stays open; RSS above the resting RSS."
  echo
  echo "| idle connections | VmRSS | RSS per 1,000 conns | RSS per conn (≤ 1 KiB at 10,000) | per conn: stacks / arenas / heap / other | threads | threads after close | VmRSS after close |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} | tee "$work/idle.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/idle.md" "$BENCH_RESULTS"
exit 0
}
