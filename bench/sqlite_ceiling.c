/* The database ceiling: the SQLite work of one route, in a loop, on many threads, with
 * nothing around it. Each thread opens its own connection and keeps it, so this is
 * about the rate tallyd could reach if HTTP, JSON and the pool cost nothing. The
 * connection is set up as tallyd's pooled ones are (read-write, create, URI names;
 * locking_mode and synchronous NORMAL) but for these differences, kept as they were so
 * that the ceilings stay comparable with earlier runs:
 *   - it opens with SQLITE_OPEN_FULLMUTEX where tallyd opens with SQLITE_OPEN_NOMUTEX
 *     (each thread here uses its own connection, so that mutex is never contended);
 *   - it opens on SQLite's default file layer, without tallyd's layer that takes a
 *     stat around each of our writes and lock changes;
 *   - it waits for a lock with SQLite's own busy handler (PRAGMA busy_timeout, 5 s),
 *     where tallyd sets a handler of its own that pauses 100 µs to 10 ms between tries,
 *     also for at most 5 s;
 *   - each operation prepares, steps and finalises its statements, where tallyd keeps
 *     its prepared statements on each connection and resets them after use.
 *
 * usage: sqlite_ceiling DB ROUTE THREADS SECONDS [NAME PASSWORD]
 *   ROUTE: getTasks | getHistory | login | addTask | completeTask | hash
 *   login needs NAME and PASSWORD; a stored hash is verified with crypt_rn, as the
 *   login route does, so a hashed user's ceiling includes one hash computation.
 *   hash touches no database (DB is ignored): each operation verifies a password
 *   against a hash made once with libxcrypt's default method (yescrypt), the work of
 *   one login of a hashed user.
 *
 * With CEILING_GATE=1 in the environment, inserts take a process-wide mutex around
 * each operation, so writers queue in the process instead of meeting SQLite's lock
 * and sleeping in its busy handler.
 *
 * With CEILING_REOPEN=1, every operation opens its own connection (set up as above)
 * and closes it after: the cost of an operation that finds no idle pooled connection,
 * for comparison with the normal run.
 *
 * With CEILING_POOL=1, the threads share one pool under tallyd's rule instead of each
 * keeping its own connection: an operation takes the most recently released idle
 * connection or opens one when none is idle (a miss), and gives it back after, closing
 * it when 2 are idle already. The line then adds misses=M.
 *
 * The journal is the file's own (PRAGMA journal_mode reads it, it is not set here):
 * tally-admin init makes a write-ahead-log file unless told --journal delete, so an
 * insert ceiling on a file made like tallyd's is the ceiling on that journal.
 *
 * Prints one line:
 *   CEILING route=R threads=T seconds=S ops=N ops_per_s=X failures=F cpu_s=C journal=J
 * where C is the process's user plus system CPU time and J the file's journal mode
 * ("none" for the hash route).
 * and exits 0, or exits 1 when the database cannot be opened or one operation run
 * alone before the threads start fails (a wrong fixture must not pass for a fast one).
 * Operations that fail under contention (a lock wait beyond the busy time-out) are
 * counted in F and not in N. */
#define _GNU_SOURCE
#include <crypt.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum route { GET_TASKS, GET_HISTORY, LOGIN, ADD_TASK, COMPLETE_TASK, HASH };

struct config {
  const char* db;
  enum route route;
  const char* name;
  const char* password;
};

struct worker {
  pthread_t thread;
  const struct config* cfg;
  uint64_t ops;
  uint64_t failures;
  int open_failed;
  sqlite3* conn;
};

static atomic_int stop_flag;
static int gate_writes;
static int reopen_each;
static pthread_mutex_t write_gate = PTHREAD_MUTEX_INITIALIZER;
static pthread_barrier_t start_line;
static char default_hash[CRYPT_OUTPUT_SIZE];
static char journal_mode[16] = "none";

