/* Counts the SQLite connections a process opens, from outside it: preloaded into tallyd
 * (LD_PRELOAD), it wraps sqlite3_open_v2 and adds one to a 64-bit counter kept in the
 * file that TALLY_BENCH_OPEN_COUNTER names. The file is mapped shared, so the load
 * script reads the count at any moment with od, also after tallyd has been killed.
 * Every open is a pool miss: a request that found no idle connection.
 *
 * Without the variable, or when the file cannot be mapped, it only passes calls on.
 * Build: gcc -O2 -shared -fPIC -o open_counter.so open_counter.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct sqlite3;
struct sqlite3_vfs;
typedef int (*open_fn)(const char*, struct sqlite3**, int, const char*);

static _Atomic uint64_t* counter;
static open_fn real_open;

/* dlsym gives an object pointer; copying its bytes is the portable way to a function
 * pointer. */
static open_fn lookup_real_open(void) {
  void* sym = dlsym(RTLD_NEXT, "sqlite3_open_v2");
  open_fn fn;
  memcpy(&fn, &sym, sizeof fn);
  return fn;
}

__attribute__((constructor)) static void map_counter(void) {
  real_open = lookup_real_open();
  const char* path = getenv("TALLY_BENCH_OPEN_COUNTER");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t)) == 0) {
    void* p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counter = p;
  }
  close(fd);
}

int sqlite3_open_v2(const char* filename, struct sqlite3** db, int flags, const char* vfs) {
  if (counter) atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
  if (!real_open) real_open = lookup_real_open();
  if (!real_open) return 1; /* SQLITE_ERROR: no SQLite library behind us */
  return real_open(filename, db, flags, vfs);
}
