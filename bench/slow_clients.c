/* Slow readers for bench/listing_memory.sh. Opens COUNT connections to tallyd, sends
 * "GET PATH" on every one of them at once, waits WAIT seconds without reading, then
 * reads every reply to its end, one connection after another. Each client's receive
 * buffer is kept small (SO_RCVBUF 16 KiB), so the reply cannot hide in the kernel: while
 * the clients wait, tallyd holds what it has built.
 *
 * usage: slow_clients PORT COUNT PATH WAIT
 * Prints "replies COUNT body_bytes B status S" when every reply arrived whole, with the
 * same status and the same body size (B, after chunked decoding), and exits 0; exits 1
 * with a message otherwise. Every socket read waits at most 60 s. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "loopback_request.h"

static int fail(const char* what, int index) {
  fprintf(stderr, "slow_clients: connection %d: %s: %s\n", index, what,
          errno ? strerror(errno) : "unexpected reply");
  return -1;
}

static int open_and_ask(int port, const char* request, int index) {
  const char* failed = "";
  int fd = open_with_request(port, request, 60, 16 * 1024, &failed);
  if (fd < 0) fail(failed, index);
  return fd;
}

/* Reads everything up to the server's close (the request asked for it). */
static char* read_all(int fd, size_t* size, int index) {
  size_t cap = 1 << 20, have = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (!buf) return NULL;
    if (have == cap) buf = realloc(buf, cap *= 2);
    if (!buf) return NULL;
    ssize_t n = read(fd, buf + have, cap - have);
    if (n == 0) break;
    if (n < 0) {
      fail("read", index);
      free(buf);
      return NULL;
    }
    have += (size_t)n;
  }
  *size = have;
  return buf;
}

/* The body's size after chunked decoding, or -1 when the framing is broken. */
static long chunked_body_size(const char* p, const char* end) {
  long body = 0;
  for (;;) {
    char* after;
    unsigned long n = strtoul(p, &after, 16);
    if (after == p || end - after < 2 || memcmp(after, "\r\n", 2) != 0) return -1;
    p = after + 2;
    if (n == 0) return end - p == 2 && memcmp(p, "\r\n", 2) == 0 ? body : -1;
    if ((unsigned long)(end - p) < n + 2 || memcmp(p + n, "\r\n", 2) != 0) return -1;
    body += (long)n;
    p += n + 2;
  }
}

/* The body's size, or -1; *status gets the status code. */
static long reply_body_size(const char* reply, size_t size, int* status, int index) {
  const char* end = reply + size;
  const char* head_end = memmem(reply, size, "\r\n\r\n", 4);
  if (!head_end || size < 12) return fail("no reply head", index);
  *status = atoi(reply + 9);
  const char* body = head_end + 4;
  size_t head = (size_t)(body - reply);
  if (memmem(reply, head, "\r\nTransfer-Encoding: chunked\r\n", 30)) {
    long n = chunked_body_size(body, end);
    return n < 0 ? fail("chunked framing", index) : n;
  }
  const char* cl = memmem(reply, head, "\r\nContent-Length: ", 18);
  if (!cl || strtol(cl + 18, NULL, 10) != end - body) return fail("body length", index);
  return end - body;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: slow_clients PORT COUNT PATH WAIT\n");
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  double wait = atof(argv[4]);
  char request[512];
  snprintf(request, sizeof request,
           "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", argv[3]);
  int* fds = calloc((size_t)count, sizeof *fds);
  if (!fds) return 1;
  for (int i = 0; i < count; ++i) {
    fds[i] = open_and_ask(port, request, i);
    if (fds[i] < 0) return 1;
  }
  usleep((useconds_t)(wait * 1e6));
  long first_size = -1;
  int first_status = 0;
  for (int i = 0; i < count; ++i) {
    size_t size = 0;
    char* reply = read_all(fds[i], &size, i);
    close(fds[i]);
    if (!reply) return 1;
    int status = 0;
    long body = reply_body_size(reply, size, &status, i);
    free(reply);
    if (body < 0) return 1;
    if (i == 0) {
      first_size = body;
      first_status = status;
    } else if (body != first_size || status != first_status) {
      errno = 0;
      fail("a reply differs from the first", i);
      return 1;
    }
  }
  printf("replies %d body_bytes %ld status %d\n", count, first_size, first_status);
  free(fds);
  return 0;
}
