#pragma once
// One accepted connection: reads request heads, refuses what the protocol does not
// allow, hands each request to the handler and frames its reply, until either side
// closes. Runs on the connection's own thread; nothing in it is shared.
#include <cstddef>
#include <memory>
#include <string>

#include "http/parser.hpp"
#include "server/reply_stream.hpp"
#include "http/request.hpp"
#include "server/open_connections.hpp"
#include "server/server.hpp"
#include "server/body.hpp"

namespace tally::http {

class Connection {
 public:
  // Takes ownership of fd, a connected socket already added to open; removes it from
  // open before closing it.
  Connection(int fd, std::shared_ptr<const RequestHandler> handler,
             std::shared_ptr<OpenConnections> open);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests in order until the connection ends, then closes the socket.
  void run();

 private:
  bool read_head();
  bool refuse_expectation();
  bool serve_request();
  void release_memory();

  int fd_;
  std::shared_ptr<const RequestHandler> handler_;
  std::shared_ptr<OpenConnections> open_;
  std::string local_;
  std::string peer_;
  ReadBuffer buffer_;
  Request request_;
  HeadResult head_;
  RequestBody body_;
  ReplyStream reply_;
  bool lingering_close_ = false;  // input may be left unread when we close
};

}  // namespace tally::http
