# Shared by the bench scripts: the private network namespace, the cores each side runs
# on, building, fixture databases, starting and stopping tallyd, reading a process's
# counters from /proc, and the helpers of the result tables. Source it; it defines
# functions only, plus the paths and settings below.
#
# Every process started here is recorded in bench_pids and stopped by bench_stop_all
# (by PID, never by name), which the scripts run from their EXIT trap.
#
# Environment read here:
#   BENCH_SERVER_CPUS  cores (a taskset list, e.g. 0-10) for tallyd and for what it is
#                      compared with: nginx and the SQLite and hash ceilings (default: all)
#   BENCH_CLIENT_CPUS  cores for wrk and the other clients (default: all)

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)
bench_pids=()

# The measured routes, one per line:
# key | fixture | method | path | wrk script | nginx path | ceiling: kind and sqlite_ceiling args
# The ceiling kind says what bounds the route: nginx serving the same bytes, the bare
# SQLite work (sqlite), the SQLite insert on the same journal (insert), or password
# verifications (hash: every login spends one, known name or not).
routes=(
  "tasks10|tasks10|GET|/getTasks|statuses.lua|/getTasks|nginx"
  "tasks1000|tasks1000|GET|/getTasks|statuses.lua|/getTasks1000|sqlite getTasks"
  "history100|tasks10|GET|/getHistory|statuses.lua|/getHistory|nginx"
  "history20000|history20000|GET|/getHistory|statuses.lua|/getHistory20000|sqlite getHistory"
  "login_plain|tasks10|POST|/login|login_plain.lua|/login|hash"
  "login_hashed|tasks10|POST|/login|login_hashed.lua|/loginHashed|hash"
  "addTask|writes|POST|/addTask|add_task.lua|/addTask|insert addTask"
  "completeTask|writes|POST|/completeTask|complete_task.lua|/completeTask|insert completeTask"
)
declare -A label=(
  [tasks10]="GET /getTasks (10 rows)" [tasks1000]="GET /getTasks (1,000 rows)"
  [history100]="GET /getHistory (100 rows)" [history20000]="GET /getHistory (20,000 rows)"
  [login_plain]="POST /login (plain text)"
  [login_hashed]="POST /login (yescrypt)" [addTask]="POST /addTask"
  [completeTask]="POST /completeTask"
)

bench_log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
bench_die() { bench_log "error: $*"; exit 1; }

server_cpus=${BENCH_SERVER_CPUS:-}
client_cpus=${BENCH_CLIENT_CPUS:-}
# The command words that put a command on each side's cores: exec "${client_pin[@]}"
# CMD... keeps the PID of a background subshell the command's own.
server_pin=() client_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$client_cpus" ] && client_pin=(taskset -c "$client_cpus")
# on_server CMD...: runs CMD on the server's cores; on_client CMD...: on the clients'.
on_server() { "${server_pin[@]}" "$@"; }
on_client() { "${client_pin[@]}" "$@"; }
# The number of cores the server side may run on: what tallyd should size itself by.
server_cores=$(on_server nproc)
server_first_cpu=$(on_server awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status)
server_first_cpu=${server_first_cpu%%[-,]*}

# bench_enter_netns "$@": called first thing by a script run on its own. Installs what
# the benchmark needs while the network is still there, then runs the script again in
# a private network namespace with only loopback up, so that port 8080 and nginx's port
# can never meet another server's. A script started from one that is already inside
# (BENCH_NETNS set) carries on.
bench_enter_netns() {
  [ -n "${BENCH_NETNS:-}" ] && return 0
  bash "$repo_dir/scripts/install-deps" bench
  local user_ns=()
  [ "$(id -u)" -eq 0 ] || user_ns=(-r)  # without root, a user namespace maps us to it
  export BENCH_NETNS=1
  exec unshare "${user_ns[@]}" -n -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
}

