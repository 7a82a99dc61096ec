#!/usr/bin/env bash
# The two journal modes that `tally-admin init --journal` offers, measured against a
# running tallyd on the same machine: inserts per second (POST /addTask) at 1 and at 64
# writers, the p99 of GET /getTasks while 64 writers insert, and the descriptors tallyd
# holds right after that burst (all of them, and those on the database's own files).
# Each point starts from a fresh database made by tally-admin init with 10 tasks.
#
# usage: bench/journal.sh          (from any directory; a fresh clone is enough)
# Environment:
#   BENCH_SECONDS     seconds per measured point (default 10)
#   BENCH_MODES       modes to measure (default "delete wal")
#   BENCH_BUILD_DIR   use this configured release build instead of the release preset
#   BENCH_RESULTS     also write the results table (markdown) to this file
set -euo pipefail
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

seconds=${BENCH_SECONDS:-10}
modes=${BENCH_MODES:-"delete wal"}
url=http://127.0.0.1:8080
bench_make_work journal

failed() { echo $(($(field non2xx "$1") + $(field socket_errors "$1"))); }

# db_descriptors PID: descriptors of PID open on data.db and its -wal, -shm, -journal.
db_descriptors() {
  local n=0 fd
  for fd in /proc/"$1"/fd/*; do
    case "$(readlink "$fd" 2>/dev/null)" in */database/data.db*) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

bench_build
rows=()
# fresh_tallyd DIR MODE: tallyd on a new database in DIR (10 tasks), so that every point
# starts from the same table size.
fresh_tallyd() {
  local dir=$1 mode=$2
  rm -rf "$dir" && mkdir -p "$dir/database"
  "$bin_dir/tally-admin" init --journal "$mode" --db "$dir/database/data.db" >/dev/null
  sqlite3 "$dir/database/data.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
    INSERT INTO activities (name, points) SELECT printf('Task %d', i), i FROM n;"
  bench_start_tallyd "$dir"
}

# stop_and_check DIR MODE: stops tallyd and fails unless the file kept its journal mode.
stop_and_check() {
  bench_stop "$tally_pid"
  [ "$(sqlite3 "$1/database/data.db" 'PRAGMA journal_mode')" = "$2" ] ||
    bench_die "tallyd changed the journal mode of the $2 file"
}

for mode in $modes; do
  dir="$work/$mode"
  bench_log "$mode: inserts at 1 writer"
  fresh_tallyd "$dir" "$mode"
  one=$(run_wrk "$url/addTask" add_task.lua 1 "$seconds")
  stop_and_check "$dir" "$mode"

  bench_log "$mode: inserts at 64 writers, listings beside them"
  fresh_tallyd "$dir" "$mode"
  run_wrk "$url/addTask" add_task.lua 64 "$seconds" >"$work/writers.txt" &
  writers=$!
  bench_pids+=("$writers")
  sleep 0.5
  listing=$(BENCH_WRK_THREADS=2 run_wrk "$url/getTasks" statuses.lua 2 $((seconds - 1)))
  wait "$writers"
  many=$(cat "$work/writers.txt")
  sleep 1  # let the connections of the burst close
  fds=$(find /proc/"$tally_pid"/fd -mindepth 1 | wc -l)
  dbfds=$(db_descriptors "$tally_pid")
  stop_and_check "$dir" "$mode"
  rows+=("| $mode | $(rps "$one") ($(failed "$one") failed) | $(rps "$many") ($(failed "$many") failed) | $(ms "$(field p99_us "$many")") | $(ms "$(field p99_us "$listing")") ($(rps "$listing")/s) | $fds | $dbfds |")
done

{
  echo
  echo "## Journal modes: inserts, and listings beside 64 writers"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree); tallyd on ${server_cpus:-all cores} ($server_cores); ${seconds} s per point, each on a fresh database."
  echo
  echo "| journal mode | inserts/s, 1 writer | inserts/s, 64 writers | insert p99, 64 writers | getTasks p99 beside 64 writers | descriptors after the burst | of them on data.db* |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "${BENCH_RESULTS:-/dev/null}"
exit
}
