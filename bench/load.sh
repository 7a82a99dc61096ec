#!/usr/bin/env bash
# Load test of tallyd against two reference ceilings measured in the same run:
#   - nginx serving the same reply bytes statically (what HTTP/1.1 over loopback and
#     wrk can do on this machine), and
#   - sqlite_ceiling, the bare SQLite work of each route on one connection per thread
#     (what the database can do).
# For each route, at 64 connections and at 1, it prints requests/s, p50/p99 latency,
# replies outside 2xx, tallyd's CPU seconds per 1,000 requests, its peak RSS, its
# SQLite connection opens per 1,000 requests (pool misses) and the two ratios.
#
# usage: bench/load.sh            (from any directory; a fresh clone is enough)
# Environment:
#   BENCH_SECONDS     seconds per measured point (default 10)
#   BENCH_WARMUP      seconds of warm-up before each point (default 1)
#   BENCH_WRK_THREADS wrk threads for the 64-connection points (default 4)
#   BENCH_CONNS       connection counts to measure (default "64 1")
#   BENCH_ROUTES      route keys to run, from the table in bench/lib.sh (default: all)
#   BENCH_BUILD_DIR   use this configured release build instead of the release preset
#   BENCH_RESULTS     also write the results table (markdown) to this file
#   BENCH_KEEP        keep the temporary directory (its path is printed)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds=${BENCH_SECONDS:-10}
warmup=${BENCH_WARMUP:-1}
conns_list=${BENCH_CONNS:-"64 1"}
nginx_port=18080
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/tally-bench.XXXXXX")
# nginx workers drop to an unprivileged user and must read the captured bodies.
chmod 755 "$work"
cleanup() {
  bench_stop_all
  if [ -n "${BENCH_KEEP:-}" ]; then bench_log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# ---- the database ceiling (nothing else runs) -----------------------------------------

ceiling_seconds=$((seconds < 5 ? seconds : 5))
declare -A ceiling
for r in "${routes[@]}"; do
  IFS='|' read -r key fixture _ _ _ _ cargs <<<"$r"
  selected "$key" || continue
  db="$work/$fixture/database/data.db"
  [ "$fixture" = writes ] && db="$work/ceiling_writes/database/data.db"
  for threads in "$cores" 1; do
    read -r -a cargv <<<"$cargs"
    line=$("$work/sqlite_ceiling" "$db" "${cargv[0]}" "$threads" "$ceiling_seconds" \
      "${cargv[@]:1}") || bench_die "sqlite_ceiling failed for $key"
    ceiling[$key,$threads]=$(sed -n 's/.*ops_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
    bench_log "ceiling $key threads=$threads: ${ceiling[$key,$threads]} ops/s"
  done
done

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
for r in "${routes[@]}"; do  # nginx must send the bytes tallyd sent
  IFS='|' read -r _ _ method _ lua npath _ <<<"$r"
  body=()
  [ "$method" = POST ] && body=(-X POST --data-binary x)
  curl -s "${body[@]}" "http://127.0.0.1:$nginx_port$npath" | cmp -s - "$work/nginx/bodies$npath" ||
    bench_die "nginx reply of $npath differs from tallyd's"
done

# ---- measurement ----------------------------------------------------------------------

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

clk_tck=$(getconf CLK_TCK)
opens_file="$work/opens.bin"
read_opens() { [ -f "$opens_file" ] && od -An -t u8 "$opens_file" | tr -d ' ' || echo 0; }

declare -A res
for r in "${routes[@]}"; do
  IFS='|' read -r key fixture method path lua npath _ <<<"$r"
  selected "$key" || continue
  rm -f "$opens_file"
  bench_start_tallyd "$work/$fixture" LD_PRELOAD="$work/open_counter.so" \
    TALLY_BENCH_OPEN_COUNTER="$opens_file"
  for conns in $conns_list; do
    bench_log "tallyd $key c=$conns"
    run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$warmup" >/dev/null
    bench_reset_peak "$tally_pid"
    cpu0=$(bench_cpu_ticks "$tally_pid")
    opens0=$(read_opens)
    line=$(run_wrk "http://127.0.0.1:8080$path" "$lua" "$conns" "$seconds")
    cpu1=$(bench_cpu_ticks "$tally_pid")
    opens1=$(read_opens)
    res[$key,$conns,tally]="$line cpu_ticks=$((cpu1 - cpu0)) opens=$((opens1 - opens0)) hwm_kb=$(bench_status_field "$tally_pid" VmHWM)"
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

# ---- the table ------------------------------------------------------------------------

table() {
  echo "| route | conns | tally req/s | p50 | p99 | non-2xx | CPU s/1k req | peak RSS | db opens/1k req | nginx req/s | nginx p99 | × nginx | p99 ÷ nginx p99 | db ceiling/s | × ceiling |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for r in "${routes[@]}"; do
    IFS='|' read -r key _ _ _ _ _ _ <<<"$r"
    selected "$key" || continue
    for conns in $conns_list; do
      t=${res[$key,$conns,tally]} n=${res[$key,$conns,nginx]}
      threads=$cores
      [ "$conns" -eq 1 ] && threads=1
      awk -v label="${label[$key]}" -v conns="$conns" -v clk="$clk_tck" \
        -v treq="$(field requests "$t")" -v tdur="$(field duration_us "$t")" \
        -v tp50="$(field p50_us "$t")" -v tp99="$(field p99_us "$t")" \
        -v tbad="$(field non2xx "$t")" -v terr="$(field socket_errors "$t")" \
        -v tstat="$(field statuses "$t")" -v cpu="$(field cpu_ticks "$t")" \
        -v opens="$(field opens "$t")" -v hwm="$(field hwm_kb "$t")" \
        -v nreq="$(field requests "$n")" -v ndur="$(field duration_us "$n")" \
        -v np99="$(field p99_us "$n")" -v ceil="${ceiling[$key,$threads]:-0}" '
        function ms(us) { return us >= 10000 ? sprintf("%.1f ms", us / 1000) : sprintf("%.2f ms", us / 1000) }
        BEGIN {
          trps = treq / (tdur / 1e6); nrps = nreq / (ndur / 1e6)
          bad = tbad; if (tbad > 0) bad = tbad " (" tstat ")"
          if (terr > 0) bad = bad ", " terr " socket errors"
          printf "| %s | %d | %.0f | %s | %s | %s | %.3f | %.1f MiB | %.2f | %.0f | %s | %.2f | %.2f | %s | %s |\n",
            label, conns, trps, ms(tp50), ms(tp99), bad, (cpu / clk) / (treq / 1000),
            hwm / 1024, opens / (treq / 1000), nrps, ms(np99), trps / nrps,
            (np99 > 0 ? tp99 / np99 : 0),
            (ceil > 0 ? sprintf("%.0f", ceil) : "-"),
            (ceil > 0 ? sprintf("%.2f", trps / ceil) : "-")
        }'
    done
  done
}

result=$(table)
{
  echo
  echo "tally load results, $(date -u +%Y-%m-%d), $cores cores, $(uname -r)"
  echo "wrk: ${BENCH_WRK_THREADS:-4} threads at 64 connections, 1 at 1; ${seconds}s per point after ${warmup}s warm-up."
  echo "db ceiling: $cores threads for the 64-connection rows, 1 thread for the 1-connection rows."
  echo
  echo "$result"
} | tee "$work/results.md"
[ -n "${BENCH_RESULTS:-}" ] && cp "$work/results.md" "$BENCH_RESULTS"
exit 0
