/*
 * Formats socket addresses and moves bytes with calls that don't block, leaving the waiting to
 * tally::wait_fd. Both send_all forms end in send_available, which sends until the kernel's buffer
 * is full; send_all then waits for POLLOUT and goes on. The iovec array itself records progress:
 * advance_iovecs edits it in place, so its entries no longer describe the whole message
 * afterwards. On the reading side, close_gracefully alternates drain_input with waits under one
 * deadline.
 */
#include "server/socket.hpp"

#include "base/ascii.hpp"
#include "base/errno_text.hpp"
#include "base/suspend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace tally::server {

std::string format_address(const sockaddr* address) {
  char ip[INET6_ADDRSTRLEN];
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip)) return {};
    return fmt::format("{}:{}", ip, ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip)) return {};
    // The brackets keep the port's colon apart from those inside the address.
    return fmt::format("[{}]:{}", ip, ntohs(v6->sin6_port));
  }
  return {};
}

std::string local_address(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return {};
  return format_address(reinterpret_cast<const sockaddr*>(&storage));
}

std::string peer_address(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return {};
  return format_address(reinterpret_cast<const sockaddr*>(&storage));
}

void tune_accepted_socket(int fd) {
  const int on = 1;
  const int interval = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

std::expected<void, int> send_all(int fd, iovec* iov, int count) {
  for (;;) {
    // iov and count are this call's own copies, passed on by reference, so each round resumes
    // where the last one stopped.
    auto left = send_available(fd, iov, count);
    if (!left) return std::unexpected(left.error());
    if (*left == 0) return {};
    (void)tally::wait_fd(fd, POLLOUT);
  }
}

// With entries of 5, 0 and 10 bytes and done 7, the first two are passed, leaving done 2; the
// third then starts 2 bytes later with 8 left.
void advance_iovecs(iovec*& iov, int& count, std::size_t done) {
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

std::expected<std::size_t, int> send_available(int fd, iovec*& iov, int& count) {
  // Skips leading empty entries, so sendmsg is not called when there is nothing to send.
  advance_iovecs(iov, count, 0);
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(errno);
    }
    advance_iovecs(iov, count, static_cast<std::size_t>(sent));
  }
  return bytes_in(iov, count);
}

std::size_t bytes_in(const iovec* iov, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

std::expected<void, int> send_all(int fd, std::string_view bytes) {
  // The cast only satisfies iovec's type: sending reads the bytes, and advancing moves the
  // pointer, not the data.
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return send_all(fd, &iov, 1);
}

// cap must be above 0, since a read with no room also gives 0, which means end of stream here.
std::expected<std::size_t, int> recv_some(int fd, char* dst, std::size_t cap, bool wait) {
  for (;;) {
    ssize_t got = recv(fd, dst, cap, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (!wait || (errno != EAGAIN && errno != EWOULDBLOCK)) return std::unexpected(errno);
    (void)tally::wait_fd(fd, POLLIN);
  }
}

bool drain_input(int fd) {
  char sink[4096];
  for (;;) {
    const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    // errno counts only when got is negative; at 0 it may be left over from an earlier call.
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void close_gracefully(int fd) {
  shutdown(fd, SHUT_WR);
  // Set once before the loop, so input that arrives doesn't restart the linger.
  const auto deadline = SteadyClock::now() + closing_linger;
  while (!drain_input(fd) && tally::wait_fd(fd, POLLIN, deadline)) {
  }
  ::close(fd);
}

}  // namespace tally::server