# field NAME LINE: the value of NAME=VALUE in a summary line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }
# Requests per second of a wrk BENCH line.
rps() { awk -v n="$(field requests "$1")" -v d="$(field duration_us "$1")" 'BEGIN { printf "%.0f", (d > 0 ? n / (d / 1e6) : 0) }'; }
# A time in microseconds as milliseconds, or seconds when long.
ms() {
  awk -v us="$1" 'BEGIN {
    if (us >= 1e6) printf "%.2f s", us / 1e6
    else printf (us >= 10000 ? "%.1f ms" : "%.2f ms"), us / 1000 }'
}
# ratio A B: A ÷ B to two decimals, or "-" when B is not positive.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
# mark VALUE OP BOUND: "✓" when VALUE OP BOUND holds (OP is <= or >=), "✗" when not,
# "?" when either is not a number.
mark() {
  awk -v v="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (v !~ /^-?[0-9.]+$/ || b !~ /^-?[0-9.]+$/) { print "?"; exit }
    ok = (op == "<=") ? (v + 0 <= b + 0) : (v + 0 >= b + 0)
    print (ok ? "✓" : "✗") }'
}
# The tree the scripts run from, for the head line of each result.
bench_tree() { git -C "$repo_dir" describe --always --dirty 2>/dev/null || echo unknown; }

# Installs what is missing and builds tallyd and tally-admin. BENCH_BUILD_DIR names an
# already configured release build directory to use instead of the release preset.
# Sets bin_dir.
bench_build() {
  bash "$repo_dir/scripts/install-deps" bench
  if [ -n "${BENCH_BUILD_DIR:-}" ]; then
    bin_dir=$(cd "$BENCH_BUILD_DIR" && pwd)
    cmake --build "$bin_dir" --target tallyd tally-admin >&2
  else
    (cd "$repo_dir" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target tallyd tally-admin >&2)
    bin_dir="$repo_dir/build/release"
  fi
  [ -x "$bin_dir/tallyd" ] && [ -x "$bin_dir/tally-admin" ] || bench_die "no tallyd in $bin_dir"
}

# bench_make_db PATH TASKS USERS HASHED HISTORY [JOURNAL]
# A database made by tally-admin init (with --journal JOURNAL when given), with TASKS tasks, USERS users userNNN whose
# password is the text pwNNN, HASHED users hashedNN (password secretNN) added through
# tally-admin add-user, so their passwords are yescrypt hashes, and HISTORY history rows.
bench_make_db() {
  local db=$1 tasks=$2 users=$3 hashed=$4 history=$5 journal=()
  [ -n "${6:-}" ] && journal=(--journal "$6")
  mkdir -p "$(dirname "$db")"
  "$bin_dir/tally-admin" init "${journal[@]}" --db "$db" >/dev/null
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
  INSERT INTO activities (name, points)
  SELECT printf('Task number %d', i), i % 50 + 1 FROM n WHERE $tasks > 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $users)
  INSERT INTO users (name, password, uid, role)
  SELECT printf('user%03d', i), printf('pw%03d', i), i, 'user' FROM n WHERE $users > 0;
COMMIT;
SQL
  bench_add_history "$db" "$history"
  local i
  for ((i = 1; i <= hashed; i++)); do
    printf 'secret%02d\n' "$i" |
      "$bin_dir/tally-admin" add-user "$(printf 'hashed%02d' "$i")" --role user \
        --uid $((users + i)) --db "$db" >/dev/null
  done
}

# bench_add_history DB TOTAL: adds history rows, numbered on from the rows already there,
# until DB holds TOTAL: user i % 100 + 1, task i % 10 + 1, a time in December 2026.
bench_add_history() {
  sqlite3 "$1" "WITH RECURSIVE n(i) AS (
      SELECT (SELECT count(*) FROM history) + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO history (uid, taskid, time, pointsGained)
    SELECT i % 100 + 1, i % 10 + 1, printf('2026-12-%02d 10:%02d:00', i % 28 + 1, i % 60),
           i % 50 + 1 FROM n WHERE i <= $2;"
}

# bench_make_fixtures DIR [JOURNAL]: the run directories of the load test, each holding
# database/data.db with 100 plain-text users, 10 hashed users and 100 history rows:
#   DIR/tasks10, DIR/tasks1000   10 and 1,000 tasks
#   DIR/history20000             10 tasks and 20,000 history rows
#   DIR/writes, DIR/ceiling_writes  copies of tasks10 that the inserts grow
# all in the journal mode tally-admin init gives them (--journal JOURNAL when given).
bench_make_fixtures() {
  local dir=$1 f n
  bench_log "making fixture databases in $dir${2:+ (journal $2)}"
  bench_make_db "$dir/base.db" 0 100 10 100 "${2:-}"
  for f in tasks10 tasks1000 history20000 writes ceiling_writes; do mkdir -p "$dir/$f/database"; done
  for n in 10 1000; do
    cp "$dir/base.db" "$dir/tasks$n/database/data.db"
    sqlite3 "$dir/tasks$n/database/data.db" \
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $n)
       INSERT INTO activities (name, points) SELECT printf('Task number %d', i), i % 50 + 1 FROM n;"
  done
  cp "$dir/tasks10/database/data.db" "$dir/history20000/database/data.db"
  bench_add_history "$dir/history20000/database/data.db" 20000
  cp "$dir/tasks10/database/data.db" "$dir/writes/database/data.db"
  cp "$dir/tasks10/database/data.db" "$dir/ceiling_writes/database/data.db"
}

