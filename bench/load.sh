#!/usr/bin/env bash
# Load test of tallyd against two reference ceilings measured in the same run:
#   - nginx serving the same reply bytes statically (what HTTP/1.1 over loopback and
#     wrk can do on this machine), and
#   - sqlite_ceiling, the bare SQLite work of each route on one connection per thread
#     (what the database can do).
# For each route, at 64 connections and at 1, it prints requests/s, p50/p99 latency,
# replies outside 2xx, tallyd's CPU seconds per 1,000 requests, its peak RSS and the
# ratios to both ceilings; then the reference figures, tallyd's SQLite connection
# opens per 1,000 requests (pool misses, counted by bench/open_counter.c preloaded into
# tallyd), the insert ceilings by number of writers and the CPU cost of one pool miss.
# With the defaults a run takes about 11 minutes.
#
# usage: bench/load.sh            (from any directory; a fresh clone is enough)
# Environment:
#   BENCH_SECONDS     seconds per measured point (default 10)
#   BENCH_WARMUP      seconds of warm-up before each point (default 1)
#   BENCH_WRK_THREADS wrk threads for the 64-connection points (default 4)
#   BENCH_WRK_TIMEOUT wrk's reply time-out (default 10s; a slower reply is a socket error)
#   BENCH_CONNS       connection counts to measure (default "64 1")
#   BENCH_ROUTES      route keys to run, from the table in bench/lib.sh (default: all)
#   BENCH_BUILD_DIR   use this configured release build instead of the release preset
#   BENCH_RESULTS     also write the results table (markdown) to this file
#   BENCH_KEEP        keep the temporary directory (its path is printed)
set -euo pipefail
# The whole script is one compound command, so bash has read all of it before it
# runs: editing the file during a run cannot change what the run does.
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${BENCH_SECONDS:-10}
warmup=${BENCH_WARMUP:-1}
conns_list=${BENCH_CONNS:-"64 1"}
nginx_port=18080
cores=$(nproc)

bench_make_work bench
# nginx workers drop to an unprivileged user and must read the captured bodies.
chmod 755 "$work"

# field NAME LINE: the value of NAME=VALUE in a summary line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

selected() {
  [ -z "${BENCH_ROUTES:-}" ] && return 0
  [[ " $BENCH_ROUTES " == *" $1 "* ]]
}

# ---- build and fixtures ---------------------------------------------------------------

bench_build
gcc -O2 -Wall -Wextra -o "$work/sqlite_ceiling" "$bench_dir/sqlite_ceiling.c" \
  -lsqlite3 -lpthread -lcrypt
gcc -O2 -Wall -Wextra -shared -fPIC -o "$work/open_counter.so" "$bench_dir/open_counter.c" -ldl

bench_make_fixtures "$work"

# ---- the database ceiling -------------------------------------------------------------

