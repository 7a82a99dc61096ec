#pragma once
// One accepted connection: reads request heads, refuses what the protocol does not
// allow, hands each request to the handler and frames its reply, until either side
// closes. Between requests it is parked (server/connections.hpp) and holds no thread;
// while it is resumed it belongs to one worker, and nothing in it is shared.
#include <cstddef>
#include <memory>
#include <string>

#include "http/parser.hpp"
#include "server/reply_stream.hpp"
#include "http/request.hpp"
#include "server/event_loop.hpp"
#include "server/server.hpp"
#include "server/body.hpp"

namespace tally::http {

class Connections;

class Connection final : public Parked {
 public:
  // Takes ownership of fd, a connected socket; home parks and ends it and outlives it.
  Connection(int fd, std::shared_ptr<const RequestHandler> handler, Connections& home);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests whose bytes have arrived, in order, until reading the next head
  // would block (then the connection is parked again) or the connection ends (then it is
  // closed and deleted).
  void resume() override;
  // Closes the socket after the closing linger. Idempotent.
  void close();

  int fd() const { return fd_; }

 private:
  enum class Head { ready, would_block, end };
  enum class Served { park, end };
  Served serve_ready();
  Head read_head();
  bool refuse_expectation();
  bool serve_request();
  void release_memory();
  void release_for_park();

  int fd_;
  Connections& home_;
  std::shared_ptr<const RequestHandler> handler_;
  std::string local_;
  std::string peer_;
  ReadBuffer buffer_;
  Request request_;
  HeadResult head_;
  HeadProgress progress_;  // of the head being received
  RequestBody body_;
  ReplyStream reply_;
};

}  // namespace tally::http
