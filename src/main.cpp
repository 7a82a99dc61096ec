// tallyd: the start-up order, and nothing else. main owns the router and the server; the
// server is declared last so that it goes first, and its destructor ends and waits for
// every connection before the router they dispatch into is destroyed.
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.hpp"
#include "auth/password.hpp"
#include "base/affinity.hpp"
#include "log/mode.hpp"
#include "log/startup.hpp"
#include "server/head_budget.hpp"
#include "server/reply_spill.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "web/router.hpp"

namespace {

// Process-wide allocator settings, made before any thread starts.
void tune_allocator() {
  // The mmap threshold is left to the allocator. A fixed 128 KiB one mapped and unmapped
  // every large reply, and those calls contend for the process's memory map: GET
  // /getTasks of 1,000 rows at 64 connections on 4 cores served 6,800-12,200 req/s with
  // it and 12,500-13,400 without, and RSS after a burst of 20,000-row listings was no
  // higher. What a large request frees is trimmed after it (server/connection.cpp).
  // The allocator gives each new thread an arena of its own, up to eight per core, and an
  // arena keeps what a request freed in it. One arena per core the process may use: a
  // worker each, and the spares the watchdog adds share them.
  mallopt(M_ARENA_MAX, static_cast<int>(tally::affinity_cpus()));
}

constexpr std::string_view usage =
    "usage: tallyd [--help | --version]\n"
    "\n"
    "Serves the tally API on 127.0.0.1:8080 from ./database/data.db, relative to the\n"
    "working directory. TALLY_MODE (debug, release or test) chooses what is printed.\n"
    "The database is made and managed with tally-admin.\n";

// --help and --version answer and exit before anything starts; any other argument is
// refused, so that a mistyped option never starts a server. Gives the exit status when
// the process should end here.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  const bool help = arg == "--help" || arg == "-h";
  if (argc == 2 && help) {
    std::fputs(usage.data(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("tallyd " TALLY_VERSION "\n", stdout);
    return 0;
  }
  std::fprintf(stderr, "tallyd: unexpected argument: %s\n\n%s",
               argv[help || arg == "--version" ? 2 : 1], usage.data());
  return 2;
}

// Listens and serves until listening or accepting fails, and gives that failure's text.
std::string serve(tally::server::Server& server) {
  if (auto listening = server.listen(); !listening) return listening.error();
  return server.serve();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tally;
  if (auto status = answer_arguments(argc, argv)) return *status;
  tune_allocator();
  log::init_mode();
  server::init_head_budget();
  store::init();
  auth::prepare_logins();
  // A slow reader's spilled reply goes to a file beside the data: on a disk, not in the
  // memory it would otherwise take.
  server::configure_reply_spill({.directory = store::database_directory});

  web::Router router;
  api::register_routes(router);
  const std::string address = "localhost:8080";
  log::print_listening(address);
  server::Server server(address, [&router](http::Request& request, http::ReplyTransport& reply) {
    router.dispatch(request, reply);
  });
  const std::string failure = serve(server);

  // Listening or serving failed: say so in every mode and exit non-zero, so that a
  // supervisor sees the failure instead of a clean exit.
  log::print_listen_failure(failure);
  return 1;
}
