#!/usr/bin/env bash
# Load test of tallyd, in both journal modes (the write-ahead log that tally-admin init
# makes, and the rollback journal of init --journal delete), each route against what
# bounds it, measured in the same run on the same cores:
#   - nginx serving the same reply bytes statically (GET /getTasks 10 rows, GET
#     /getHistory 100 rows): what HTTP/1.1 over loopback and wrk can do here;
#   - sqlite_ceiling, the bare SQLite work of the route on as many threads as tallyd's
#     cores (the larger listings);
#   - the insert ceiling: the same insert through sqlite_ceiling on a file of the same
#     journal, the best of 1 writer, one per core, and 64 queued on one mutex;
#   - the hash ceiling: password verifications on as many threads as cores (every login,
#     known name or not, spends one).
# For each route at 64 connections it prints requests/s, p99, the ratio to its ceiling,
# tallyd's CPU per request at 64 against 1 connection, its thread count sampled in the
# middle of the run and its SQLite opens per 1,000 requests (bench/open_counter.c
# preloaded into tallyd), each with its target and a mark (✓ met, ✗ not, — no target);
# then the inserts at 1, 8 and 64 connections, and every point in detail.
#
# usage: bench/load.sh            (from any directory; a fresh clone is enough)
# Environment:
#   BENCH_SECONDS     seconds per measured point (default 6)
#   BENCH_WARMUP      seconds of warm-up before each point (default 1)
#   BENCH_CEILING_SECONDS  seconds per ceiling run (default BENCH_SECONDS)
#   BENCH_MODES       journal modes (default "wal delete")
#   BENCH_CONNS       connection counts of every route (default "64 1")
#   BENCH_INSERT_CONNS  connection counts of the insert routes (default "64 8 1")
#   BENCH_ROUTES      route keys to run, from the table in bench/lib.sh (default: all)
#   BENCH_HASH_SLOTS  hash slots for the login p99 targets (default: tallyd's cores)
#   BENCH_RESERVE     threads beside the workers, for the thread bound (default: the hash
#                     slots and the watchdog)
#   BENCH_WRK_THREADS wrk threads (default 4, never more than connections)
#   BENCH_WRK_TIMEOUT wrk's reply time-out (default 10s; a slower reply is a socket error)
#   BENCH_BASELINE    a points file (.tsv) of an earlier run: adds "× before" at 64
#   BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS  the cores of each side (bench/lib.sh)
#   BENCH_BUILD_DIR   use this configured release build instead of the release preset
#   BENCH_RESULTS     also write the tables (markdown) to this file, and every point
#                     (tab-separated, the format BENCH_BASELINE reads) beside it as .tsv
#   BENCH_KEEP        keep the temporary directory (its path is printed)
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

seconds=${BENCH_SECONDS:-6}
warmup=${BENCH_WARMUP:-1}
ceiling_seconds=${BENCH_CEILING_SECONDS:-$seconds}
modes=${BENCH_MODES:-"wal delete"}
conns_list=${BENCH_CONNS:-"64 1"}
insert_conns=${BENCH_INSERT_CONNS:-"64 8 1"}
slots=${BENCH_HASH_SLOTS:-$server_cores}
# The threads beside the workers: one hash thread per slot and the watchdog.
reserve=${BENCH_RESERVE:-$((slots + 1))}
cores=$server_cores
nginx_port=18080
declare -A mode_label=([wal]="WAL" [delete]="rollback")

bench_make_work bench
# nginx workers drop to an unprivileged user and must read the captured bodies.
chmod 755 "$work"

