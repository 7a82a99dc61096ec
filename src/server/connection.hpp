#pragma once
// One accepted connection: reads request heads, refuses what the protocol does not
// allow, hands each request to the handler and frames its reply, until either side
// closes. Between requests it is parked (server/connections.hpp) and holds no thread and
// no stack. Once bytes arrive it serves on a fiber of its own, which every wait of the
// request suspends (it is the request's Suspender); the fiber and its stack are dropped
// when the connection parks again. While resumed it belongs to one worker, and nothing
// in it is shared.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/fiber.hpp"
#include "base/suspend.hpp"

#include "http/parser.hpp"
#include "http/request.hpp"
#include "server/body.hpp"
#include "server/event_loop.hpp"
#include "server/reply_stream.hpp"
#include "server/server.hpp"

namespace tally::server {

class Connections;

class Connection final : public Parked, public Suspender {
 public:
  // Takes ownership of fd, a connected socket; home parks and ends it and outlives it.
  Connection(int fd, std::shared_ptr<const RequestHandler> handler, Connections& home);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On a worker: runs the connection's fiber until it waits or is done. The fiber serves
  // the requests whose bytes have arrived, in order, until reading the next head would
  // block (then the connection is parked again) or the connection ends (then it is
  // closed, after the closing linger, and deleted).
  void resume() override;
  // Suspender, on the connection's fiber.
  bool suspend(std::optional<SteadyTime> deadline,
               FunctionRef<void(const Resumer&)> publish) override;
  bool wait_fd(int fd, short events, std::optional<SteadyTime> deadline) override;
  // Closes the socket after the closing linger. Idempotent.
  void close();

  int fd() const { return fd_; }

 private:
  enum class Head { ready, would_block, end };
  enum class Served { park, end };
  // The wait the fiber asked for, armed by the worker once the fiber has left its stack.
  struct Wait {
    std::optional<SteadyTime> deadline;
    int fd = -1;
    short events = 0;
    const FunctionRef<void(const Resumer&)>* publish = nullptr;
  };
  static void run_fiber(void* connection);
  void arm_wait();
  void note_large_release_before_switch();
  void finish_fiber();
  void linger();
  Served serve_ready();
  Head read_head();
  bool refuse_expectation(const std::string* expect);
  bool serve_request();
  void release_memory();
  void release_for_park();

  int fd_;
  Connections& home_;
  std::shared_ptr<const RequestHandler> handler_;
  std::string local_;
  std::string peer_;
  ReadBuffer buffer_;
  http::Request request_;
  http::HeadResult head_;
  http::HeadProgress progress_;  // of the head being received
  RequestBody body_;
  ReplyStream reply_;
  // While a request is in progress: its fiber and the wait it asked for. On the heap,
  // so that a parked connection, which has neither, stays small.
  struct InProgress {
    explicit InProgress(Connection* c) : fiber(&Connection::run_fiber, c) {}
    Fiber fiber;
    Wait wait;
  };
  std::unique_ptr<InProgress> running_;
  Served served_ = Served::end;  // what the fiber decided, once it has finished
  bool lingering_ = false;       // our side is shut; reading until the peer closes
  bool large_noted_ = false;     // the request freed a large buffer before it last waited
  SteadyTime linger_until_;
};

}  // namespace tally::server
