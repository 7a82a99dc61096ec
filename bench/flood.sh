#!/usr/bin/env bash
# Login flood: FLOOD connections send logins for a name no user has, back to back, while
# LEGIT clients log a hashed user in with the right password, one login after another. Every login costs one
# verification, so the legitimate ones wait behind the flood; a gate that serves in turn
# makes each wait about (waiting logins ÷ slots) × one verification. Reports the
# legitimate logins' count, p50 and p99 against 1.5 × that, and the verifications per
# second of the whole (flood and legitimate) against the hash ceiling measured just
# before on the same cores.
#
# usage: bench/flood.sh
# Environment:
#   BENCH_FLOOD_CONNS   flood connections (default 500)
#   BENCH_FLOOD_LEGIT   legitimate connections (default 4)
#   BENCH_FLOOD_SECONDS seconds of the legitimate run (default 30; the flood runs 4 s
#                       longer around it)
#   BENCH_HASH_SLOTS    hash slots of the target (default: tallyd's cores)
#   BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS, BENCH_BUILD_DIR, BENCH_RESULTS, BENCH_KEEP as
#   for bench/load.sh
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

flood=${BENCH_FLOOD_CONNS:-500}
legit=${BENCH_FLOOD_LEGIT:-4}
seconds=${BENCH_FLOOD_SECONDS:-30}
slots=${BENCH_HASH_SLOTS:-$server_cores}
ulimit -n "$(ulimit -Hn)"

bench_make_work flood
bench_build
gcc -O2 -Wall -Wextra -o "$work/sqlite_ceiling" "$bench_dir/sqlite_ceiling.c" \
  -lsqlite3 -lpthread -lcrypt
bench_make_db "$work/run/database/data.db" 10 100 10 0

hash_line=$(on_server "$work/sqlite_ceiling" /dev/null hash "$server_cores" 3)
hash_rate=$(field ops_per_s "$hash_line")
hash_us=$(awk -v c="$(field cpu_s "$hash_line")" -v n="$(field ops "$hash_line")" 'BEGIN { printf "%.0f", c / n * 1e6 }')
bench_log "hash ceiling: $hash_rate/s on $server_cores threads, $hash_us µs of CPU each"

bench_start_tallyd "$work/run"
cpu0=$(bench_cpu_ticks "$tally_pid")
# The flood runs until the legitimate logins are done, then stops on SIGINT, on which
# wrk prints its summary. Long time-outs: under the flood a login waits seconds.
(
  export BENCH_WRK_DIR="$bench_dir/wrk"
  exec "${client_pin[@]}" wrk -t 4 -c "$flood" -d 3600s --timeout 120s --latency \
    -s "$bench_dir/wrk/login_unknown.lua" http://127.0.0.1:8080/login >"$work/flood.txt"
) &
flood_pid=$!
bench_pids+=("$flood_pid")
sleep 2
# Each legitimate connection logs in one login after another for the run's seconds, and
# its last login is waited for: a wait that outlasts the run still counts, as it would
# not in wrk's figures. A failed login still gets its line from -w (code 000 and the
# time it took), so it is counted once, as a failure, with its real time.
legit_pids=()
for ((i = 1; i <= legit; i++)); do
  (
    end=$((SECONDS + seconds))
    while [ "$SECONDS" -lt "$end" ]; do
      on_client curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 120 \
        -H 'Content-Type: application/json' --data '{"name": "hashed05", "password": "secret05"}' \
        http://127.0.0.1:8080/login || true
    done >"$work/legit.$i"
  ) &
  legit_pids+=($!)
  bench_pids+=($!)
done
wait "${legit_pids[@]}"
kill -INT "$flood_pid"
wait "$flood_pid" || true
cpu1=$(bench_cpu_ticks "$tally_pid")
flood_line=$(grep '^BENCH ' "$work/flood.txt" || echo "BENCH requests=0 duration_us=1")
bench_log "flood: $flood_line"
threads=$(bench_status_field "$tally_pid" Threads)
bench_stop "$tally_pid"
# The legitimate logins: count, failures (not 200), and times in µs (nearest rank).
legit_line=$(cat "$work"/legit.* | sort -k2 -g | awk '
  { n++; t[n] = $2 * 1e6; if ($1 != 200) bad++ }
  END {
    r99 = int(n * 0.99); if (r99 < n * 0.99) r99++
    printf "requests=%d failed=%d p50_us=%.0f p99_us=%.0f max_us=%.0f\n", n, bad + 0,
      t[int((n + 1) / 2)], t[r99], t[n] }')
bench_log "legitimate: $legit_line"

waiting=$((flood + legit))
bound_us=$(awk -v w="$waiting" -v s="$slots" -v t="$hash_us" 'BEGIN { printf "%.0f", 1.5 * w / s * t }')
total_rate=$(awk -v a="$(field requests "$flood_line")" -v da="$(field duration_us "$flood_line")" \
  -v b="$(field requests "$legit_line")" 'BEGIN { printf "%.0f", (a + b) / (da / 1e6) }')
n=$(field requests "$legit_line")
p99_text="$(ms "$(field p99_us "$legit_line")") ≤ $(ms "$bound_us") $(mark "$(field p99_us "$legit_line")" "<=" "$bound_us")"
[ "$n" -eq 0 ] && p99_text="no legitimate login in $seconds s ✗"
[ "$(field failed "$legit_line")" -gt 0 ] && p99_text="$p99_text, $(field failed "$legit_line") not 200 ✗"
{
  echo
  echo "## Login flood: $flood connections of unknown-name logins, $legit legitimate connections"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree); tallyd on ${server_cpus:-all cores} ($server_cores), wrk on ${client_cpus:-all cores}; legitimate logins for $seconds s inside the flood. Target: p99 ≤ 1.5 × ($waiting waiting ÷ $slots slots) × $hash_us µs (one verification's CPU time). With few legitimate logins, p99 is their maximum."
  echo
  echo "| legitimate logins | their p50 | their p99 (target) | their max | all logins/s (× hash ceiling $(printf '%.0f' "$hash_rate")/s) | tallyd CPU s | tallyd threads at the end |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  printf '| %s | %s | %s | %s | %s (%s) | %.1f | %s |\n' "$n" "$(ms "$(field p50_us "$legit_line")")" "$p99_text" \
    "$(ms "$(field max_us "$legit_line")")" "$total_rate" "$(ratio "$total_rate" "$hash_rate")" \
    "$(awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }')" "$threads"
} | tee "$work/flood.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/flood.md" "$BENCH_RESULTS"
exit 0
}
