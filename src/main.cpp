// tallyd: the start-up order, and nothing else. main owns the router and the server; the
// server is declared last so that it goes first, and its destructor ends and waits for
// every connection before the router they dispatch into is destroyed.
#include <malloc.h>

#include <algorithm>
#include <string>
#include <thread>

#include "api/routes.hpp"
#include "log/mode.hpp"
#include "log/startup.hpp"
#include "server/head_budget.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "web/router.hpp"

namespace {

// Process-wide allocator settings, made before any thread starts.
void tune_allocator() {
  // A fixed threshold keeps large blocks (reply buffers, long listings) in their own
  // mappings that go back to the system when freed; the allocator's default raises the
  // threshold as it sees such blocks, and RSS then stays at its peak after a burst.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The allocator gives each new thread an arena of its own, up to eight per core, and an
  // arena keeps what a request freed in it. Workers come and go with bursts of requests;
  // one arena per core bounds what they keep by the core count, not the burst's size.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

// Listens and serves until listening or accepting fails, and gives that failure's text.
std::string serve(tally::http::Server& server) {
  if (auto listening = server.listen(); !listening) return listening.error();
  return server.serve();
}

}  // namespace

int main() {
  using namespace tally;
  tune_allocator();
  log::init_mode();
  http::init_head_budget();
  store::init();

  http::Router router;
  api::register_routes(router);
  const std::string address = "localhost:8080";
  log::print_listening(address);
  http::Server server(address, [&router](http::Request& request, http::ReplyTransport& reply) {
    router.dispatch(request, reply);
  });
  const std::string failure = serve(server);

  // Listening or serving failed: say so in every mode and exit non-zero, so that a
  // supervisor sees the failure instead of a clean exit.
  log::print_listen_failure(failure);
  return 1;
}
