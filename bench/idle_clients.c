/* Holds many idle keep-alive connections to tallyd for bench/idle.sh. Each connection
 * sends one GET and reads its whole reply (so the server has done real work on it and
 * parked it again to wait for the next request), then stays open.
 *
 * usage: idle_clients PORT COUNT PATH
 * Prints "ready COUNT" once every connection has its reply, then waits for a line (or
 * end of input) on standard input, closes every connection, prints "closed" and exits 0.
 * Exits 1 with a message when a connection, a send or a reply fails; every socket
 * read waits at most 10 s, so a stuck server cannot hang the script. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "loopback_request.h"

static int fail(const char* what, int index) {
  fprintf(stderr, "idle_clients: connection %d: %s: %s\n", index, what,
          errno ? strerror(errno) : "unexpected reply");
  return 0;
}

/* Reads one reply framed by Content-Length; returns 1 when it arrived whole. */
static int read_reply(int fd, int index) {
  char buf[8192];
  size_t have = 0;
  const char* end = NULL;
  while (!end) {
    if (have == sizeof buf) return fail("head too long", index);
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return fail("read head", index);
    have += (size_t)n;
    end = memmem(buf, have, "\r\n\r\n", 4);
  }
  size_t head = (size_t)(end - buf) + 4;
  if (have < 12 || memcmp(buf + 9, "200", 3) != 0) return fail("status", index);
  const char* cl = memmem(buf, head, "\r\nContent-Length: ", 18);
  if (!cl) return fail("no Content-Length", index);
  size_t want = head + (size_t)strtoul(cl + 18, NULL, 10);
  while (have < want) {
    ssize_t n = read(fd, buf, sizeof buf < want - have ? sizeof buf : want - have);
    if (n <= 0) return fail("read body", index);
    have += (size_t)n;
  }
  return have == want ? 1 : fail("bytes after the reply", index);
}

static int open_one(int port, const char* request, int index) {
  const char* failed = "";
  int fd = open_with_request(port, request, 10, 0, &failed);
  if (fd < 0) {
    fail(failed, index);
    return -1;
  }
  errno = 0;
  if (!read_reply(fd, index)) {
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: idle_clients PORT COUNT PATH\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  if (port <= 0 || count <= 0) return 2;
  char request[512];
  snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", argv[3], port);

  int* fds = calloc((size_t)count, sizeof *fds);
  if (!fds) return 1;
  int opened = 0, ok = 1;
  for (; opened < count; ++opened) {
    fds[opened] = open_one(port, request, opened);
    if (fds[opened] < 0) {
      ok = 0;
      break;
    }
  }
  if (ok) {
    printf("ready %d\n", opened);
    fflush(stdout);
    char line[64];
    (void)fgets(line, sizeof line, stdin);
  }
  for (int i = 0; i < opened; ++i) close(fds[i]);
  free(fds);
  if (!ok) return 1;
  printf("closed\n");
  fflush(stdout);
  return 0;
}
