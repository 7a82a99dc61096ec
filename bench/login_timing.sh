#!/usr/bin/env bash
# Login timing: whether the time of a failed login tells what the name holds.
# Sends ROUNDS rounds of three failed logins, interleaved (an unknown name, a hashed
# user with a wrong password, a plain-text user with a wrong password), one request at
# a time, and prints the median and 90th percentile of each kind. Then sends TRIES
# logins to a user whose stored hash is $6$rounds=3000000$ (far beyond what tally-admin
# writes) and prints the latency and tallyd's CPU time per try.
#
# usage: bench/login_timing.sh [ROUNDS [TRIES]]     (default: 200 5)
# It runs itself in a private network namespace (bench_enter_netns), so its port 8080
# meets no other server's.
# Environment: BENCH_BUILD_DIR, a configured release build directory to use instead of
# the release preset (to time another tree); BENCH_SERVER_CPUS, tallyd's cores (as for
# bench/load.sh); BENCH_KEEP keeps the work directory.
set -euo pipefail
{
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_enter_netns "$@"

rounds=${1:-200}
tries=${2:-5}
bench_make_work login-timing

bench_build

# 100 plain-text users, 10 hashed ones (tally-admin add-user), and a hash of "right"
# with 3,000,000 rounds (made once beforehand: it takes about 1.5 s).
bench_make_db "$work/database/data.db" 0 100 10 0
# shellcheck disable=SC2016 # the dollars are the hash's own
over_cost='$6$rounds=3000000$overcost$dZ7t/WUU28JRunmjKeSXpQD1QAD7YgooGEmisYN3kfmA7mMEcXaqh.8AwqREgTgK0slE.cKPJJJub/jZsF7YN.'
sqlite3 "$work/database/data.db" "INSERT INTO users VALUES ('slow', '$over_cost', 999, 'user');"
bench_start_tallyd "$work"

# Prints the status and the seconds one login took, as curl measures it (connect to
# last byte).
login() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 30 -H 'Content-Type: application/json' \
    --data "{\"name\": \"$1\", \"password\": \"$2\"}" http://127.0.0.1:8080/login
}

rm -f "$work/unknown" "$work/hashed" "$work/plain"
for ((i = 1; i <= rounds; i++)); do
  login "nobody$i" "wrong" >>"$work/unknown"
  login "hashed0$((i % 9 + 1))" "wrong" >>"$work/hashed"
  login "user0$((i % 90 + 10))" "wrong" >>"$work/plain"
done

# The median and 90th percentile of the times in a file of login lines, in ms.
percentiles() {
  awk '{ print $2 }' "$1" | sort -n | awk '{ v[NR] = $1 } END {
    printf "median %.2f ms, p90 %.2f ms (n=%d)", 1000 * v[int((NR + 1) / 2)], 1000 * v[int(NR * 0.9)], NR }'
}

# The tree the build was made from, which is not this script's when BENCH_BUILD_DIR
# points at another checkout.
src_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$bin_dir/CMakeCache.txt")
echo "tally login timing, $(date -u +%Y-%m-%d), $(nproc) cores, tree $(git -C "${src_dir:-$repo_dir}" describe --always --dirty 2>/dev/null || echo unknown), build $bin_dir"
echo "unknown name:               $(percentiles "$work/unknown")"
echo "hashed user, wrong password: $(percentiles "$work/hashed")"
echo "plain user, wrong password:  $(percentiles "$work/plain")"

ticks_per_s=$(getconf CLK_TCK)
for ((i = 1; i <= tries; i++)); do
  before=$(bench_cpu_ticks "$tally_pid")
  read -r code secs < <(login slow right)
  after=$(bench_cpu_ticks "$tally_pid")
  awk -v c="$code" -v s="$secs" -v t=$((after - before)) -v hz="$ticks_per_s" \
    'BEGIN { printf "over-cost $6$rounds=3000000$ user, right password: %s in %.1f ms, tallyd CPU %.0f ms\n", c, 1000 * s, 1000 * t / hz }'
done

# An ordinary login sent while as many over-cost tries as there are hash slots are
# running (the gate has one slot per core tallyd may run on).
slots=$server_cores
tries_pids=()
for ((i = 1; i <= slots; i++)); do
  login slow right >/dev/null &
  tries_pids+=($!)
done
sleep 0.2
read -r code secs < <(login hashed01 secret01)
wait "${tries_pids[@]}"  # not tallyd, which is a child too
awk -v c="$code" -v s="$secs" -v n="$slots" \
  'BEGIN { printf "hashed user, right password, behind %d over-cost tries: %s in %.1f ms\n", n, c, 1000 * s }'
}
