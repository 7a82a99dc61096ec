#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Soak test of tallyd: a warm-up, then 30 s of mixed load from wrk over 256 keep-alive
# connections, each connection rotating over the five routes with valid bodies:
#   POST /login (demo/demo), GET /getTasks, POST /addTask, POST /completeTask,
#   GET /getHistory.
# It passes when every reply was a 200, wrk saw no socket errors, and tallyd's resident
# memory, idle after the run, is within 10% of what it was idle after the warm-up. The
# figures of one run are in docs/reliability.md. Building and starting tallyd come from
# bench/lib.sh.
#
# Not part of `make test`: it takes about a minute and wants the machine to itself.
#
# usage: bench/soak.sh            (from any directory)
# Environment:
#   SOAK_SECONDS      seconds of the measured run (default 30)
#   SOAK_WARMUP       seconds of warm-up with the same mix (default 10)
#   SOAK_CONNS        wrk connections (default 256)
#   SOAK_THREADS      wrk threads (default 8)
#   SOAK_RSS_SLACK    allowed RSS growth in percent (default 10)
#   SOAK_JOURNAL      journal mode to give the database file before the start, such as
#                     wal (default: left as tally-admin init makes it)
#   SOAK_TALLYD_ENV   extra VAR=VALUE words for tallyd's environment, such as
#                     "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"
#   BENCH_BUILD_DIR   use this configured release build instead of the release preset
#   BENCH_KEEP        keep the temporary directory (its path is printed)
# Exit status: 0 passed, 1 failed (the reason is printed).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

seconds=${SOAK_SECONDS:-30}
warmup=${SOAK_WARMUP:-10}
conns=${SOAK_CONNS:-256}
threads=${SOAK_THREADS:-8}
slack=${SOAK_RSS_SLACK:-10}
journal=${SOAK_JOURNAL:-}

bench_make_work soak

# Each connection takes the next route of the rotation for every request it sends. Any
# status but 200 is unexpected: a 304 from an insert route is a failed insert.
cat >"$work/mixed.lua" <<'LUA'
local rotation = {}
local next_route = 0
local threads = {}

function setup(thread) table.insert(threads, thread) end

-- Built per thread once wrk has set the Host field that wrk.format copies.
function init(args)
  local function post(path, body)
    return wrk.format("POST", path, { ["Content-Type"] = "application/json" }, body)
  end
  rotation = {
    post("/login", '{"name": "demo", "password": "demo"}'),
    wrk.format("GET", "/getTasks"),
    post("/addTask", '{"name": "Soak task", "points": 5}'),
    post("/completeTask", '{"uid": 1, "tid": 1, "time": "2026-12-20 10:00:00", "pointsGained": 5}'),
    wrk.format("GET", "/getHistory"),
  }
end

function request()
  next_route = next_route % #rotation + 1
  return rotation[next_route]
end

statuses = {}
function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local merged, keys, parts, unexpected = {}, {}, {}, 0
  for _, t in ipairs(threads) do
    for status, count in pairs(t:get("statuses")) do
      merged[status] = (merged[status] or 0) + count
    end
  end
  for status in pairs(merged) do table.insert(keys, status) end
  table.sort(keys)
  for _, status in ipairs(keys) do
    if status ~= 200 then unexpected = unexpected + merged[status] end
    table.insert(parts, string.format("%d:%d", status, merged[status]))
  end
  local e = summary.errors
  io.write(string.format(
    "SOAK requests=%d unexpected=%d socket_errors=%d rps=%.0f p50_us=%d p99_us=%d " ..
    "max_us=%d statuses=%s\n",
    summary.requests, unexpected, e.connect + e.read + e.write + e.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50),
    latency:percentile(99), latency.max, table.concat(parts, ",")))
end
LUA

bench_build
"$bin_dir/tally-admin" init --demo --db "$work/database/data.db" >/dev/null
if [ -n "$journal" ]; then
  sqlite3 "$work/database/data.db" "PRAGMA journal_mode = $journal" >/dev/null
fi
journal=$(sqlite3 "$work/database/data.db" "PRAGMA journal_mode")
# shellcheck disable=SC2086  # word splitting is the point
bench_start_tallyd "$work" ${SOAK_TALLYD_ENV:-}

# run_wrk SECONDS: one wrk run; prints its SOAK line. The time-out is well above the
# database's busy time-out of 5 s, so a slow reply shows as its status, not as a
# socket error.
run_wrk() {
  local line
  line=$(wrk -t "$threads" -c "$conns" -d "${1}s" --timeout 20s -s "$work/mixed.lua" \
    http://127.0.0.1:8080 | grep '^SOAK ') || bench_die "wrk gave no summary"
  echo "$line"
}
# Waits (up to 30 s) until tallyd is back to its one thread: wrk has closed its
# connections, but a request may still be waiting for a database lock.
wait_idle() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(bench_status_field "$tally_pid" Threads)" = 1 ] && return 0
    sleep 0.1
  done
  bench_log "tallyd still has $(bench_status_field "$tally_pid" Threads) threads"
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
rows() { sqlite3 -cmd ".timeout 10000" "$work/database/data.db" "SELECT count(*) FROM $1"; }

bench_log "warm-up: ${warmup}s, $conns connections"
warm_line=$(run_wrk "$warmup")
wait_idle
warm_rss=$(bench_status_field "$tally_pid" VmRSS)
warm_tasks=$(rows activities)
bench_log "soak: ${seconds}s, $conns connections"
cpu_before=$(bench_cpu_ticks "$tally_pid")
bench_reset_peak "$tally_pid"
soak_line=$(run_wrk "$seconds")
wait_idle
cpu_ticks=$(($(bench_cpu_ticks "$tally_pid") - cpu_before))
after_rss=$(bench_status_field "$tally_pid" VmRSS)
peak_rss=$(bench_status_field "$tally_pid" VmHWM)
after_threads=$(bench_status_field "$tally_pid" Threads)
after_fds=$(find "/proc/$tally_pid/fd" -mindepth 1 | wc -l)

growth=$(awk -v a="$after_rss" -v w="$warm_rss" 'BEGIN { printf "%.1f", (a - w) * 100 / w }')
cat <<EOF
database         journal mode $journal
warm-up          $warm_line
soak             $soak_line
rows             activities $warm_tasks after warm-up, $(rows activities) after the soak; history $(rows history)
tallyd CPU       $(awk -v t="$cpu_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }') s during the soak
tallyd RSS       ${warm_rss} kB idle after warm-up, ${after_rss} kB idle after the soak (${growth}%), peak ${peak_rss} kB during the soak
tallyd idle      ${after_threads} threads, ${after_fds} open descriptors after the soak
EOF

verdict=0
for line in "$warm_line" "$soak_line"; do
  [ "$(field unexpected "$line")" = 0 ] || { echo "FAIL: replies other than 200"; verdict=1; }
  [ "$(field socket_errors "$line")" = 0 ] || { echo "FAIL: socket errors"; verdict=1; }
done
if ! awk -v a="$after_rss" -v w="$warm_rss" -v s="$slack" 'BEGIN { exit !(a <= w * (1 + s / 100)) }'; then
  echo "FAIL: RSS grew by more than ${slack}%"
  verdict=1
fi
[ "$verdict" = 0 ] && echo "PASS"
exit "$verdict"
