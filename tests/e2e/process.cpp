/*
 * Runs programs as child processes with captured output, talks raw HTTP to loopback ports, and
 * gives the test program a network namespace of its own so that a fixed port is not shared with
 * other servers. A Child forks in its constructor, sends output to files in a temporary directory
 * or to a pty, and is reaped by wait_exit or killed on destruction. The network move runs once,
 * before the first test, and leaves its outcome in network_failure, which require_port reads to
 * decide whether a busy port is fatal.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tally::testing {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs only in the forked child. dup2 copies carry no close-on-exec flag, so descriptors 0 to 2
// survive the exec while the originals close. A failed chdir and a failed exec both end in status
// 127, through _exit so that the test program's inherited exit handlers and stdio buffers are left
// alone.
[[noreturn]] void exec_child(const ChildOptions& options, int stdin_fd, int out_fd, int err_fd) {
  if (chdir(options.working_dir.c_str()) != 0) _exit(127);
  dup2(stdin_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  dup2(err_fd, 2);
  // A name without a value is removed from the inherited environment; one with a value replaces
  // what was there.
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(options.program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string make_temp_dir() {
  // mkdtemp fills in the X characters in place, so pattern holds the real directory name
  // afterwards. Removing the directory is up to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-e2e-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Child::Child(const ChildOptions& options) {
  dir_ = make_temp_dir();
  out_path_ = dir_ + "/stdout";
  err_path_ = dir_ + "/stderr";
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2];
  if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("spawn setup failed");

  int pty_slave = -1;
  if (options.stdout_on_pty && openpty(&pty_master_, &pty_slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  if (pty_master_ >= 0) {
    // openpty sets no close-on-exec flag, unlike the open and pipe2 calls above; without it the
    // child would keep the master end of its own terminal.
    fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
    fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(in_pipe[1]);
    exec_child(options, in_pipe[0], options.stdout_on_pty ? pty_slave : out_fd, err_fd);
  }
  close(in_pipe[0]);
  close(out_fd);
  close(err_fd);
  // Once the child's side is the last holder of the slave, its exit shows up on the master as a
  // hangup, which ends the read loop in stdout_text.
  if (pty_slave >= 0) close(pty_slave);
  if (!options.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    (void)ignored;
  }
  // Gives the child end of file after stdin_text, or at once when there is none.
  close(in_pipe[1]);
}

Child::~Child() {
  kill_now();
  if (pty_master_ >= 0) close(pty_master_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Once the child is reaped pid_ is -1, so a repeated call does nothing and no signal reaches a
// recycled pid.
void Child::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Polls every 10 ms and reaps the child. A death by signal becomes 128 plus its number, so SIGKILL
// (9) gives 137. The result is nullopt on timeout, with the child still running, and also once the
// child has been reaped: the status is handed out a single time.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string Child::stdout_text() {
  if (pty_master_ < 0) return read_file(out_path_);
  char buf[4096];
  pollfd p{pty_master_, POLLIN, 0};
  // Bytes read from a pty are gone from it, so pty_buffer_ accumulates them across calls. The loop
  // ends after 50 ms without output.
  while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(pty_master_, buf, sizeof buf);
    if (n <= 0) break;
    pty_buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return pty_buffer_;
}

std::string Child::stderr_text() { return read_file(err_path_); }

// Returns an empty string if connecting or sending fails, else all that arrived until the peer
// closed or the timeout passed. A connection the server keeps open therefore costs the whole
// timeout.
std::string http_exchange(int port, const std::string& request,
                          std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

bool port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets the bind succeed despite connections of an earlier test in TIME_WAIT; a listening socket
  // still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback_address(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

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
  // Read before unshare: in the new namespace both ids show as the overflow id until the maps are
  // written. For uid 1000 the map line is "1000 1000 1": inside id, outside id, length.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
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
  // The current flags are fetched first so that IFF_UP is added to them. If that fails, the second
  // ioctl is skipped and errno still tells of the first.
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
  // The plain call needs privilege, as root has; otherwise a user namespace supplies it. If both
  // fail, both reasons are reported.
  if (unshare(CLONE_NEWNET) != 0) {
    const std::string as_is = errno_text("unshare(CLONE_NEWNET)");
    failure = unshare_user_and_network();
    if (!failure.empty()) return as_is + "; " + failure;
  }
  return bring_loopback_up();
}

// Empty means the network is private. It starts non-empty so that, until SetUp has run, the
// network counts as shared.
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

// FAIL returns from this function only. Called from a fixture's SetUp, the fatal failure also
// keeps the test body from running.
void require_port(int port) {
  if (network_failure.empty() || port_is_free(port)) return;
  FAIL() << "127.0.0.1:" << port << " is in use by another program, and this test cannot "
         << "have a network of its own (" << network_failure << "). Stop the program that "
         << "listens on port " << port << " (a running `make run`, say) and run the tests "
         << "again, or run them as root or where unprivileged user namespaces are allowed.";
}

bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tally::testing
