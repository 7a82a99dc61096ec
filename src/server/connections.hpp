#pragma once
// Every open connection of one server: it parks them in the event loop between requests,
// ends them, and at shutdown makes them all end so that nothing outlives the server.
#include <cstddef>
#include <expected>
#include <memory>
#include <unordered_set>

#include "base/thread_annotations.hpp"
#include "server/event_loop.hpp"
#include "server/server.hpp"

namespace tally::server {

class Connection;

class Connections {
 public:
  // loop must outlive this.
  explicit Connections(EventLoop& loop) : loop_(loop) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Takes fd, a connected socket: makes its connection and parks it until its first
  // bytes arrive. Gives the errno of the failure (fd is closed then): ENOMEM, or the
  // failure of epoll_ctl. Thread-safe.
  std::expected<void, int> adopt(int fd, const std::shared_ptr<const RequestHandler>& handler);
  // Parks c until its socket is readable again; ends it when parking fails, lingering on
  // the worker (see close_gracefully). Called by c on the worker that holds it.
  void park(Connection& c);
  // c is about to close its socket: end_all() no longer shuts it down, since the number
  // may be reused once closed. Called by c's holder; end(c) follows.
  void leave(Connection& c);
  // Closes c (with the closing linger, unless c closed already) and deletes it. Called
  // by c's holder, on a worker; c is gone when this returns.
  void end(Connection& c);

  // Shuts every open socket down, so parked connections wake to an end of stream and
  // blocked reads and writes fail, then waits until every connection has ended. Needs
  // the loop's workers running.
  void end_all();
  std::size_t open() const;
  EventLoop& loop() const { return loop_; }

 private:
  EventLoop& loop_;
  mutable Mutex mutex_;
  CondVar emptied_;
  // A connection leaves the set before its socket is closed, so end_all() never shuts
  // down a descriptor number that was reused.
  std::unordered_set<Connection*> open_ GUARDED_BY(mutex_);
  std::size_t closing_ GUARDED_BY(mutex_) = 0;  // left the set, not yet deleted
};

}  // namespace tally::server
