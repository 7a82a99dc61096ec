#pragma once
// Starting the real binaries for end-to-end tests: a child process in a working
// directory of the test's choosing, its output captured in files.
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tally::testing {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
  // Variables to set (value) or unset (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;      // written to the child's standard input, then closed
  bool stdout_on_pty = false;  // standard output on a pseudo-terminal instead of a file
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to timeout for the child to exit; its exit status, or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now();
  std::string stdout_text();  // everything written so far
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string out_path_, err_path_;
  int pty_master_ = -1;
  std::string pty_buffer_;
};

// Every end-to-end test program enters a network namespace of its own before its first
// test (a global test environment in process.cpp does it), so the tallyd it starts has
// 127.0.0.1:8080 to itself whatever else runs on the machine: as root through a new
// network namespace, otherwise through a new user namespace that maps only our own uid
// and gid. Loopback is brought up in it. TALLY_E2E_SHARED_NETWORK set in the environment
// keeps the machine's network (to watch a test's tallyd from outside, say).
// Returns "" when the process has its own network, else why it does not (it then shares
// the machine's).
const std::string& private_network_failure();

// For a test that listens on 127.0.0.1:port. In a private network it does nothing. In
// the machine's network it fails the test at once, naming the port and what to do,
// when another program listens there. Call it from SetUp: a fatal failure there keeps
// the test body from running.
void require_port(int port);

// 127.0.0.1:port, for bind and connect.
sockaddr_in loopback_address(int port);

// True when nothing listens on 127.0.0.1:port at this moment.
bool port_is_free(int port);

// Polls until something accepts TCP connections on 127.0.0.1:port, up to timeout.
bool wait_for_port(int port, std::chrono::milliseconds timeout);
std::string make_temp_dir();
// Sends request bytes to 127.0.0.1:port and reads until the server closes (the request
// should say "Connection: close"), for at most timeout.
std::string http_exchange(int port, const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tally::testing
