#pragma once
// A Server listening on 127.0.0.1 with a port of the system's choosing and serving on
// a thread of its own until the object goes away; going away ends every connection.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "server/server.hpp"

namespace tally::testing {

class Serving {
 public:
  // Throws when listening fails, which fails the test that set it up.
  explicit Serving(server::RequestHandler handler, server::WorkerSettings workers = {})
      : server_(std::make_unique<server::Server>("127.0.0.1:0", std::move(handler), workers)) {
    if (auto listening = server_->listen(); !listening) {
      throw std::runtime_error("listen failed: " + listening.error());
    }
    thread_ = std::thread([server = server_.get()] { server->serve(); });
  }
  ~Serving() {
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::size_t open_connections() const { return server_->open_connections(); }
  const server::Server& server() const { return *server_; }

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
};

}  // namespace tally::testing
