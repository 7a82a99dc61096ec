#include "server/open_connections.hpp"

#include <sys/socket.h>

namespace tally::http {

bool OpenConnections::add(int fd) {
  std::lock_guard lock(mu_);
  if (ending_) return false;
  fds_.insert(fd);
  return true;
}

void OpenConnections::remove(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
  // Notified under the lock: end_all() may return, and its caller destroy the server,
  // as soon as the lock is free; this object itself lives on in the shared_ptr.
  if (fds_.empty()) all_removed_.notify_all();
}

void OpenConnections::end_all() {
  std::unique_lock lock(mu_);
  ending_ = true;
  // The descriptors stay open: each belongs to its connection, which closes it after
  // remove(), so no number shut down here can have been reused yet.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  all_removed_.wait(lock, [this] { return fds_.empty(); });
}

std::size_t OpenConnections::count() {
  std::lock_guard lock(mu_);
  return fds_.size();
}

}  // namespace tally::http
