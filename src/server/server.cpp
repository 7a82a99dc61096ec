#include "server/server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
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

#include "server/connection.hpp"
#include "log/mode.hpp"
#include "server/socket.hpp"

namespace tally::http {

namespace {

// Small and fixed: thousands of mostly idle connections must stay cheap, and nothing
// on a connection's thread recurses per input level.
constexpr std::size_t connection_stack_size = 256 * 1024;
constexpr auto first_retry_wait = std::chrono::milliseconds(5);
constexpr auto longest_retry_wait = std::chrono::seconds(1);

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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
    case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void* connection_main(void* arg) {
  std::unique_ptr<Connection> connection(static_cast<Connection*>(arg));
  try {
    connection->run();
  } catch (const std::exception&) {
    // Out of memory mid-request: this connection ends (its destructor closes the
    // socket); the process and the other connections go on.
  }
  return nullptr;
}

// Gives 0 or the errno value of the failure; fd is closed on failure.
int start_connection_thread(const pthread_attr_t& attr, int fd,
                            const std::shared_ptr<const RequestHandler>& handler,
                            const std::shared_ptr<OpenConnections>& open) {
  std::unique_ptr<Connection> connection;
  try {
    if (!open->add(fd)) {
      ::close(fd);
      return 0;
    }
    connection = std::make_unique<Connection>(fd, handler, open);
  } catch (const std::bad_alloc&) {
    open->remove(fd);
    ::close(fd);
    return ENOMEM;
  }
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, connection_main, connection.get());
  if (err == 0) connection.release();
  return err;
}

}  // namespace

Server::Server(std::string address, RequestHandler handler)
    : address_(std::move(address)),
      handler_(std::make_shared<const RequestHandler>(std::move(handler))),
      open_(std::make_shared<OpenConnections>()) {}

Server::~Server() {
  // serve() has returned (its caller owns this object and waited for it), so no new
  // connection can start while the open ones are ended here.
  open_->end_all();
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Server::open_connections() const { return open_->count(); }

std::expected<void, std::string> Server::listen() {
  auto parts = split_address(address_);
  if (!parts) return std::unexpected(parts.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (parts->host.empty() ? AI_PASSIVE : 0);
  addrinfo* results = nullptr;
  const char* host = parts->host.empty() ? nullptr : parts->host.c_str();
  if (int rc = getaddrinfo(host, parts->port.c_str(), &hints, &results); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errno_text(errno) : lower(gai_strerror(rc));
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", parts->host, why));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(results, freeaddrinfo);
  const addrinfo* chosen = pick_address(results);
  bound_ = format_address(chosen->ai_addr);

  auto failure = [this](std::string_view call, int err) {
    return std::unexpected(fmt::format("listen tcp {}: {}: {}", bound_, call, errno_text(err)));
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

namespace {

// The allocator gives each new thread an arena of its own, up to eight per core, and an
// arena keeps what a request freed in it. With a thread per connection, hundreds of
// idle connections that each once served a large listing would keep one arena's worth
// each; one arena per core bounds that by the core count, not the connection count.
void limit_allocator_arenas() {
  static const bool done = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return mallopt(M_ARENA_MAX, static_cast<int>(cores)) == 1;
  }();
  (void)done;
}

}  // namespace

std::string Server::serve() {
  limit_allocator_arenas();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, connection_stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto wait = std::chrono::milliseconds(0);
  auto retry_later = [&](const std::string& failure) {
    wait = wait.count() == 0 ? first_retry_wait
                             : std::min<std::chrono::milliseconds>(wait * 2, longest_retry_wait);
    log::server_line(fmt::format("http: Accept error: {}; retrying in {}", failure,
                                     log::format_duration(wait)));
    std::this_thread::sleep_for(wait);
  };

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
        retry_later(fmt::format("accept tcp {}: accept: {}", bound_, errno_text(err)));
      } else {
        ended = fmt::format("accept tcp {}: accept: {}", bound_, errno_text(err));
      }
      continue;
    }
    tune_accepted_socket(fd);
    if (int err = start_connection_thread(attr, fd, handler_, open_); err != 0) {
      // The connection is already closed; no thread means no memory for one more.
      retry_later(fmt::format("accept tcp {}: new thread: {}", bound_, errno_text(err)));
      continue;
    }
    wait = std::chrono::milliseconds(0);
  }
  pthread_attr_destroy(&attr);
  return ended;
}

void Server::close() {
  closed_.store(true);
  // Wakes a blocked accept(); the descriptor itself is closed by the destructor so that
  // serve() never uses a number the process may already have reused.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace tally::http
