#pragma once
// Starting the real binaries for end-to-end tests: a child process in a working
// directory of the test's choosing, its output captured in files.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace tally::testing {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
  // Variables to set (value) or unset (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;      // written to the child's standard input, then closed
  bool stdout_on_pty = false;  // standard output on a pseudo-terminal instead of a file
  rlim_t nofile = 0;           // when not 0, the descriptor limit the child starts with
};

class Child {
 public:
  // Throws std::runtime_error when the child cannot be started.
  explicit Child(const ChildOptions& options);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to timeout for the child to exit; its exit status (128 + the signal's number
  // when a signal ended it), or nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now();
  std::string stdout_text();  // everything written so far
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  TempDir output_dir_;  // the captured output, removed after the child is killed
  std::string out_path_, err_path_;
  int pty_master_ = -1;
  std::string pty_buffer_;
};

}  // namespace tally::testing