selected() {
  [ -z "${BENCH_ROUTES:-}" ] && return 0
  [[ " $BENCH_ROUTES " == *" $1 "* ]]
}
kind_of() { local k=${1##*|}; echo "${k%% *}"; }

# ---- build and fixtures ---------------------------------------------------------------

bench_build
gcc -O2 -Wall -Wextra -o "$work/sqlite_ceiling" "$bench_dir/sqlite_ceiling.c" \
  -lsqlite3 -lpthread -lcrypt
gcc -O2 -Wall -Wextra -shared -fPIC -o "$work/open_counter.so" "$bench_dir/open_counter.c" -ldl

first_mode=${modes%% *}
for mode in $modes; do
  bench_make_fixtures "$work/$mode" "$mode"
  got=$(sqlite3 "$work/$mode/tasks10/database/data.db" 'PRAGMA journal_mode')
  [ "$got" = "$mode" ] || bench_die "tally-admin init --journal $mode made a $got file"
done

# ---- ceilings -------------------------------------------------------------------------

# Each measured just before tallyd serves the route, with no server running, so a drift
# in the machine (other work, the disk) touches both alike.
declare -A ceiling ceiling_cpu_us ceiling_fail
# run_ceiling SLOT DB THREADS ROUTE [ARGS...]: one sqlite_ceiling run, its rate, CPU per
# operation and failures kept under SLOT. CEILING_GATE passes through.
run_ceiling() {
  local slot=$1 db=$2 threads=$3 line
  shift 3
  line=$(on_server "$work/sqlite_ceiling" "$db" "$1" "$threads" "$ceiling_seconds" "${@:2}") ||
    bench_die "sqlite_ceiling failed for $slot"
  ceiling[$slot]=$(field ops_per_s "$line")
  ceiling_fail[$slot]=$(field failures "$line")
  ceiling_cpu_us[$slot]=$(awk -v c="$(field cpu_s "$line")" -v n="$(field ops "$line")" \
    'BEGIN { printf "%.1f", (n > 0 ? c / n * 1e6 : 0) }')
  local journal
  journal=$(field journal "$line")
  [ "$1" = hash ] || [ "$journal" = "${mode:-}" ] || bench_die "ceiling $slot ran on a $journal file"
  bench_log "ceiling $slot: ${ceiling[$slot]} ops/s, ${ceiling_cpu_us[$slot]} µs CPU each, ${ceiling_fail[$slot]} failed"
}
# ceilings_for MODE KEY FIXTURE KIND [ARGS...]
ceilings_for() {
  local mode=$1 key=$2 fixture=$3 kind=$4
  shift 4
  local db="$work/$mode/$fixture/database/data.db"
  case $kind in
    sqlite) run_ceiling "$mode,$key" "$db" "$cores" "$@" ;;
    insert)
      db="$work/$mode/ceiling_writes/database/data.db"
      run_ceiling "$mode,$key,1" "$db" 1 "$@"
      run_ceiling "$mode,$key,$cores" "$db" "$cores" "$@"
      CEILING_GATE=1 run_ceiling "$mode,$key,64q" "$db" 64 "$@"
      ceiling[$mode,$key]=$(printf '%s\n' "${ceiling[$mode,$key,1]}" "${ceiling[$mode,$key,$cores]}" \
        "${ceiling[$mode,$key,64q]}" | sort -g | tail -1)
      ;;
    hash)
      # Once per mode: its rate follows the CPU that other work leaves, as a login's does.
      [ -n "${ceiling[$mode,hash]:-}" ] || run_ceiling "$mode,hash" /dev/null "$cores" hash
      ceiling[$mode,$key]=${ceiling[$mode,hash]}
      ;;
  esac
}

# ---- reply bodies, captured from tallyd, for nginx ------------------------------------

mkdir -p "$work/nginx/bodies" "$work/nginx/logs" "$work/nginx/tmp"
capture() {  # capture PATH NGINX_PATH: tallyd's reply to GET PATH, and its type
  local path=$1 npath=$2 ctype
  ctype=$(curl -s -o "$work/nginx/bodies${npath}" -w '%{content_type}' \
    "http://127.0.0.1:8080$path")
  [ -s "$work/nginx/bodies${npath}" ] || bench_die "empty reply from GET $path"
  printf '%s' "$ctype" >"$work/nginx/bodies${npath}.type"
}
nginx_routes=()
for r in "${routes[@]}"; do [ "$(kind_of "$r")" = nginx ] && nginx_routes+=("$r"); done
for r in "${nginx_routes[@]}"; do
  IFS='|' read -r key fixture method path _ npath _ <<<"$r"
  # nginx serves each body as a static file, which answers GET only.
  [ "$method" = GET ] || bench_die "route $key: an nginx ceiling needs a GET route"
  bench_start_tallyd "$work/$first_mode/$fixture"
  capture "$path" "$npath"
  bench_stop "$tally_pid"
