#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace tally::testing {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A new user namespace in which we keep our own uid and gid (the only ones an
// unprivileged process may map), with a new network namespace that it owns, so that we
// hold CAP_NET_ADMIN over that network. "" on success, else the reason.
std::string unshare_user_and_network() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  // The gid map may only be written once setgroups is denied.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return errno_text("mapping our uid and gid into the new user namespace");
  }
  return "";
}

// A new network namespace starts with its loopback interface down and unaddressed;
// bringing it up gives it 127.0.0.1.
std::string bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  std::string failure = ok ? "" : errno_text("bringing up lo");
  close(fd);
  return failure;
}

// "" once this process has a network of its own with loopback up, else why not.
std::string enter_private_network() {
  if (std::getenv("TALLY_E2E_SHARED_NETWORK")) return "TALLY_E2E_SHARED_NETWORK is set";
  std::string failure;
  if (unshare(CLONE_NEWNET) != 0) {
    const std::string as_is = errno_text("unshare(CLONE_NEWNET)");
    failure = unshare_user_and_network();
    if (!failure.empty()) return as_is + "; " + failure;
  }
  return bring_loopback_up();
}

std::string network_failure = "not attempted yet";

// Runs before the first test, while the process has a single thread: a thread started
// earlier would stay in the machine's network, and unshare refuses a new user
// namespace to a process with several threads.
struct PrivateNetwork : ::testing::Environment {
  void SetUp() override { network_failure = enter_private_network(); }
};
[[maybe_unused]] auto* const private_network =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

const std::string& private_network_failure() { return network_failure; }

void require_port(int port) {
  if (network_failure.empty() || port_is_free(static_cast<std::uint16_t>(port))) return;
  FAIL() << "127.0.0.1:" << port << " is in use by another program, and this test cannot "
         << "have a network of its own (" << network_failure << "). Stop the program that "
         << "listens on port " << port << " (a running `make run`, say) and run the tests "
         << "again, or run them as root or where unprivileged user namespaces are allowed.";
}

}  // namespace tally::testing
