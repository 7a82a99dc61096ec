/* The opening both benchmark clients share: a socket to tallyd on the loopback address
 * with send and receive time-outs, and one request written whole. */
#ifndef TALLY_BENCH_LOOPBACK_REQUEST_H
#define TALLY_BENCH_LOOPBACK_REQUEST_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* The caller reports the failure after this, with errno as the failed call left it. */
static void close_keeping_errno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

/* The connected socket with request sent, or -1 with *failed naming the step ("socket",
 * "connect", "send") and errno its cause. A receive_buffer above 0 sets SO_RCVBUF first,
 * so that a reader that does not read holds back the server soon. */
static int open_with_request(int port, const char* request, int timeout_seconds, int receive_buffer,
                             const char** failed) {
  errno = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *failed = "socket";
    return -1;
  }
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  struct timeval tv = {.tv_sec = timeout_seconds};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    *failed = "connect";
    close_keeping_errno(fd);
    return -1;
  }
  size_t len = strlen(request);
  if (write(fd, request, len) != (ssize_t)len) {
    *failed = "send";
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

#endif