/* tallyd's pool rule: LIFO idle list of at most 2, open on a miss, close the surplus. */
enum { POOL_IDLE_MAX = 2 };
static int pool_rule;
static pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
static sqlite3* pool_idle[POOL_IDLE_MAX];
static int pool_idle_count;
static atomic_ullong pool_misses;

static int open_like_tallyd(const char* path, sqlite3** out) {
  static const char* const settings[] = {
      "PRAGMA busy_timeout = 5000;",
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  sqlite3* db = NULL;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) {
    fprintf(stderr, "sqlite_ceiling: open %s: %s\n", path, db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close_v2(db);
    return 0;
  }
  for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
    if (sqlite3_exec(db, settings[i], NULL, NULL, NULL) != SQLITE_OK) {
      fprintf(stderr, "sqlite_ceiling: %s %s\n", settings[i], sqlite3_errmsg(db));
      sqlite3_close_v2(db);
      return 0;
    }
  }
  *out = db;
  return 1;
}

/* Copies the file's journal mode (wal, delete, ...) into journal_mode. */
static void read_journal_mode(sqlite3* db) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, NULL) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    snprintf(journal_mode, sizeof journal_mode, "%s", (const char*)sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
}

/* Copies every column of the current row out, as tallyd's reading rules do: declared
 * types on the first row, then the storage class and the value of each column. */
static size_t read_row(sqlite3_stmt* st, int first_row, char* text_buf, size_t cap) {
  size_t touched = 0;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    if (first_row) {
      const char* decl = sqlite3_column_decltype(st, i);
      touched += decl ? strlen(decl) : 0;
    }
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: touched += (size_t)(sqlite3_column_int64(st, i) & 1); break;
      case SQLITE_TEXT: {
        const unsigned char* t = sqlite3_column_text(st, i);
        size_t len = (size_t)sqlite3_column_bytes(st, i);
        if (len > cap) len = cap;
        memcpy(text_buf, t, len);
        touched += len;
        break;
      }
      default: touched += (size_t)sqlite3_column_bytes(st, i); break;
    }
  }
  return touched;
}

static int list_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) return 0;
  int n = sqlite3_column_count(st);
  size_t names = 0;
  for (int i = 0; i < n; ++i) names += strlen(sqlite3_column_name(st, i));
  char buf[256];
  int rc, first = 1;
  volatile size_t sink = names;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    sink += read_row(st, first, buf, sizeof buf);
    first = 0;
  }
  (void)sink;
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

/* A stored text that libxcrypt accepts as a setting is a hash: verify by hashing. */
static int password_ok(const char* stored, size_t stored_len, const char* submitted) {
  if (crypt_checksalt(stored) != CRYPT_SALT_OK) {
    return stored_len == strlen(submitted) && memcmp(stored, submitted, stored_len) == 0;
  }
  struct crypt_data* data = calloc(1, sizeof *data);
  if (!data) return 0;
  const char* out = crypt_rn(submitted, stored, data, sizeof *data);
  int ok = out && out[0] != '*' && strcmp(out, stored) == 0;
  free(data);
  return ok;
}

static int login_once(sqlite3* db, const char* name, const char* password) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, "SELECT * FROM users WHERE name=?", -1, &st, NULL) != SQLITE_OK)
    return 0;
  int ok = 0;
  sqlite3_reset(st);
  if (sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_count(st) == 4) {
    char stored[256];
    const unsigned char* t = sqlite3_column_text(st, 1);
    size_t len = (size_t)sqlite3_column_bytes(st, 1);
    if (t && len < sizeof stored) {
      memcpy(stored, t, len);
      stored[len] = '\0';
      char other[256];
      (void)read_row(st, 1, other, sizeof other);
      ok = password_ok(stored, len, password);
    }
  }
  sqlite3_reset(st);
  sqlite3_finalize(st);
  return ok;
}

