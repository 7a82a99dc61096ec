/*
 * Keeps count of live connections under one mutex so that shutdown can wait for them. An ending
 * connection moves from the open set to a closing count before its descriptor closes, and is
 * uncounted only after deletion. Shutdown waits until both are empty.
 */
#include "server/connections.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "server/connection.hpp"

namespace tally::server {

std::expected<void, int> Connections::adopt(int fd,
                                            const std::shared_ptr<const RequestHandler>& handler) {
  Connection* c = nullptr;
  try {
    c = new Connection(fd, handler, *this);
    MutexLock lock(mutex_);
    open_.insert(c);
  } catch (const std::bad_alloc&) {
    delete c;  // closes fd
    if (!c) ::close(fd);
    return std::unexpected(ENOMEM);
  }
  // From here on a worker may resume and end it.
  if (auto parked = loop_.park(fd, *c, /*first=*/true); !parked) {
    {
      MutexLock lock(mutex_);
      open_.erase(c);
    }
    delete c;
    return std::unexpected(parked.error());
  }
  return {};
}

void Connections::park(Connection& c) {
  if (!loop_.park(c.fd(), c, /*first=*/false)) end(c);
}

void Connections::leave(Connection& c) {
  MutexLock lock(mutex_);
  // A connection that lingered has already left, so the second call, from end(), erases nothing
  // and counts nothing twice.
  if (open_.erase(&c) > 0) ++closing_;
}

void Connections::end(Connection& c) {
  // Outstanding tickets must fail to claim before c is freed.
  loop_.forget(c);
  leave(c);
  c.close();
  delete &c;
  MutexLock lock(mutex_);
  --closing_;
  // Notified under the lock: end_all() cannot return before this notify is done.
  if (open_.empty() && closing_ == 0) emptied_.notify_all();
}

void Connections::end_all() {
  MutexLock lock(mutex_);
  for (Connection* c : open_) shutdown(c->fd(), SHUT_RDWR);
  while (!open_.empty() || closing_ > 0) emptied_.wait_until(mutex_, SteadyTime::max());
}

std::size_t Connections::open() const {
  MutexLock lock(mutex_);
  return open_.size() + closing_;
}

}  // namespace tally::server
