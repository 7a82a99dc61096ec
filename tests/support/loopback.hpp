#pragma once
// The loopback address every network test talks to, and plain sockets on it.
#include <netinet/in.h>

#include <cstdint>

namespace tally::testing {

// 127.0.0.1:port, for bind and connect.
sockaddr_in loopback_address(std::uint16_t port);

// A blocking TCP socket connected to 127.0.0.1:port. A receive_buffer other than 0 is
// set before connecting, so that the window the server sees starts that small. -1 when
// it fails, with errno saying why.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// True when nothing listens on 127.0.0.1:port at this moment.
bool port_is_free(std::uint16_t port);

// Listens on 127.0.0.1:port in this process's network while it lives, as another server
// would; ok() tells whether it could.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 8080);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace tally::testing
