#!/usr/bin/env bash
# What a listing costs in memory while many are built and sent at once: COUNT clients
# ask for GET /getHistory (then, against a fresh tallyd, GET /getTasks) of a 20,000-row
# table at the same moment and wait 3 s before they read (bench/slow_clients.c), so
# every reply is built while the clients wait. It reports tallyd's peak RSS above its
# idle baseline (after one warm-up request of the route), the reply's body size measured
# in the same run, and their ratio to COUNT x the reply's size; and, half a second
# before the clients read, tallyd's RSS and the kernel's TCP memory: a reply written
# into a socket is the kernel's to hold (tallyd's send buffers grow to a few MiB), so
# slow readers cost tallyd little once their replies are built. Each point runs twice:
# with tallyd on every core, and pinned to one core, where the 200 listings take turns
# and are all half built at once: the worst case of building many at the same time.
#
# usage: bench/listing_memory.sh
# Environment:
#   BENCH_MEMORY_COUNTS  concurrent clients per point (default "200")
#   BENCH_MEMORY_ROWS    rows in each table (default 20000)
#   BENCH_MEMORY_WAIT    seconds each client waits before reading (default 3)
#   BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS, BENCH_BUILD_DIR, BENCH_RESULTS and BENCH_KEEP
#   as for bench/load.sh ("every core" is then every server core, "one" the first of them)
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

read -r -a counts <<<"${BENCH_MEMORY_COUNTS:-200}"
rows=${BENCH_MEMORY_ROWS:-20000}
wait_s=${BENCH_MEMORY_WAIT:-3}

ulimit -n "$(ulimit -Hn)"
bench_make_work listing-memory

bench_build
gcc -O2 -Wall -Wextra -o "$work/slow_clients" "$bench_dir/slow_clients.c"
bench_make_db "$work/run/database/data.db" "$rows" 0 0 "$rows"


results=()
for cpus in all 1; do
for path in /getHistory /getTasks; do
  for n in "${counts[@]}"; do
    pin=()
    [ "$cpus" = 1 ] && pin=(taskset -c "$server_first_cpu")
    bench_start_tallyd "$work/run" "${pin[@]}"
    curl -s -o /dev/null "http://127.0.0.1:8080$path"
    bench_wait_threads_settle "$tally_pid" || true
    sleep 0.5
    base=$(bench_status_field "$tally_pid" VmRSS)
    bench_reset_peak "$tally_pid"
    (exec "${client_pin[@]}" "$work/slow_clients" 8080 "$n" "$path" "$wait_s" >"$work/clients.out") &
    clients_pid=$!
    bench_pids+=("$clients_pid")
    # Half a second before the clients read, every reply has been built: what tallyd
    # holds then, and what the kernel holds in TCP buffers (the clients' small receive
    # buffers and tallyd's send buffers, which take most of each reply).
    sleep "$(awk -v w="$wait_s" 'BEGIN { print w - 0.5 }')"
    waiting=$(bench_status_field "$tally_pid" VmRSS)
    tcp_pages=$(awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat)
    wait "$clients_pid" || bench_die "slow_clients failed on $path"
    line=$(cat "$work/clients.out")
    peak=$(bench_status_field "$tally_pid" VmHWM)
    body=$(awk '{ print $4 }' <<<"$line")
    status=$(awk '{ print $6 }' <<<"$line")
    [ "$status" = 200 ] || bench_die "$path answered $status"
    bench_wait_threads_settle "$tally_pid" || true
    after=$(bench_status_field "$tally_pid" VmRSS)
    results+=("$(awk -v p="$path" -v cpus="$cpus" -v n="$n" -v b="$body" -v base="$base" -v peak="$peak" \
      -v after="$after" -v waiting="$waiting" -v tcp="$tcp_pages" -v page="$(getconf PAGESIZE)" 'BEGIN {
        above = (peak - base) * 1024
        printf "| GET %s | %s | %d | %d | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %.2f | %.1f MiB | %.1f MiB | %.1f MiB |\n",
          p, cpus, n, b, n * b / 1048576, base / 1024, peak / 1024, above / 1048576,
          above / (n * b), waiting / 1024, tcp * page / 1048576, after / 1024 }')")
    bench_log "${results[-1]}"
    bench_stop "$tally_pid"
    : >"$work/run/stdout.log"
  done
done
done

{
  echo
  echo "## Memory of concurrent listings"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree); tallyd on ${server_cpus:-all cores} ($server_cores), or on its first core; $rows rows per table, clients wait ${wait_s} s before reading."
  echo
  echo "| route | tallyd's cores | clients | reply body bytes | clients × reply | idle RSS | peak RSS | peak above idle | ÷ (clients × reply) | RSS while clients wait | kernel TCP memory then | RSS after |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${results[@]}"
} | tee "$work/listing_memory.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/listing_memory.md" "$BENCH_RESULTS"
exit 0
}
