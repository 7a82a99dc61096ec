#pragma once
// The HTTP/1.x server: one TCP listener, no limit on connections and no time-outs. Each
// connection is served in order on whichever worker thread takes it when its bytes
// arrive, and holds no thread while it waits (server/event_loop.hpp). The protocol's edges
// (refused heads, 417, OPTIONS *, unread bodies, framing) are dealt with here;
// everything else goes to the handler.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/transport.hpp"
#include "server/event_loop.hpp"

namespace tally::server {

class Connections;

// Called once per request on the worker serving the connection, after the server has dealt with
// every protocol edge; the handler drives a Context over the transport it is given. It
// must be safe to call from many threads at once.
using RequestHandler = std::function<void(http::Request&, http::ReplyTransport&)>;

class Server {
 public:
  // address: "host:port", e.g. "localhost:8080"; port 0 picks a free port (tests).
  // workers: how many worker threads serve and how spares come and go (tests set fewer
  // workers and a shorter idle time).
  Server(std::string address, RequestHandler handler, WorkerSettings workers = {});
  // Ends every open connection (after the request in hand; parked ones at once), waits
  // for each to let go of the handler, stops the workers, then closes the listener:
  // nothing the handler reaches may be destroyed before this returns, and nothing after
  // it runs the handler. Call it only once serve() has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the host once, binds the first IPv4 address among the results (only when
  // there is none, the first result) and listens. "localhost" and the names below it
  // are 127.0.0.1 without asking the resolver. On failure gives the text, e.g.
  // "listen tcp 127.0.0.1:8080: bind: address already in use" or
  // "listen tcp: lookup NAME: name or service not known".
  std::expected<void, std::string> listen();
  // The bound port, after a successful listen(); 0 before.
  std::uint16_t port() const { return port_; }
  // Accepts connections until an accept failure that is not temporary and gives that
  // failure's text. Temporary failures (out of descriptors or memory) are reported on
  // standard error and retried after a wait that doubles from 5 ms up to 1 s. Requires
  // a successful listen(). Connections go on being served after it returns.
  std::string serve();
  // From any thread: stops the listener so that serve() returns. Open connections go on
  // until the destructor ends them.
  void close();
  // How many accepted connections have not yet ended; live worker threads, and those
  // of them waiting for an event. For tests; thread-safe.
  std::size_t open_connections() const;
  std::size_t workers() const { return loop_->workers(); }
  std::size_t idle_workers() const { return loop_->idle_workers(); }

 private:
  std::string address_;
  std::shared_ptr<const RequestHandler> handler_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Connections> connections_;
  bool started_ = false;  // the loop's workers run
  int fd_ = -1;
  std::string bound_;  // "ip:port" of the listener, as failure texts name it
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace tally::server
