# Shared by bench/load.sh and bench/idle.sh: building, fixture databases, starting and
# stopping tallyd, reading a process's counters from /proc. Source it; it defines
# functions only, plus the paths below.
#
# Every process started here is recorded in bench_pids and stopped by bench_stop_all
# (by PID, never by name), which the scripts run from their EXIT trap.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)
bench_pids=()

# The measured routes, one per line:
# key | fixture | method | path | wrk script | nginx path | ceiling route and args
routes=(
  "tasks10|tasks10|GET|/getTasks|statuses.lua|/getTasks|getTasks"
  "tasks1000|tasks1000|GET|/getTasks|statuses.lua|/getTasks1000|getTasks"
  "history100|tasks10|GET|/getHistory|statuses.lua|/getHistory|getHistory"
  "history20000|history20000|GET|/getHistory|statuses.lua|/getHistory20000|getHistory"
  "login_plain|tasks10|POST|/login|login_plain.lua|/login|login user050 pw050"
  "login_hashed|tasks10|POST|/login|login_hashed.lua|/loginHashed|login hashed05 secret05"
  "addTask|writes|POST|/addTask|add_task.lua|/addTask|addTask"
  "completeTask|writes|POST|/completeTask|complete_task.lua|/completeTask|completeTask"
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

# bench_make_db PATH TASKS USERS HASHED HISTORY
# A database made by tally-admin init, with TASKS tasks, USERS users userNNN whose
# password is the text pwNNN, HASHED users hashedNN (password secretNN) added through
# tally-admin add-user, so their passwords are yescrypt hashes, and HISTORY history rows.
bench_make_db() {
  local db=$1 tasks=$2 users=$3 hashed=$4 history=$5
  mkdir -p "$(dirname "$db")"
  "$bin_dir/tally-admin" init --db "$db" >/dev/null
  sqlite3 "$db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $tasks)
  INSERT INTO activities (name, points)
  SELECT printf('Task number %d', i), i % 50 + 1 FROM n WHERE $tasks > 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $users)
  INSERT INTO users (name, password, uid, role)
  SELECT printf('user%03d', i), printf('pw%03d', i), i, 'user' FROM n WHERE $users > 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $history)
  INSERT INTO history (uid, taskid, time, pointsGained)
  SELECT i % 100 + 1, i % 10 + 1, printf('2026-12-%02d 10:%02d:00', i % 28 + 1, i % 60),
         i % 50 + 1 FROM n WHERE $history > 0;
COMMIT;
SQL
  local i
  for ((i = 1; i <= hashed; i++)); do
    printf 'secret%02d\n' "$i" |
      "$bin_dir/tally-admin" add-user "$(printf 'hashed%02d' "$i")" --role user \
        --uid $((users + i)) --db "$db" >/dev/null
  done
}

# bench_add_history DB TOTAL: adds history rows, numbered on from the rows already there
# in the pattern of bench_make_db, until DB holds TOTAL.
bench_add_history() {
  sqlite3 "$1" "WITH RECURSIVE n(i) AS (
      SELECT (SELECT count(*) FROM history) + 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO history (uid, taskid, time, pointsGained)
    SELECT i % 100 + 1, i % 10 + 1, printf('2026-12-%02d 10:%02d:00', i % 28 + 1, i % 60),
           i % 50 + 1 FROM n WHERE i <= $2;"
}

# bench_make_fixtures DIR: the run directories of the load test, each holding
# database/data.db with 100 plain-text users, 10 hashed users and 100 history rows:
#   DIR/tasks10, DIR/tasks1000   10 and 1,000 tasks
#   DIR/history20000             10 tasks and 20,000 history rows
#   DIR/writes, DIR/ceiling_writes  copies of tasks10 that the inserts grow
bench_make_fixtures() {
  local dir=$1 f n
  bench_log "making fixture databases in $dir"
  bench_make_db "$dir/base.db" 0 100 10 100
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

# Waits (bounded) until nothing listens on 127.0.0.1:PORT; another helper may be using
# it for a while. Fails after TIMEOUT seconds.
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
  if [ -n "${BENCH_KEEP:-}" ]; then bench_log "kept $work"; else rm -rf "$work"; fi
}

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
  (cd "$dir" && exec env TALLY_MODE=release "$@" "$bin_dir/tallyd" >stdout.log 2>stderr.log) &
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
    BENCH_WRK_DIR="$bench_dir/wrk" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency \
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

# Resets VmHWM to the current RSS, so the next reading is the peak of what follows.
bench_reset_peak() {
  echo 5 >"/proc/$1/clear_refs"
}

# Resident memory of a process by kind, in kB, from /proc/PID/smaps: "stacks=N
# arenas=N heap=N files=N other=N". Thread stacks are the anonymous mappings of
# 200-300 KiB (tallyd gives each connection thread a 256 KiB stack); arenas are glibc's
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