done
tally_pid=""

{
  echo "listen 127.0.0.1:$nginx_port backlog=4096;"
  echo "types { }"
  for r in "${nginx_routes[@]}"; do
    IFS='|' read -r _ _ method _ _ npath _ <<<"$r"
    file="$work/nginx/bodies${npath}"
    printf 'location = %s { default_type "%s"; alias %s; }\n' "$npath" "$(cat "$file.type")" "$file"
  done
} >"$work/nginx/server.conf"
# As many workers as tallyd has cores: "auto" would count the machine's.
sed "s/^worker_processes auto;/worker_processes $cores;/" "$bench_dir/nginx.conf" >"$work/nginx/nginx.conf"
chmod -R a+rX "$work/nginx"

bench_wait_port_free "$nginx_port" 30 || bench_die "port $nginx_port is busy"
# exec: the PID is nginx's own master, which bench_stop_all ends with its workers.
(exec "${server_pin[@]}" nginx -p "$work/nginx" -c nginx.conf -e "$work/nginx/logs/error.log") &
nginx_pid=$!
bench_pids+=("$nginx_pid")
for ((i = 0; i < 100; i++)); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/getTasks" && break
  kill -0 "$nginx_pid" 2>/dev/null || bench_die "nginx exited: $(cat "$work/nginx/logs/error.log")"
  sleep 0.05
done
for r in "${nginx_routes[@]}"; do  # nginx must send the bytes and the type tallyd sent
  IFS='|' read -r _ _ _ _ _ npath _ <<<"$r"
  ctype=$(curl -s -o "$work/nginx/check" -w '%{content_type}' "http://127.0.0.1:$nginx_port$npath")
  cmp -s "$work/nginx/check" "$work/nginx/bodies$npath" && [ "$ctype" = "$(cat "$work/nginx/bodies$npath.type")" ] ||
    bench_die "nginx reply of $npath differs from tallyd's"
done

# ---- measurement ----------------------------------------------------------------------

clk_tck=$(getconf CLK_TCK)
opens_file="$work/opens.bin"
read_opens() { [ -f "$opens_file" ] && od -An -t u8 "$opens_file" | tr -d ' ' || echo 0; }
# The middle half of a point, where the thread count is sampled.
sample_from=$(awk -v s="$seconds" 'BEGIN { print s / 4 }')
sample_to=$(awk -v s="$seconds" 'BEGIN { print s * 3 / 4 }')