# Measured for each route just before tallyd serves it, with no server running, so a
# drift in the machine (other work, the disk) touches both alike. As many threads as
# cores (compared with 64 connections) and one thread (compared with one connection);
# for the inserts also 64 threads, free and queued on a mutex, to show how much of the
# 64-writer rate SQLite's busy waiting costs.
ceiling_seconds=$seconds
declare -A ceiling ceiling_cpu ceiling_fail ceiling_misses
# run_ceiling KEY DB CARGS THREADS [MODE]: MODE "gated" queues inserts on a mutex,
# "pool" shares one pool under tallyd's rule (at most 2 idle) among the threads.
run_ceiling() {
  local key=$1 db=$2 cargs=$3 threads=$4 mode=${5:-} slot=$4${5:+-$5} line cargv
  read -r -a cargv <<<"$cargs"
  line=$(CEILING_GATE=$([ "$mode" = gated ] && echo 1) CEILING_POOL=$([ "$mode" = pool ] && echo 1) \
    "$work/sqlite_ceiling" "$db" "${cargv[0]}" "$threads" \
    "$ceiling_seconds" "${cargv[@]:1}") || bench_die "sqlite_ceiling failed for $key"
  ceiling[$key,$slot]=$(field ops_per_s "$line")
  ceiling_fail[$key,$slot]=$(field failures "$line")
  ceiling_misses[$key,$slot]=$(awk -v m="$(field misses "$line")" -v n="$(field ops "$line")" \
    'BEGIN { printf "%.1f", (n > 0 ? m / (n / 1000) : 0) }')
  ceiling_cpu[$key,$slot]=$(awk -v c="$(field cpu_s "$line")" -v n="$(field ops "$line")" \
    'BEGIN { printf "%.3f", (n > 0 ? c / (n / 1000) : 0) }')
  bench_log "ceiling $key threads=$threads${mode:+ $mode}: ${ceiling[$key,$slot]} ops/s, ${ceiling_fail[$key,$slot]} failed"
}
# ceilings_for KEY FIXTURE CARGS
ceilings_for() {
  local key=$1 fixture=$2 cargs=$3 db="$work/$2/database/data.db"
  [ "$fixture" = writes ] && db="$work/ceiling_writes/database/data.db"
  run_ceiling "$key" "$db" "$cargs" "$cores"
  run_ceiling "$key" "$db" "$cargs" "$cores" pool
  run_ceiling "$key" "$db" "$cargs" 1
  if [ "$fixture" = writes ]; then
    run_ceiling "$key" "$db" "$cargs" 64
    run_ceiling "$key" "$db" "$cargs" 64 gated
  fi
  # The hash ceiling: verifying a password against a hash of libxcrypt's default method
  # (yescrypt) on as many threads as cores, which bounds every login that verifies one.
  # Measured just before each login route like the other ceilings: on a shared machine
  # its rate follows the CPU that other work leaves, as the login's own does.
  case $key in login_*) run_ceiling "hash_$key" /dev/null hash "$cores" ;; esac
}

# ---- reply bodies, captured from tallyd, for nginx ------------------------------------

mkdir -p "$work/nginx/bodies" "$work/nginx/logs" "$work/nginx/tmp"
capture() {  # capture FIXTURE METHOD PATH LUA NGINX_PATH
  local fixture=$1 method=$2 path=$3 lua=$4 npath=$5 body=() ctype
  if [ "$method" = POST ]; then
    body=(-X POST -H 'Content-Type: application/json' --data-binary
      "$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$bench_dir/wrk/$lua")")
  fi
  ctype=$(curl -s -o "$work/nginx/bodies${npath}" -w '%{content_type}' "${body[@]}" \
    "http://127.0.0.1:8080$path")
  [ -s "$work/nginx/bodies${npath}" ] || bench_die "empty reply from $method $path"
  printf '%s' "$ctype" >"$work/nginx/bodies${npath}.type"
}
current_fixture=""
for r in "${routes[@]}"; do
  IFS='|' read -r key fixture method path lua npath _ <<<"$r"
  # The reply of an insert echoes the request; capturing one inserts a row into a copy.
  cap_fixture=$fixture
  [ "$fixture" = writes ] && cap_fixture=ceiling_writes
  if [ "$cap_fixture" != "$current_fixture" ]; then
    [ -n "${tally_pid:-}" ] && bench_stop "$tally_pid"
    bench_start_tallyd "$work/$cap_fixture"
    current_fixture=$cap_fixture
  fi
  capture "$cap_fixture" "$method" "$path" "$lua" "$npath"
done
bench_stop "$tally_pid"
tally_pid=""

{
  echo "listen 127.0.0.1:$nginx_port backlog=4096;"
  echo "types { }"
  for r in "${routes[@]}"; do
    IFS='|' read -r _ _ method _ _ npath _ <<<"$r"
    file="$work/nginx/bodies${npath}"
    ctype=$(cat "$file.type")
    if [ "$method" = GET ]; then
      printf 'location = %s { default_type "%s"; alias %s; }\n' "$npath" "$ctype" "$file"
    else
      grep -q "[\\\\'\$]" "$file" && bench_die "reply of $npath cannot be quoted for nginx"
      printf "location = %s { default_type \"%s\"; return 200 '%s'; }\n" \
        "$npath" "$ctype" "$(cat "$file")"
    fi
  done
} >"$work/nginx/server.conf"
cp "$bench_dir/nginx.conf" "$work/nginx/nginx.conf"
chmod -R a+rX "$work/nginx"