# Makes the scratch directory $work (NAME in its name) and arranges that, however the
# script ends, every process it started through bench_start_tallyd is stopped and the
# directory removed (kept, and its path printed, with BENCH_KEEP).
bench_make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tally-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
bench_cleanup() {
  bench_stop_all
  bench_uncap
  if [ -n "${BENCH_KEEP:-}" ]; then bench_log "kept $work"; else rm -rf "$work"; fi
}

# Waits (bounded) until nothing listens on 127.0.0.1:PORT, as when a server we stopped
# has not let go of it yet. Fails after TIMEOUT seconds.
bench_wait_port_free() {
  local port=$1 timeout=${2:-180} waited=0
  while ss -Hltn "sport = :$port" | grep -q .; do
    [ "$waited" -eq 0 ] && bench_log "port $port is busy; waiting up to ${timeout}s"
    [ "$waited" -ge "$timeout" ] && return 1
    sleep 1
    waited=$((waited + 1))
  done
}

# bench_start_tallyd DIR [ENV=VALUE...]: starts tallyd in DIR (which holds
# database/data.db) with TALLY_MODE=release, stdout and stderr to files in DIR, and
# waits until it answers. Sets tally_pid.
bench_start_tallyd() {
  local dir=$1
  shift
  bench_wait_port_free 8080 || bench_die "port 8080 stays busy"
  # taskset and env both exec, so tally_pid is tallyd's own.
  (cd "$dir" && exec "${server_pin[@]}" env TALLY_MODE=release "$@" "$bin_dir/tallyd" >stdout.log 2>stderr.log) &
  tally_pid=$!
  bench_pids+=("$tally_pid")
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$tally_pid" 2>/dev/null || bench_die "tallyd exited at start: $(cat "$dir/stderr.log")"
    if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/getTasks; then
      # Ours, not another helper's that took the port between the check and the bind.
      ss -Hltnp "sport = :8080" | grep -q "pid=$tally_pid," && return 0
      bench_die "something else answers on 8080"
    fi
    sleep 0.05
  done
  bench_die "tallyd did not answer within 10 s"
}

# Stops one process we started and waits for it; no-op for a PID already gone.
bench_stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local keep=() p
  for p in "${bench_pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  bench_pids=("${keep[@]}")
}

bench_stop_all() {
  local p
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bench_pids=()
}