declare -A res nres
# measure_tallyd MODE KEY CONNS PATH LUA: one point against the running tallyd.
measure_tallyd() {
  local mode=$1 key=$2 conns=$3 path=$4 lua=$5 line
  bench_log "tallyd $mode $key c=$conns"
  run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$warmup" >/dev/null
  bench_reset_peak "$tally_pid"
  local cpu0 opens0 busy0 cpu1 opens1 busy1
  cpu0=$(bench_cpu_ticks "$tally_pid")
  opens0=$(read_opens)
  busy0=$(bench_machine_busy_ticks)
  bench_sample_threads "$tally_pid" "$sample_from" "$sample_to" "$work/threads.txt"
  line=$(run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$seconds")
  busy1=$(bench_machine_busy_ticks)
  cpu1=$(bench_cpu_ticks "$tally_pid")
  opens1=$(read_opens)
  wait "$sampler_pid"
  # What neither tallyd nor wrk used: other work on a shared machine skews the point.
  local others=$((busy1 - busy0 - (cpu1 - cpu0) - $(field wrk_ticks "$line")))
  res[$mode,$key,$conns]="$line cpu_ticks=$((cpu1 - cpu0)) opens=$((opens1 - opens0)) others_ticks=$others hwm_kb=$(bench_status_field "$tally_pid" VmHWM) threads_$(cat "$work/threads.txt" | sed 's/ / threads_/')"
  bench_log "  ${res[$mode,$key,$conns]}"
}
measure_nginx() {  # measure_nginx MODE KEY CONNS NGINX_PATH LUA
  local mode=$1 key=$2 conns=$3 npath=$4 lua=$5
  bench_log "nginx $mode $key c=$conns"
  run_wrk "http://127.0.0.1:$nginx_port$npath" "$lua" "$conns" "$warmup" >/dev/null
  nres[$mode,$key,$conns]=$(run_wrk "http://127.0.0.1:$nginx_port$npath" "$lua" "$conns" "$seconds")
  bench_log "  ${nres[$mode,$key,$conns]}"
}

conns_of() { [ "$(kind_of "$1")" = insert ] && echo "$insert_conns" || echo "$conns_list"; }

for mode in $modes; do
  for r in "${routes[@]}"; do
    IFS='|' read -r key fixture method path lua npath ceil <<<"$r"
    selected "$key" || continue
    read -r -a cargs <<<"$ceil"
    ceilings_for "$mode" "$key" "$fixture" "${cargs[@]}"
    rm -f "$opens_file"
    bench_start_tallyd "$work/$mode/$fixture" LD_PRELOAD="$work/open_counter.so" \
      TALLY_BENCH_OPEN_COUNTER="$opens_file"
    for conns in $(conns_of "$r"); do
      measure_tallyd "$mode" "$key" "$conns" "$path" "$lua"
      # Keeps the request log of one route from filling the disk over the whole run.
      : >"$work/$mode/$fixture/stdout.log"
    done
    grep -q . "$work/$mode/$fixture/stderr.log" &&
      bench_log "tallyd stderr: $(head -c 600 "$work/$mode/$fixture/stderr.log")"
    bench_stop "$tally_pid"
    if [ "${cargs[0]}" = nginx ]; then
      for conns in $(conns_of "$r"); do measure_nginx "$mode" "$key" "$conns" "$npath" "$lua"; done
    fi
  done
done

# What one pool miss costs: the getTasks work on one thread, once on a kept connection
# and once opening and closing a connection per operation (CEILING_REOPEN=1).
miss_seconds=$((ceiling_seconds < 3 ? ceiling_seconds : 3))
miss_db="$work/$first_mode/tasks10/database/data.db"
kept=$(on_server "$work/sqlite_ceiling" "$miss_db" getTasks 1 "$miss_seconds")
fresh=$(CEILING_REOPEN=1 on_server "$work/sqlite_ceiling" "$miss_db" getTasks 1 "$miss_seconds")
miss_us=$(awk -v a="$(field cpu_s "$kept")" -v n="$(field ops "$kept")" \
  -v b="$(field cpu_s "$fresh")" -v m="$(field ops "$fresh")" \
  'BEGIN { printf "%.0f", (b / m - a / n) * 1e6 }')
bench_log "one pool miss: $miss_us µs of CPU"

# ---- the figures of each point --------------------------------------------------------

# point_fields MODE KEY CONNS: the derived figures of one tallyd point, as NAME=VALUE
# words: rps p50_us p99_us non2xx statuses socket_errors cpu_us (per request)
# threads_max opens_k (per 1,000 requests) hwm_kb others (cores of other work).
point_fields() {
  local t=${res[$1,$2,$3]}
  awk -v req="$(field requests "$t")" -v d="$(field duration_us "$t")" \
    -v ticks="$(field cpu_ticks "$t")" -v hz="$clk_tck" -v opens="$(field opens "$t")" \
    -v others="$(field others_ticks "$t")" 'BEGIN {
      printf "rps=%.0f cpu_us=%.1f opens_k=%.1f others=%.1f", (d > 0 ? req / (d / 1e6) : 0),
        (req > 0 ? ticks / hz / req * 1e6 : 0), (req > 0 ? opens / (req / 1000) : 0),
        (others > 0 ? others : 0) / hz / (d / 1e6) }'
  local f
  for f in p50_us p99_us non2xx statuses socket_errors threads_max hwm_kb; do
    printf ' %s=%s' "$f" "$(field "$f" "$t")"
  done
  echo
}
declare -A pt
for mode in $modes; do
  for r in "${routes[@]}"; do
    key=${r%%|*}
    selected "$key" || continue
    for conns in $(conns_of "$r"); do pt[$mode,$key,$conns]=$(point_fields "$mode" "$key" "$conns"); done
  done