bench_wait_port_free "$nginx_port" 30 || bench_die "port $nginx_port is busy"
nginx -p "$work/nginx" -c nginx.conf -e "$work/nginx/logs/error.log" &
nginx_pid=$!
bench_pids+=("$nginx_pid")
for ((i = 0; i < 100; i++)); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/getTasks" && break
  kill -0 "$nginx_pid" 2>/dev/null || bench_die "nginx exited: $(cat "$work/nginx/logs/error.log")"
  sleep 0.05
done
for r in "${routes[@]}"; do  # nginx must send the bytes and the type tallyd sent
  IFS='|' read -r _ _ method _ lua npath _ <<<"$r"
  body=()
  [ "$method" = POST ] && body=(-X POST --data-binary x)
  ctype=$(curl -s -o "$work/nginx/check" -w '%{content_type}' "${body[@]}" \
    "http://127.0.0.1:$nginx_port$npath")
  cmp -s "$work/nginx/check" "$work/nginx/bodies$npath" && [ "$ctype" = "$(cat "$work/nginx/bodies$npath.type")" ] ||
    bench_die "nginx reply of $npath differs from tallyd's"
done

# ---- measurement ----------------------------------------------------------------------


clk_tck=$(getconf CLK_TCK)
opens_file="$work/opens.bin"
read_opens() { [ -f "$opens_file" ] && od -An -t u8 "$opens_file" | tr -d ' ' || echo 0; }

declare -A res
for r in "${routes[@]}"; do
  IFS='|' read -r key fixture method path lua npath cargs <<<"$r"
  selected "$key" || continue
  ceilings_for "$key" "$fixture" "$cargs"
  rm -f "$opens_file"
  bench_start_tallyd "$work/$fixture" LD_PRELOAD="$work/open_counter.so" \
    TALLY_BENCH_OPEN_COUNTER="$opens_file"
  for conns in $conns_list; do
    bench_log "tallyd $key c=$conns"
    run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$warmup" >/dev/null
    bench_reset_peak "$tally_pid"
    cpu0=$(bench_cpu_ticks "$tally_pid")
    opens0=$(read_opens)
    busy0=$(bench_machine_busy_ticks)
    line=$(run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$seconds")
    busy1=$(bench_machine_busy_ticks)
    cpu1=$(bench_cpu_ticks "$tally_pid")
    opens1=$(read_opens)
    # What neither tallyd nor wrk used: other work on a shared machine skews the point.
    others=$((busy1 - busy0 - (cpu1 - cpu0) - $(field wrk_ticks "$line")))
    res[$key,$conns,tally]="$line cpu_ticks=$((cpu1 - cpu0)) opens=$((opens1 - opens0)) others_ticks=$others hwm_kb=$(bench_status_field "$tally_pid" VmHWM)"
    bench_log "  ${res[$key,$conns,tally]}"
    # Keeps the request log of one route from filling the disk over the whole run.
    : >"$work/$fixture/stdout.log"

    bench_log "nginx $key c=$conns"
    run_wrk "http://127.0.0.1:$nginx_port$npath" "$lua" "$conns" "$warmup" >/dev/null
    res[$key,$conns,nginx]=$(run_wrk "http://127.0.0.1:$nginx_port$npath" "$lua" "$conns" "$seconds")
    bench_log "  ${res[$key,$conns,nginx]}"
  done
  grep -q . "$work/$fixture/stderr.log" && bench_log "tallyd stderr: $(head -c 600 "$work/$fixture/stderr.log")"
  bench_stop "$tally_pid"
done

# What one pool miss costs: the getTasks work on one thread, once on a kept connection
# and once opening and closing a connection per operation (CEILING_REOPEN=1).
miss_seconds=$((seconds < 5 ? seconds : 5))
kept=$("$work/sqlite_ceiling" "$work/tasks10/database/data.db" getTasks 1 "$miss_seconds")
fresh=$(CEILING_REOPEN=1 "$work/sqlite_ceiling" "$work/tasks10/database/data.db" getTasks 1 "$miss_seconds")
miss_us=$(awk -v a="$(field cpu_s "$kept")" -v n="$(field ops "$kept")" \
  -v b="$(field cpu_s "$fresh")" -v m="$(field ops "$fresh")" \
  'BEGIN { printf "%.0f", (b / m - a / n) * 1e6 }')
bench_log "one pool miss: $miss_us us of CPU"

# ---- the tables -----------------------------------------------------------------------

ms() { awk -v us="$1" 'BEGIN { printf (us >= 10000 ? "%.1f ms" : "%.2f ms"), us / 1000 }'; }
rps() { awk -v n="$(field requests "$1")" -v d="$(field duration_us "$1")" 'BEGIN { printf "%.0f", n / (d / 1e6) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
ceiling_slot() { [ "$1" -eq 1 ] && echo 1 || echo "$cores"; }

# The ratio to the hash ceiling, for the login rows only.
hash_ratio() {  # hash_ratio KEY RPS
  case $1 in login_*) ratio "$2" "${ceiling[hash_$1,$cores]:-0}" ;; *) echo "-" ;; esac
}
# One verification's time is its CPU time (the ceiling's CPU per operation), not the
# threads divided by the rate: on a machine shared with other work the threads wait for
# a core between verifications, and that wait would pass for hashing time.
hash_key=login_hashed
selected login_hashed || hash_key=login_plain
hash_us=$(awk -v c="${ceiling_cpu[hash_$hash_key,$cores]:-0}" 'BEGIN { printf "%.0f", c * 1000 }')
hash_wall_us=$(awk -v r="${ceiling[hash_$hash_key,$cores]:-0}" -v c="$cores" \
  'BEGIN { printf "%.0f", (r > 0 ? c / r * 1e6 : 0) }')

