#!/usr/bin/env bash
# Slow clients: SENDERS connections that each send a POST /addTask body a byte a second
# and READERS connections that each read a GET /getTasks (10 rows) reply a byte a second
# (bench/trickle_clients.c), then, while they trickle, another client's GET /getTasks
# over 2 connections for BENCH_SECONDS. Reports tallyd's thread count (the most seen
# while the other client ran), the other client's p99 and rate, and what tallyd wrote on
# its console; once as it is, and once with its tasks capped at 4,096 in a pids cgroup,
# as a unit's TasksMax=4096 caps them. Targets: threads ≤ cores + 16, p99 ≤ 50 ms.
#
# usage: bench/slow.sh
# Environment:
#   BENCH_SLOW_SENDERS, BENCH_SLOW_READERS  (default 5000 and 2000)
#   BENCH_SECONDS      seconds of the other client's run (default 6)
#   BENCH_TASKS_MAX    the cap of the second case (default 4096; empty: skip that case)
#   BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS, BENCH_BUILD_DIR, BENCH_RESULTS, BENCH_KEEP as
#   for bench/load.sh
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

senders=${BENCH_SLOW_SENDERS:-5000}
readers=${BENCH_SLOW_READERS:-2000}
seconds=${BENCH_SECONDS:-6}
tasks_max=${BENCH_TASKS_MAX-4096}
thread_bound=$((server_cores + 16))

# A descriptor per connection on each side, both inherited from this shell.
ulimit -n "$(ulimit -Hn)"
[ $((senders + readers + 64)) -le "$(ulimit -n)" ] ||
  bench_die "descriptor limit $(ulimit -n) is below $((senders + readers)) connections"

bench_make_work slow
bench_build
gcc -O2 -Wall -Wextra -o "$work/trickle_clients" "$bench_dir/trickle_clients.c"
bench_make_db "$work/base.db" 10 0 0 0

rows=()
# one_case NAME CAP: a fresh tallyd (tasks capped at CAP when given), the slow clients,
# the other client; appends a table row.
one_case() {
  local name=$1 cap=$2 dir="$work/$1"
  mkdir -p "$dir/database"
  cp "$work/base.db" "$dir/database/data.db"
  bench_start_tallyd "$dir"
  if [ -n "$cap" ] && ! bench_cap_tasks "$tally_pid" "$cap"; then
    bench_log "cannot make a pids cgroup here: the case $name is not measured"
    bench_stop "$tally_pid"
    rows+=("| $name | not measured: no writable pids cgroup | | | | |")
    return
  fi
  coproc CLIENTS { exec "${client_pin[@]}" "$work/trickle_clients" 8080 "$senders" /addTask "$readers" /getTasks; }
  local clients_pid=$CLIENTS_PID ready="" done_line=""
  bench_pids+=("$clients_pid")
  read -r -t 120 ready <&"${CLIENTS[0]}" || true
  [[ "$ready" == ready* ]] || bench_die "trickle_clients did not get ready (got: '$ready')"
  bench_log "$name: $ready; tallyd has $(bench_status_field "$tally_pid" Threads) threads"
  sleep 2  # every sender has sent a body byte or two by now
  bench_sample_threads "$tally_pid" 0 "$seconds" "$work/threads.txt"
  local other
  # A reply slower than 2 s counts as a socket error, and so as a miss of the target.
  other=$(BENCH_WRK_THREADS=2 BENCH_WRK_TIMEOUT=2s run_wrk "http://127.0.0.1:8080/getTasks" statuses.lua 2 "$seconds")
  wait "$sampler_pid"
  bench_log "  other client: $other; threads $(cat "$work/threads.txt")"
  echo >&"${CLIENTS[1]}"
  read -r -t 30 done_line <&"${CLIENTS[0]}" || true
  bench_stop "$clients_pid"
  local threads console
  threads=$(field max " $(cat "$work/threads.txt")")
  console=$(wc -l <"$dir/stderr.log")
  [ "$console" -gt 0 ] && console="$console: $(head -c 160 "$dir/stderr.log" | head -1)"
  bench_stop "$tally_pid"
  bench_uncap
  rows+=("| $name | $(field senders " $ready") + $(field readers " $ready") in $(field seconds " $ready") s | $(cell_of "$threads" "$thread_bound") | $(p99_cell "$other") | $(rps "$other") ($(field non2xx "$other") non-2xx, $(field socket_errors "$other") over 2 s or failed) | $console |")
  bench_log "  ${rows[-1]}"
}
cell_of() { printf '%s %s' "${3:-$1}" "$(mark "$1" "<=" "$2")"; }
# The other client's p99 against 50 ms; a run with no reply, or a reply over 2 s or
# failed, misses the target whatever the p99 of the replies that came.
p99_cell() {
  local p99
  p99=$(field p99_us "$1")
  if [ "$(field requests "$1")" -eq 0 ]; then
    echo "no reply in $seconds s ✗"
  elif [ "$(field socket_errors "$1")" -gt 0 ]; then
    echo "$(ms "$p99") ✗"
  else
    cell_of "$p99" 50000 "$(ms "$p99")"
  fi
}

one_case "as it is" ""
[ -n "$tasks_max" ] && one_case "TasksMax=$tasks_max" "$tasks_max"

{
  echo
  echo "## Slow clients: $senders sending a body a byte a second, $readers reading a 10-row reply a byte a second"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree); tallyd on ${server_cpus:-all cores} ($server_cores), clients on ${client_cpus:-all cores}; the other client: GET /getTasks over 2 connections for $seconds s."
  echo
  echo "| case | slow connections open | tallyd threads (≤ $thread_bound) | other client's p99 (≤ 50 ms) | other client's req/s | tallyd console lines |"
  echo "|---|---:|---:|---:|---:|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$work/slow.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/slow.md" "$BENCH_RESULTS"
exit 0
}