done
# get MODE KEY CONNS NAME: one figure of a point ("" when the point was not measured).
get() { [ -n "${pt[$1,$2,$3]:-}" ] && field "$4" "${pt[$1,$2,$3]}" || echo ""; }

# The points file: one line per point, what BENCH_BASELINE reads back.
{
  printf 'mode\troute\tconns\trps\tp50_us\tp99_us\tnon2xx\tcpu_us\tthreads_max\topens_k\n'
  for mode in $modes; do
    for r in "${routes[@]}"; do
      key=${r%%|*}
      selected "$key" || continue
      for conns in $(conns_of "$r"); do
        printf '%s\t%s\t%s' "$mode" "$key" "$conns"
        for f in rps p50_us p99_us non2xx cpu_us threads_max opens_k; do printf '\t%s' "$(get "$mode" "$key" "$conns" "$f")"; done
        echo
      done
    done
  done
} >"$work/points.tsv"
declare -A before
if [ -n "${BENCH_BASELINE:-}" ]; then
  [ -f "$BENCH_BASELINE" ] || bench_die "no baseline file $BENCH_BASELINE"
  while IFS=$'\t' read -r m k c b _; do before[$m,$k,$c]=$b; done < <(tail -n +2 "$BENCH_BASELINE")
fi

# ---- the tables -----------------------------------------------------------------------

thread_bound=$((cores + reserve + 1))
hash_us() { echo "${ceiling_cpu_us[$1,hash]:-0}"; }
# One verification's time is its CPU time (the ceiling's CPU per operation), not the
# threads divided by the rate: on a machine shared with other work the threads wait for
# a core between verifications, and that wait would pass for hashing time.
login_p99_bound() {  # login_p99_bound MODE CONNS: 1.5 × (conns ÷ slots) × one verification, µs
  awk -v t="$(hash_us "$1")" -v c="$2" -v s="$slots" 'BEGIN { printf "%.0f", 1.5 * c / s * t }'
}
cell() {  # cell VALUE OP BOUND [SHOWN]: "SHOWN ✓" against the bound, SHOWN defaults to VALUE
  printf '%s %s' "${4:-$1}" "$(mark "$1" "$2" "$3")"
}

# times_cell RATE CEILING [AT_LEAST]: RATE ÷ CEILING, with its target and mark when the
# route has one, "—" when not.
times_cell() {
  local x
  x=$(ratio "$1" "$2")
  if [ -n "${3:-}" ]; then cell "$x" ">=" "$3" "$x (≥ $3)"; else echo "$x —"; fi
}