static int insert_once(sqlite3* db, enum route route, uint64_t n) {
  const char* sql =
      route == ADD_TASK
          ? "INSERT INTO activities (name, points) VALUES (?,?)"
          : "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) return 0;
  sqlite3_reset(st);
  int bound;
  if (route == ADD_TASK) {
    bound = sqlite3_bind_text(st, 1, "Sweep the hall", -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int64(st, 2, 5) == SQLITE_OK;
  } else {
    bound = sqlite3_bind_int64(st, 1, 1) == SQLITE_OK &&
            sqlite3_bind_int64(st, 2, (sqlite3_int64)(n % 10 + 1)) == SQLITE_OK &&
            sqlite3_bind_text(st, 3, "2026-12-20 10:00:00", -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int64(st, 4, 10) == SQLITE_OK;
  }
  int rc = bound ? sqlite3_step(st) : SQLITE_ERROR;
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

static int verify_default_hash(const char* password) {
  struct crypt_data* data = calloc(1, sizeof *data);
  if (!data) return 0;
  const char* out = crypt_rn(password, default_hash, data, sizeof *data);
  int ok = out && strcmp(out, default_hash) == 0;
  free(data);
  return ok;
}

static int make_default_hash(const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(NULL, 0, NULL, 0, setting, sizeof setting)) return 0;
  struct crypt_data data = {0};
  const char* out = crypt_rn(password, setting, &data, sizeof data);
  if (!out || out[0] == '*') return 0;
  snprintf(default_hash, sizeof default_hash, "%s", out);
  return 1;
}

static int run_once(struct worker* w) {
  const struct config* c = w->cfg;
  switch (c->route) {
    case HASH: return verify_default_hash("secret05");
    case GET_TASKS: return list_all(w->conn, "SELECT * FROM activities");
    case GET_HISTORY: return list_all(w->conn, "SELECT * FROM history");
    case LOGIN: return login_once(w->conn, c->name, c->password);
    case ADD_TASK:
    case COMPLETE_TASK: {
      if (!gate_writes) return insert_once(w->conn, c->route, w->ops);
      pthread_mutex_lock(&write_gate);
      int ok = insert_once(w->conn, c->route, w->ops);
      pthread_mutex_unlock(&write_gate);
      return ok;
    }
  }
  return 0;
}

static sqlite3* pool_lease(const char* db) {
  sqlite3* conn = NULL;
  pthread_mutex_lock(&pool_lock);
  if (pool_idle_count > 0) conn = pool_idle[--pool_idle_count];
  pthread_mutex_unlock(&pool_lock);
  if (conn) return conn;
  atomic_fetch_add_explicit(&pool_misses, 1, memory_order_relaxed);
  return open_like_tallyd(db, &conn) ? conn : NULL;
}

static void pool_release(sqlite3* conn) {
  pthread_mutex_lock(&pool_lock);
  if (pool_idle_count < POOL_IDLE_MAX) {
    pool_idle[pool_idle_count++] = conn;
    conn = NULL;
  }
  pthread_mutex_unlock(&pool_lock);
  if (conn) sqlite3_close_v2(conn);
}

static void* work(void* arg) {
  struct worker* w = arg;
  const int needs_db = w->cfg->route != HASH && !pool_rule;
  w->open_failed = needs_db && !open_like_tallyd(w->cfg->db, &w->conn);
  pthread_barrier_wait(&start_line);
  if (w->open_failed) return NULL;
  while (!atomic_load_explicit(&stop_flag, memory_order_relaxed)) {
    if (pool_rule && !(w->conn = pool_lease(w->cfg->db))) {
      w->failures++;
      continue;
    }
    if (reopen_each) {
      sqlite3_close_v2(w->conn);
      w->conn = NULL;
      if (!open_like_tallyd(w->cfg->db, &w->conn)) {
        w->failures++;
        continue;
      }
    }
    if (run_once(w)) {
      w->ops++;
    } else {
      w->failures++;
    }
    if (pool_rule) {
      pool_release(w->conn);
      w->conn = NULL;
    }
  }
  sqlite3_close_v2(w->conn);
  return NULL;
}

static int parse_route(const char* s, enum route* out) {
  static const struct {
    const char* name;
    enum route r;
  } names[] = {
      {"getTasks", GET_TASKS}, {"getHistory", GET_HISTORY},     {"login", LOGIN},
      {"addTask", ADD_TASK},   {"completeTask", COMPLETE_TASK}, {"hash", HASH},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strcmp(s, names[i].name) == 0) {
      *out = names[i].r;
      return 1;
    }
  }
  return 0;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  struct config cfg = {0};
  if (argc < 5 || !parse_route(argv[2], &cfg.route) || (cfg.route == LOGIN && argc < 7)) {
    fprintf(stderr, "usage: sqlite_ceiling DB ROUTE THREADS SECONDS [NAME PASSWORD]\n");
    return 2;
  }
  cfg.db = argv[1];
  int threads = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "sqlite_ceiling: THREADS and SECONDS must be positive\n");
    return 2;
  }
  if (cfg.route == LOGIN) {
    cfg.name = argv[5];
    cfg.password = argv[6];
  }
  /* tallyd turns memory statistics off before its first connection; so do we, since
   * the statistics take a global mutex on every allocation. */
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const char* gate = getenv("CEILING_GATE");
  gate_writes = gate && strcmp(gate, "1") == 0;
  const char* reopen = getenv("CEILING_REOPEN");
  reopen_each = reopen && strcmp(reopen, "1") == 0;
  const char* pool = getenv("CEILING_POOL");
  pool_rule = pool && strcmp(pool, "1") == 0;
  if (cfg.route == HASH && !make_default_hash("secret05")) {
    fprintf(stderr, "sqlite_ceiling: cannot make a default hash\n");
    return 1;
  }

  /* One operation alone first: a fixture that cannot serve the route must fail here,
   * not pass for a fast ceiling. Failures under contention are counted instead. */
  struct worker probe = {.cfg = &cfg};
  if (cfg.route != HASH && !open_like_tallyd(cfg.db, &probe.conn)) return 1;
  if (cfg.route != HASH) read_journal_mode(probe.conn);
  if (!run_once(&probe)) {
    fprintf(stderr, "sqlite_ceiling: %s fails: %s\n", argv[2], sqlite3_errmsg(probe.conn));
    sqlite3_close_v2(probe.conn);
    return 1;
  }
  sqlite3_close_v2(probe.conn);

  struct worker* ws = calloc((size_t)threads, sizeof *ws);
  if (!ws) return 1;
  pthread_barrier_init(&start_line, NULL, (unsigned)threads + 1);
  for (int i = 0; i < threads; ++i) {
    ws[i].cfg = &cfg;
    pthread_create(&ws[i].thread, NULL, work, &ws[i]);
  }
  pthread_barrier_wait(&start_line);
  double start = now_seconds();
  usleep((useconds_t)(seconds * 1e6));
  atomic_store(&stop_flag, 1);
  uint64_t ops = 0, failures = 0;
  int broken = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ws[i].thread, NULL);
    ops += ws[i].ops;
    failures += ws[i].failures;
    broken |= ws[i].open_failed;
  }
  double elapsed = now_seconds() - start;
  free(ws);
  if (broken) return 1;
  for (int i = 0; i < pool_idle_count; ++i) sqlite3_close_v2(pool_idle[i]);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
               (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
  printf(
      "CEILING route=%s threads=%d seconds=%.3f ops=%llu ops_per_s=%.1f failures=%llu "
      "cpu_s=%.3f journal=%s",
      argv[2], threads, elapsed, (unsigned long long)ops, (double)ops / elapsed,
      (unsigned long long)failures, cpu, journal_mode);
  if (pool_rule) printf(" misses=%llu", (unsigned long long)atomic_load(&pool_misses));
  printf("\n");
  return 0;
}
