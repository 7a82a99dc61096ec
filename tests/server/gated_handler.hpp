#pragma once
// The handler of the server's worker tests: a gate the test holds closed, standing in
// for a lock that a handler takes in plain code, and a few targets to exercise bodies
// and large replies.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "http/body_reader.hpp"
#include "server/server.hpp"
#include "web/context.hpp"

namespace tally::server::testing_support {

struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // True once n requests wait at the gate; false after 10 s.
  bool wait_for_waiters(int n = 1) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  bool wait_for_waiter() { return wait_for_waiters(1); }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

constexpr std::size_t big_reply = 1 << 20;

// /hold waits at the gate first; /echo answers with the body it read, /big with a
// mebibyte of 'z'; every other target is answered with the target itself.
inline void handle(Gate& gate, http::Request& request, http::ReplyTransport& transport) {
  web::Context ctx(request, transport);
  web::ReplyWriter& reply = ctx.reply();
  reply.header().set("Content-Type", "text/plain");
  if (request.path == "/hold") gate.pass();
  if (request.path == "/big") {
    (void)reply.write_body(std::string(big_reply, 'z'));
    return;
  }
  if (request.path != "/echo") {
    (void)reply.write_body(request.target);
    return;
  }
  std::string body;
  char chunk[64];
  for (;;) {
    auto got = request.body->read(chunk, sizeof chunk);
    if (!got || *got == 0) break;
    body.append(chunk, *got);
  }
  (void)reply.write_body(body);
}

inline std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

}  // namespace tally::server::testing_support