main_table() {
  local c=64 baseline_col="" baseline_sep=""
  if [ -n "${BENCH_BASELINE:-}" ]; then baseline_col=" × before (≥ 0.9) |"; baseline_sep="---:|"; fi
  echo "| route | journal | req/s | p99 | ceiling | × ceiling | p99 (target) | CPU/req 64÷1 (≤ 1.3) | threads (≤ $thread_bound) | opens/1k req (≤ 20) | non-2xx |$baseline_col"
  echo "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|$baseline_sep"
  local mode r key kind rps p99 ceil_cell x_cell p99_cell cpu_ratio bad n
  for mode in $modes; do
    for r in "${routes[@]}"; do
      key=${r%%|*}
      kind=$(kind_of "$r")
      selected "$key" && [ -n "${pt[$mode,$key,$c]:-}" ] || continue
      rps=$(get "$mode" "$key" $c rps)
      p99=$(get "$mode" "$key" $c p99_us)
      p99_cell="—"
      case $kind in
        nginx)
          n=${nres[$mode,$key,$c]}
          ceil_cell="nginx $(rps "$n")/s, p99 $(ms "$(field p99_us "$n")")"
          x_cell=$(times_cell "$rps" "$(rps "$n")" 0.5)
          p99_cell=$(cell "$(ratio "$p99" "$(field p99_us "$n")")" "<=" 2 "$(ratio "$p99" "$(field p99_us "$n")")× nginx's (≤ 2)")
          ;;
        sqlite)
          ceil_cell="SQLite $(printf '%.0f' "${ceiling[$mode,$key]}")/s on $cores threads"
          x_cell=$(times_cell "$rps" "${ceiling[$mode,$key]}" "$([ "$key" = tasks1000 ] && echo 0.6)")
          ;;
        insert)
          ceil_cell="insert $(printf '%.0f' "${ceiling[$mode,$key]}")/s (best writers)"
          x_cell=$(times_cell "$rps" "${ceiling[$mode,$key]}" "$([ "$mode" = wal ] && echo 0.5)")
          ;;
        hash)
          ceil_cell="hash $(printf '%.0f' "${ceiling[$mode,$key]}")/s, $(hash_us "$mode") µs each"
          x_cell=$(times_cell "$rps" "${ceiling[$mode,$key]}" 0.9)
          p99_cell=$(cell "$p99" "<=" "$(login_p99_bound "$mode" $c)" "≤ $(ms "$(login_p99_bound "$mode" $c)")")
          ;;
      esac
      cpu_ratio=$(ratio "$(get "$mode" "$key" $c cpu_us)" "$(get "$mode" "$key" 1 cpu_us)")
      bad=$(get "$mode" "$key" $c non2xx)
      [ "$bad" != 0 ] && bad="$bad ($(get "$mode" "$key" $c statuses))"
      [ "$(get "$mode" "$key" $c socket_errors)" != 0 ] && bad="$bad, $(get "$mode" "$key" $c socket_errors) socket errors"
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' "${label[$key]}" "${mode_label[$mode]}" \
        "$rps" "$(ms "$p99")" "$ceil_cell" "$x_cell" "$p99_cell" \
        "$(cell "$cpu_ratio" "<=" 1.3)" "$(cell "$(get "$mode" "$key" $c threads_max)" "<=" "$thread_bound")" \
        "$(cell "$(get "$mode" "$key" $c opens_k)" "<=" 20)" "$bad"
      if [ -n "${BENCH_BASELINE:-}" ]; then
        local b=${before[$mode,$key,$c]:-}
        [ -n "$b" ] && printf ' %s |' "$(cell "$(ratio "$rps" "$b")" ">=" 0.9)" || printf ' — |'
      fi
      echo
    done
  done
}

# The replies outside 2xx at 8 and 64 connections (a 304 is a failed insert), marked.
non2xx_cell() {
  local b8 b64
  b8=$(get "$1" "$2" 8 non2xx) b64=$(get "$1" "$2" 64 non2xx)
  printf '%s / %s %s' "${b8:--}" "$b64" "$(mark $((${b8:-0} + b64)) "<=" 0)"
}
insert_table() {
  echo "| route | journal | req/s at 1 / 8 / 64 conns | 64 ≥ 8 | ceiling: 1 writer / $cores / 64 queued | × ceiling at 8 / 64 (≥ 0.5 on WAL) | non-2xx at 8 / 64 (0) |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  local mode r key r1 r8 r64 x8 x64 want
  for mode in $modes; do
    for r in "${routes[@]}"; do
      key=${r%%|*}
      [ "$(kind_of "$r")" = insert ] && selected "$key" && [ -n "${pt[$mode,$key,64]:-}" ] || continue
      r1=$(get "$mode" "$key" 1 rps) r8=$(get "$mode" "$key" 8 rps) r64=$(get "$mode" "$key" 64 rps)
      x8=$(ratio "${r8:-0}" "${ceiling[$mode,$key]}") x64=$(ratio "$r64" "${ceiling[$mode,$key]}")
      want="—"
      [ "$mode" = wal ] && want="$(mark "$x64" ">=" 0.5)"
      printf '| %s | %s | %s / %s / %s | %s | %.0f / %.0f / %.0f%s | %s / %s %s | %s |\n' "${label[$key]}" \
        "${mode_label[$mode]}" "${r1:--}" "${r8:--}" "$r64" "$(mark "$r64" ">=" "${r8:-}")" \
        "${ceiling[$mode,$key,1]}" "${ceiling[$mode,$key,$cores]}" "${ceiling[$mode,$key,64q]}" \
        "$(awk -v a="${ceiling_fail[$mode,$key,$cores]}" -v b="${ceiling_fail[$mode,$key,1]}" \
          'BEGIN { if (a + b > 0) printf " (%d failed: busy > 5 s)", a + b }')" \
        "$x8" "$x64" "$want" "$(non2xx_cell "$mode" "$key")"
    done
  done
}

