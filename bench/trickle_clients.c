/* Slow clients for bench/slow.sh: SENDERS connections that each send a request head at
 * once and then its body one byte a second, and READERS connections that each send a
 * whole GET and then read the reply one byte a second, through a small receive buffer.
 * A server that gives every such connection a thread of its own shows it in its thread
 * count; one that waits for them without a thread does not.
 *
 * usage: trickle_clients PORT SENDERS SEND_PATH READERS READ_PATH
 * The senders' head announces a body far longer than the run (Content-Length 100000, a
 * JSON value padded with leading blanks), so no body ever completes. Prints "ready
 * senders=S readers=R seconds=T" once every connection is open and has sent its head
 * (S and R count those made; one not made within 30 s is given up), then keeps
 * trickling until a line (or end of input) arrives on standard input, or for at most
 * 600 s, and prints "done sent=N read=M closed=C": the body bytes sent, the reply bytes
 * read and the connections the server closed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { BODY_LENGTH = 100000, MAX_SECONDS = 600, CONNECT_SECONDS = 30 };

/* Starts a non-blocking connect; returns the descriptor, or -1. */
static int start_connect(int port, int small_receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (small_receive_buffer) {
    /* Before connect, so the window the server sees is small from the start. */
    int size = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Opens COUNT connections that each send HEAD once connected, filling fds; waits at
 * most CONNECT_SECONDS in all (a server that accepts nothing more fills the kernel's
 * queue, and the rest would wait for minutes of SYN retries). A connection not made by
 * then is closed and its fd set to -1. Returns the number made. */
static int open_all(int port, int count, const char* head, int small_buffer, int* fds) {
  struct pollfd* p = calloc((size_t)count + 1, sizeof *p);
  if (!p) return 0;
  for (int i = 0; i < count; ++i) {
    fds[i] = start_connect(port, small_buffer);
    p[i] = (struct pollfd){.fd = fds[i], .events = POLLOUT};
  }
  int pending = 0, made = 0;
  for (int i = 0; i < count; ++i) pending += fds[i] >= 0;
  double deadline = now() + CONNECT_SECONDS;
  while (pending > 0 && now() < deadline) {
    if (poll(p, (nfds_t)count, 100) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
      size_t head_len = strlen(head);
      if (err == 0 && send(fds[i], head, head_len, MSG_NOSIGNAL) == (ssize_t)head_len) {
        ++made;
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
      p[i].fd = -1; /* poll skips negative descriptors */
      --pending;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (p[i].fd >= 0) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  free(p);
  return made;
}

/* One second's step: a body byte on every sender, a reply byte off every reader. A
 * connection the server closed is dropped (its descriptor becomes -1). */
static void trickle(int* senders, int n_senders, int* readers, int n_readers, long* sent,
                    long* read_bytes, long* closed) {
  for (int i = 0; i < n_senders; ++i) {
    if (senders[i] < 0) continue;
    ssize_t n = send(senders[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) {
      ++*sent;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      close(senders[i]);
      senders[i] = -1;
      ++*closed;
    }
  }
  for (int i = 0; i < n_readers; ++i) {
    if (readers[i] < 0) continue;
    char byte;
    ssize_t n = recv(readers[i], &byte, 1, MSG_DONTWAIT);
    if (n == 1) {
      ++*read_bytes;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(readers[i]);
      readers[i] = -1;
      ++*closed;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: trickle_clients PORT SENDERS SEND_PATH READERS READ_PATH\n");
    return 2;
  }
  int port = atoi(argv[1]), n_senders = atoi(argv[2]), n_readers = atoi(argv[4]);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  char send_head[512], read_head[512];
  snprintf(send_head, sizeof send_head,
           "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: %d\r\n\r\n",
           argv[3], BODY_LENGTH);
  snprintf(read_head, sizeof read_head, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", argv[5]);
  int* senders = calloc((size_t)n_senders + 1, sizeof *senders);
  int* readers = calloc((size_t)n_readers + 1, sizeof *readers);
  if (!senders || !readers) return 1;
  double start = now();
  int made_senders = open_all(port, n_senders, send_head, 0, senders);
  int made_readers = open_all(port, n_readers, read_head, 1, readers);
  printf("ready senders=%d readers=%d seconds=%.1f\n", made_senders, made_readers, now() - start);
  fflush(stdout);

  long sent = 0, read_bytes = 0, closed = 0;
  struct pollfd in = {.fd = 0, .events = POLLIN};
  for (int second = 0; second < MAX_SECONDS; ++second) {
    trickle(senders, n_senders, readers, n_readers, &sent, &read_bytes, &closed);
    if (poll(&in, 1, 1000) != 0) break; /* a line, end of input or an error: stop */
  }
  printf("done sent=%ld read=%ld closed=%ld\n", sent, read_bytes, closed);
  fflush(stdout);
  for (int i = 0; i < n_senders; ++i)
    if (senders[i] >= 0) close(senders[i]);
  for (int i = 0; i < n_readers; ++i)
    if (readers[i] >= 0) close(readers[i]);
  free(senders);
  free(readers);
  return 0;
}
