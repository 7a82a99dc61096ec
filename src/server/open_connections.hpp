#pragma once
// The connections a server has started and that have not yet let go of their socket, so
// that the server can end them and wait for them before it goes away. The server and
// every connection thread share it (shared_ptr): the last connection's notify never
// reaches a destroyed server.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace tally::http {

class OpenConnections {
 public:
  // Registers the socket of a connection about to start. Gives false once end_all()
  // has begun: the caller then closes fd and starts nothing.
  bool add(int fd);
  // Called by the connection's thread before it closes fd, and after its last call
  // into the request handler.
  void remove(int fd);
  // Refuses new connections, shuts down every registered socket in both directions (a
  // connection's reads and writes then fail at once, so it ends after the request in
  // hand) and waits until every connection has called remove().
  void end_all();
  // The number registered now, for tests.
  std::size_t count();

 private:
  std::mutex mu_;
  std::condition_variable all_removed_;
  std::set<int> fds_;     // guarded by mu_
  bool ending_ = false;   // guarded by mu_
};

}  // namespace tally::http