detail_table() {
  echo "| route | journal | conns | req/s | p50 | p99 | non-2xx | CPU µs/req | threads max / median | opens/1k req | peak RSS | other load |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  local mode r key conns
  for mode in $modes; do
    for r in "${routes[@]}"; do
      key=${r%%|*}
      selected "$key" || continue
      for conns in $(conns_of "$r"); do
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s | %.1f MiB | %s cores |\n' "${label[$key]}" \
          "${mode_label[$mode]}" "$conns" "$(get "$mode" "$key" "$conns" rps)" \
          "$(ms "$(get "$mode" "$key" "$conns" p50_us)")" "$(ms "$(get "$mode" "$key" "$conns" p99_us)")" \
          "$(get "$mode" "$key" "$conns" non2xx)" "$(get "$mode" "$key" "$conns" cpu_us)" \
          "$(get "$mode" "$key" "$conns" threads_max)" "$(field threads_median "${res[$mode,$key,$conns]}")" \
          "$(get "$mode" "$key" "$conns" opens_k)" \
          "$(awk -v kb="$(get "$mode" "$key" "$conns" hwm_kb)" 'BEGIN { print kb / 1024 }')" \
          "$(get "$mode" "$key" "$conns" others)"
      done
      [ "$(kind_of "$r")" = nginx ] || continue
      for conns in $(conns_of "$r"); do
        local n=${nres[$mode,$key,$conns]}
        printf '| %s, nginx | %s | %s | %s | %s | %s | %s | | | | | |\n' "${label[$key]}" "${mode_label[$mode]}" \
          "$conns" "$(rps "$n")" "$(ms "$(field p50_us "$n")")" "$(ms "$(field p99_us "$n")")" "$(field non2xx "$n")"
      done
    done
  done
}

{
  echo
  echo "## Load: tallyd against its ceilings, 64 connections"
  echo
  echo "$(date -u +%Y-%m-%d), tree $(bench_tree), $(nproc) cores on the machine; tallyd, nginx and the ceilings on ${server_cpus:-all cores} ($cores), wrk on ${client_cpus:-all cores}; ${seconds} s per point after ${warmup} s of warm-up, ceilings ${ceiling_seconds} s. Threads: the most seen in the middle half of the point; bound = cores (one worker each) + reserve ($reserve: the hash threads and the watchdog) + the main thread, before spare workers for those blocked in a wait that cannot be suspended. Login p99 target: 1.5 × (64 ÷ $slots slots) × one verification's CPU time."
  echo
  main_table
  echo
  if [ "$(insert_table | wc -l)" -gt 2 ]; then
    echo "### Inserts"
    echo
    insert_table
    echo
  fi
  echo "One pool miss (the ceiling's open with its busy time-out and the two settings, the schema read by the first statement, close) costs ${miss_us} µs of CPU on one thread."
  echo
  echo "### Every point"
  echo
  detail_table
} >"$work/results.md"
# The compact tables on standard output, every point only in the file.
sed '/^### Every point/,$d' "$work/results.md"
if [ -n "${BENCH_RESULTS:-}" ]; then
  cp "$work/results.md" "$BENCH_RESULTS"
  cp "$work/points.tsv" "${BENCH_RESULTS%.md}.tsv"
fi
exit 0
}
