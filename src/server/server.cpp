#include "server/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/errno_text.hpp"
#include "log/mode.hpp"
#include "server/connections.hpp"
#include "server/socket.hpp"

namespace tally::server {

namespace {

constexpr auto first_retry_wait = std::chrono::milliseconds(5);
constexpr auto longest_retry_wait = std::chrono::seconds(1);

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::string> split_address(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(fmt::format("listen tcp: address {}: missing port in address", address));
  }
  HostPort parts{address.substr(0, colon), address.substr(colon + 1)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  const bool digits = !parts.port.empty() && parts.port.size() <= 5 &&
                      std::all_of(parts.port.begin(), parts.port.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(parts.port) > 65535) {
    return std::unexpected(fmt::format("listen tcp: address {}: invalid port", address));
  }
  return parts;
}

// RFC 6761 §6.3: "localhost" and the names below it are the loopback address, and are
// not to be asked of a resolver, which may be missing (no /etc/hosts) or be DNS.
bool is_localhost(std::string_view host) {
  std::string name = ascii_lowered(std::string(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view suffix = ".localhost";
  return name == "localhost" || (name.size() > suffix.size() && name.ends_with(suffix));
}

const addrinfo* pick_address(const addrinfo* results) {
  for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) return ai;
  }
  return results;
}

// Resource exhaustion passes; the listener itself is fine.
bool is_temporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// A connection that failed before we took it, or a signal: try again at once. The
// network errors are those accept(2) may pass on from a connection in progress.
bool is_retry_at_once(int err) {
  switch (err) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH: return true;
    default: return false;
  }
}

}  // namespace

Server::Server(std::string address, RequestHandler handler, WorkerSettings workers)
    : address_(std::move(address)),
      handler_(std::make_shared<const RequestHandler>(std::move(handler))),
      loop_(std::make_unique<EventLoop>(workers)),
      connections_(std::make_unique<Connections>(*loop_)) {}

Server::~Server() {
  if (started_) connections_->end_all();
  // Also when only some of the workers started: those must not outlive the loop.
  loop_->stop();
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Server::open_connections() const { return connections_->open(); }

std::expected<void, std::string> Server::listen() {
  auto parts = split_address(address_);
  if (!parts) return std::unexpected(parts.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (parts->host.empty() ? AI_PASSIVE : 0);
  const bool loopback = is_localhost(parts->host);
  if (loopback) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* results = nullptr;
  const char* host = parts->host.empty() ? nullptr : loopback ? "127.0.0.1" : parts->host.c_str();
  if (int rc = getaddrinfo(host, parts->port.c_str(), &hints, &results); rc != 0) {
    std::string why =
        rc == EAI_SYSTEM ? errno_text_uncapitalised(errno) : ascii_lowered(gai_strerror(rc));
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", parts->host, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(results, freeaddrinfo);
  const addrinfo* chosen = pick_address(results);
  bound_ = format_address(chosen->ai_addr);

  auto failure = [this](std::string_view call, int err) {
    return std::unexpected(
        fmt::format("listen tcp {}: {}: {}", bound_, call, errno_text_uncapitalised(err)));
  };
  int fd = socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("bind", err);
  }
  // Made here, not in serve(), so that serving needs no descriptor of its own.
  if (auto opened = loop_->open(); !opened) {
    ::close(fd);
    return failure("epoll_create", opened.error());
  }
  // The workers start before the port listens, so that they are all up by the time
  // anyone sees it listen (a measurement of the idle server counts its threads then). A
  // failure is retried, and reported, by serve().
  started_ = loop_->start().has_value();
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, 65535) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("listen", err);
  }
  fd_ = fd;
  if (std::string actual = local_address(fd); !actual.empty()) bound_ = actual;
  port_ = static_cast<std::uint16_t>(std::stoul(bound_.substr(bound_.rfind(':') + 1)));
  return {};
}

std::string Server::serve() {
  auto wait = std::chrono::milliseconds(0);
  auto retry_later = [&](const std::string& failure) {
    wait = wait.count() == 0 ? first_retry_wait
                             : std::min<std::chrono::milliseconds>(wait * 2, longest_retry_wait);
    log::server_line(
        fmt::format("http: Accept error: {}; retrying in {}", failure, log::format_duration(wait)));
    std::this_thread::sleep_for(wait);
  };

  while (!started_) {
    if (auto started = loop_->start(); started) {
      started_ = true;
    } else {
      retry_later(fmt::format("accept tcp {}: new thread: {}", bound_,
                              errno_text_uncapitalised(started.error())));
    }
  }
  std::string ended;
  while (ended.empty()) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (closed_.load()) {
        ended = fmt::format("accept tcp {}: listener closed", bound_);
      } else if (is_retry_at_once(err)) {
        continue;
      } else if (is_temporary(err)) {
        retry_later(
            fmt::format("accept tcp {}: accept: {}", bound_, errno_text_uncapitalised(err)));
      } else {
        ended = fmt::format("accept tcp {}: accept: {}", bound_, errno_text_uncapitalised(err));
      }
      continue;
    }
    tune_accepted_socket(fd);
    if (auto adopted = connections_->adopt(fd, handler_); !adopted) {
      // The connection is already closed; the kernel or we are out of memory.
      retry_later(fmt::format("accept tcp {}: park: {}", bound_,
                              errno_text_uncapitalised(adopted.error())));
      continue;
    }
    wait = std::chrono::milliseconds(0);
  }
  return ended;
}

void Server::close() {
  closed_.store(true);
  // Wakes a blocked accept(); the descriptor itself is closed by the destructor so that
  // serve() never uses a number the process may already have reused.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace tally::server
