#pragma once
// Thin wrappers over the socket calls the server makes, giving errno values instead of
// -1 and the operator-facing texts of failures. No state; every function is thread-safe.
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tally::server {

// "ip:port" for IPv4, "[ip]:port" for IPv6; "" for any other family.
std::string format_address(const sockaddr* address);
// The local or remote end of a connected socket in the same form; "" on failure.
std::string local_address(int fd);
std::string peer_address(int fd);

// TCP_NODELAY, and keep-alive probes after 15 s idle every 15 s. Failures are ignored:
// the connection works without them.
void tune_accepted_socket(int fd);

// Every wait here goes through tally::wait_fd: on a request's fiber it suspends the
// request, elsewhere it blocks the thread. The calls themselves never block.

// Sends every byte of the iovecs (retrying short writes and EINTR, never raising
// SIGPIPE), waiting for room as long as it takes. The array is modified. Returns the errno value of
// the failed send.
std::expected<void, int> send_all(int fd, iovec* iov, int count);
std::expected<void, int> send_all(int fd, std::string_view bytes);
// Moves iov and count past done bytes of them, and past the empty entries that follow,
// after a write that took only part of the iovecs.
void advance_iovecs(iovec*& iov, int& count, std::size_t done);
// Sends what the socket takes now of the iovecs, without waiting and without SIGPIPE,
// and moves them past what went. Gives the bytes still to send (0: all went), or the
// errno value of a failure other than a full socket buffer.
std::expected<std::size_t, int> send_available(int fd, iovec*& iov, int& count);
// The bytes the iovecs hold.
std::size_t bytes_in(const iovec* iov, int count);

// Reads what is available, at most cap bytes, waiting until something arrives unless
// wait is false (then EAGAIN when nothing has). Gives 0 at the end of the stream, or the
// errno value of the failed read.
std::expected<std::size_t, int> recv_some(int fd, char* dst, std::size_t cap, bool wait = true);

// How long a connection being closed reads and drops its peer's input: long enough for
// a client on this host or a nearby proxy to read the reply and close.
inline constexpr std::chrono::milliseconds closing_linger{500};

// Reads and drops whatever input has arrived, without waiting. True when the peer has
// closed (or the socket failed): nothing more will come.
bool drain_input(int fd);

// Ends a connection whose peer may still be sending: stops our direction, then reads and
// drops input until the peer closes or closing_linger passes, then closes fd. Closing
// with unread input would make the kernel answer with a reset, which can destroy the
// last reply before the client has read it. The server's connections linger in the
// event loop instead (connection.cpp). This is for the one that cannot: parking it
// again failed (Connections::park), and its linger would arm the same descriptor in
// the same epoll instance. It blocks the calling thread.
void close_gracefully(int fd);

}  // namespace tally::server