main_table() {
  echo "| route | conns | tally req/s | p50 | p99 | non-2xx | CPU s/1k req | peak RSS | × nginx | p99 ÷ nginx p99 | × db ceiling | × pool-rule ceiling | × hash ceiling |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for r in "${routes[@]}"; do
    IFS='|' read -r key _ <<<"$r"
    selected "$key" || continue
    for conns in $conns_list; do
      t=${res[$key,$conns,tally]} n=${res[$key,$conns,nginx]}
      trps=$(rps "$t") nrps=$(rps "$n")
      bad=$(field non2xx "$t")
      [ "$bad" -gt 0 ] && bad="$bad ($(field statuses "$t"))"
      [ "$(field socket_errors "$t")" -gt 0 ] && bad="$bad, $(field socket_errors "$t") socket errors"
      cpu=$(awk -v c="$(field cpu_ticks "$t")" -v k="$clk_tck" -v n="$(field requests "$t")" \
        'BEGIN { printf "%.3f", (c / k) / (n / 1000) }')
      hwm=$(awk -v kb="$(field hwm_kb "$t")" 'BEGIN { printf "%.1f MiB", kb / 1024 }')
      pool_cell="-" hash_cell="-"
      if [ "$conns" -ne 1 ]; then
        pool_cell=$(ratio "$trps" "${ceiling[$key,$cores-pool]:-0}")
        hash_cell=$(hash_ratio "$key" "$trps")
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "${label[$key]}" \
        "$conns" "$trps" "$(ms "$(field p50_us "$t")")" "$(ms "$(field p99_us "$t")")" "$bad" \
        "$cpu" "$hwm" "$(ratio "$trps" "$nrps")" \
        "$(ratio "$(field p99_us "$t")" "$(field p99_us "$n")")" \
        "$(ratio "$trps" "${ceiling[$key,$(ceiling_slot "$conns")]:-0}")" "$pool_cell" "$hash_cell"
    done
  done
}