# run_wrk URL LUA CONNS SECONDS: runs wrk with bench/wrk/LUA and prints its BENCH
# summary line plus " wrk_ticks=N", the CPU time wrk used. BENCH_WRK_THREADS threads
# (default 4), never more than connections; a reply slower than BENCH_WRK_TIMEOUT
# (default 10s, above SQLite's 5 s busy time-out) counts as a socket error.
run_wrk() {
  local url=$1 lua=$2 conns=$3 secs=$4 threads=${BENCH_WRK_THREADS:-4}
  [ "$conns" -lt "$threads" ] && threads=$conns
  (
    BENCH_WRK_DIR="$bench_dir/wrk" on_client wrk -t "$threads" -c "$conns" -d "${secs}s" --latency \
      --timeout "${BENCH_WRK_TIMEOUT:-10s}" -s "$bench_dir/wrk/$lua" "$url" |
      grep '^BENCH ' | tr -d '\n'
    # A subshell's reaped children's times (cutime, cstime) are wrk's, plus grep's.
    read -r stat <"/proc/$BASHPID/stat"
    stat=${stat##*) }
    awk '{ printf " wrk_ticks=%d\n", $14 + $15 }' <<<"$stat"
  )
}

# CPU time the whole machine spent busy (not idle, not waiting for I/O), in ticks.
bench_machine_busy_ticks() {
  awk '$1 == "cpu" { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}

# CPU time of a process, user plus system, in clock ticks. The command name is skipped
# up to its closing parenthesis, since a name may hold blanks.
bench_cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat")
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}

# A field of /proc/PID/status without its unit: VmHWM, VmRSS (kB), Threads.
bench_status_field() {
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# bench_wait_threads PID TARGET: waits (at most 20 s) until the process has no more than
# TARGET threads, as when its connections have ended; fails if it never gets there.
bench_wait_threads() {
  local i
  for ((i = 0; i < 400; i++)); do
    [ "$(bench_status_field "$1" Threads)" -le "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

# bench_wait_threads_settle PID: waits (at most 20 s) until the thread count of PID has
# stayed the same for half a second, as when the connections of a request just served
# have ended and its workers are back waiting; the resting count differs between
# designs, so no number is assumed.
bench_wait_threads_settle() {
  local i last="" now same=0
  for ((i = 0; i < 400; i++)); do
    now=$(bench_status_field "$1" Threads)
    if [ "$now" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -ge 10 ] && return 0
    else
      same=0 last=$now
    fi
    sleep 0.05
  done
  return 1
}

# Resets VmHWM to the current RSS, so the next reading is the peak of what follows.
bench_reset_peak() {
  echo 5 >"/proc/$1/clear_refs"
}

# Resident memory of a process by kind, in kB, from /proc/PID/smaps: "stacks=N
# arenas=N heap=N files=N other=N". Thread stacks are the anonymous mappings of
# 200-300 KiB (tallyd's worker threads and request fibers have 256 KiB stacks); arenas are glibc's
# per-thread malloc arenas, anonymous mappings that start on a 64 MiB boundary; heap
# is [heap], the main arena.
bench_rss_by_kind() {
  awk '
    function aligned_64m(addr,   n, d) {
      n = length(addr)
      if (n < 7 || substr(addr, n - 5) != "000000") return 0
      d = substr(addr, n - 6, 1)
      return d == "0" || d == "4" || d == "8" || d == "c"
    }
    /^[0-9a-f]+-[0-9a-f]+ / { path = $6; split($1, range, "-"); start = range[1]; next }
    $1 == "Size:" {
      if (path == "[heap]") kind = "heap"
      else if (path ~ /^\//) kind = "files"
      else if (path == "" && aligned_64m(start)) kind = "arenas"
      else if (path == "" && $2 >= 200 && $2 <= 300) kind = "stacks"
      else kind = "other"
    }
    $1 == "Rss:" { kb[kind] += $2 }
    END {
      printf "stacks=%d arenas=%d heap=%d files=%d other=%d\n",
        kb["stacks"], kb["arenas"], kb["heap"], kb["files"], kb["other"]
    }' "/proc/$1/smaps"
}

# bench_sample_threads PID FROM TO FILE: in the background, from FROM to TO seconds from
# now, samples the thread count of PID every 0.1 s; FILE then holds "max=N median=M".
# Sets sampler_pid (wait for it before reading FILE).
bench_sample_threads() {
  local pid=$1 from=$2 to=$3 file=$4
  (
    sleep "$from"
    end=$(awk -v n="$(date +%s.%N)" -v d="$to" -v f="$from" 'BEGIN { printf "%.3f", n + d - f }')
    while awk -v n="$(date +%s.%N)" -v e="$end" 'BEGIN { exit !(n < e) }'; do
      awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status" 2>/dev/null || break
      sleep 0.1
    done | sort -n | awk '{ v[NR] = $1 } END {
      if (NR == 0) print "max=- median=-"
      else printf "max=%d median=%d\n", v[NR], v[int((NR + 1) / 2)] }' >"$file"
  ) &
  sampler_pid=$!
}

# A pids cgroup that caps tallyd's tasks the way a unit's TasksMax does. bench_cap_tasks
# PID MAX moves PID into a new cgroup holding at most MAX tasks and sets capped_cgroup;
# returns 1 (and leaves things as they were) where cgroups cannot be written.
# bench_uncap removes the cgroup once the process in it has ended.
capped_cgroup=""
bench_cap_tasks() {
  local root=/sys/fs/cgroup/pids dir
  [ -d "$root" ] && [ -w "$root" ] || root=/sys/fs/cgroup
  [ -w "$root" ] || return 1
  dir="$root/tally-bench-$$"
  mkdir -p "$dir" 2>/dev/null || return 1
  if ! { echo "$2" >"$dir/pids.max" && echo "$1" >"$dir/cgroup.procs"; } 2>/dev/null; then
    rmdir "$dir" 2>/dev/null
    return 1
  fi
  capped_cgroup=$dir
}
bench_uncap() {
  [ -n "$capped_cgroup" ] || return 0
  rmdir "$capped_cgroup" 2>/dev/null || true
  capped_cgroup=""
}
