// tallyd: the start-up order, and nothing else.
#include <malloc.h>

#include "api/routes.hpp"
#include "log/mode.hpp"
#include "log/startup.hpp"
#include "web/router.hpp"
#include "store/store.hpp"

int main() {
  using namespace tally;
  // A fixed threshold keeps large blocks (reply buffers, long listings) in their own
  // mappings that go back to the system when freed; the allocator's default raises the
  // threshold as it sees such blocks, and RSS then stays at its peak after a burst.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  log::init_mode();
  store::init();

  http::Engine front;
  api::register_routes(front);
  std::string failure = front.run("localhost:8080");

  // Listening or serving failed: say so in every mode and exit non-zero, so that a
  // supervisor sees the failure instead of a clean exit.
  log::print_listen_failure(failure);
  return 1;
}