reference_table() {
  echo "| route | conns | nginx req/s | nginx p50 | nginx p99 | db ceiling ops/s | db ceiling CPU s/1k | pool-rule ceiling ops/s | pool-rule misses/1k ops | tallyd db opens/1k req | other load during the tallyd point |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for r in "${routes[@]}"; do
    IFS='|' read -r key _ <<<"$r"
    selected "$key" || continue
    for conns in $conns_list; do
      t=${res[$key,$conns,tally]} n=${res[$key,$conns,nginx]} slot=$(ceiling_slot "$conns")
      opens=$(awk -v o="$(field opens "$t")" -v n="$(field requests "$t")" 'BEGIN { printf "%.1f", o / (n / 1000) }')
      others=$(awk -v o="$(field others_ticks "$t")" -v k="$clk_tck" -v d="$(field duration_us "$t")" \
        'BEGIN { printf "%.1f cores", (o > 0 ? o : 0) / k / (d / 1e6) }')
      pool_rps="-" pool_misses="-"
      if [ "$conns" -ne 1 ]; then
        pool_rps=$(printf '%.0f' "${ceiling[$key,$cores-pool]:-0}")
        pool_misses=${ceiling_misses[$key,$cores-pool]:--}
      fi
      printf '| %s | %s | %s | %s | %s | %.0f | %s | %s | %s | %s | %s |\n' "${label[$key]}" "$conns" \
        "$(rps "$n")" "$(ms "$(field p50_us "$n")")" "$(ms "$(field p99_us "$n")")" \
        "${ceiling[$key,$slot]:-0}" "${ceiling_cpu[$key,$slot]:--}" "$pool_rps" "$pool_misses" \
        "$opens" "$others"
    done
  done
}

insert_table() {
  echo "| route | 1 writer | $cores writers | 64 writers | 64 writers, queued on a mutex |"
  echo "|---|---:|---:|---:|---:|"
  local r key fixture slot cells
  for r in "${routes[@]}"; do
    IFS='|' read -r key fixture _ <<<"$r"
    selected "$key" && [ "$fixture" = writes ] || continue
    cells=""
    for slot in 1 "$cores" 64 64-gated; do
      cells+=$(awk -v x="${ceiling[$key,$slot]}" -v f="${ceiling_fail[$key,$slot]}" -v s="$ceiling_seconds" \
        'BEGIN { printf " %.0f", x; if (f > 0) printf " (%d failed: busy > 5 s)", f; printf " |" }')
    done
    echo "| ${label[$key]} |$cells"
  done
}

{
  echo
  echo "tally load results, $(date -u +%Y-%m-%d), $cores cores, $(uname -r), tree $(git -C "$repo_dir" describe --always --dirty 2>/dev/null || echo unknown)"
  echo "wrk: ${BENCH_WRK_THREADS:-4} threads at 64 connections, 1 at 1; ${seconds}s per point after ${warmup}s warm-up."
  echo "db ceiling: $cores threads for the 64-connection rows, 1 thread for the 1-connection rows."
  echo
  main_table
  echo
  echo "References and diagnostics (other load: CPU that neither tallyd nor wrk used)."
  echo
  reference_table
  echo
  echo "Insert ceilings (inserts/s, each insert its own transaction) by number of writers."
  echo
  insert_table
  echo
  echo "One pool miss (open with the three settings, first statement reads the schema, close) costs ${miss_us} µs of CPU on one thread."
  # Measured only before a login route, so said only when one ran.
  [ -n "${ceiling[hash_$hash_key,$cores]:-}" ] || exit 0
  echo
  echo "Hash ceiling (before $hash_key): ${ceiling[hash_$hash_key,$cores]:-0} verifications/s of a default (yescrypt) hash on $cores threads, ${hash_us} µs of CPU each (${hash_wall_us} µs of wall time per thread, the rest waiting for a core); at 64 connections a login's p99 target is 2 × ${hash_us} µs × 64 ÷ $cores."
} | tee "$work/results.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/results.md" "$BENCH_RESULTS"
exit 0
exit
}
