/*
 * Starts a program with fork and exec and gives the test its output and exit status. The
 * constructor opens the output files, the input pipe and, if asked, a pseudo-terminal, then forks;
 * the child puts them on descriptors 0 to 2 and execs. The parent feeds standard input, closes it
 * and returns without waiting for the program. pid_ is above 0 only while a child is still to be
 * reaped, and wait_exit and kill_now both set it back to -1.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>
#include <thread>

namespace tally::testing {

namespace {

// Runs in the forked child: only calls that are safe between fork and exec.
[[noreturn]] void exec_child(const ChildOptions& options, const rlimit& nofile, int stdin_fd,
                             int out_fd, int err_fd) {
  if (chdir(options.working_dir.c_str()) != 0) _exit(127);
  // The test process ignores SIGPIPE (see Child::Child); the program gets the default
  // back, since an ignored signal would stay ignored across exec.
  signal(SIGPIPE, SIG_DFL);
  if (options.nofile != 0 && setrlimit(RLIMIT_NOFILE, &nofile) != 0) _exit(127);
  // The pipe and output descriptors are close-on-exec, but dup2 clears that flag on the copy, so
  // 0, 1 and 2 survive the exec while the originals vanish with it.
  dup2(stdin_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  dup2(err_fd, 2);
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
  // Reached only when execv failed. The test sees 127 from wait_exit, as for the other setup
  // failures above.
  _exit(127);
}

void close_all(std::initializer_list<int> fds) {
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

Child::Child(const ChildOptions& options) {
  // A child that exits before reading all of stdin_text must not kill the test with
  // SIGPIPE: the write below then fails instead.
  signal(SIGPIPE, SIG_IGN);
  out_path_ = output_dir_.path() + "/stdout";
  err_path_ = output_dir_.path() + "/stderr";
  const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2] = {-1, -1};
  if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    close_all({out_fd, err_fd});
    throw std::runtime_error("spawn setup failed");
  }

  int pty_slave = -1;
  if (options.stdout_on_pty && openpty(&pty_master_, &pty_slave, nullptr, nullptr, nullptr) != 0) {
    close_all({out_fd, err_fd, in_pipe[0], in_pipe[1]});
    throw std::runtime_error("openpty failed");
  }
  if (pty_master_ >= 0) {
    // openpty has no close-on-exec option, so the flag is set on both ends afterwards; otherwise
    // the program would inherit the master as well.
    fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
    fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
  }
  // Taken before the fork: the child keeps the hard limit and lowers only the soft one.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (options.nofile != 0) nofile.rlim_cur = options.nofile;
  pid_ = fork();
  if (pid_ < 0) {
    close_all({out_fd, err_fd, in_pipe[0], in_pipe[1], pty_master_, pty_slave});
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    close(in_pipe[1]);
    exec_child(options, nofile, in_pipe[0], options.stdout_on_pty ? pty_slave : out_fd, err_fd);
  }
  close(in_pipe[0]);
  close(out_fd);
  close(err_fd);
  // The child's copy must be the only slave left open, or the master would not report a hang-up
  // when the child exits.
  if (pty_slave >= 0) close(pty_slave);
  if (!options.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
    (void)ignored;
  }
  // Ends the child's input: a program that reads to end of file would otherwise wait forever.
  close(in_pipe[1]);
}

Child::~Child() {
  kill_now();
  if (pty_master_ >= 0) close(pty_master_);
}

void Child::kill_now() {
  // The guard matters beyond saving work: kill with pid -1 would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // waitpid reports only ended children here, so a status that is not an exit is a signal:
      // SIGKILL (9) gives 137. A later call finds pid_ at -1 and returns nullopt at once.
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
  // Bytes read from a terminal are gone from it, so they gather in pty_buffer_ and each call
  // returns the whole output. 50 ms without new bytes ends the reading, as does a hang-up.
  while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(pty_master_, buf, sizeof buf);
    if (n <= 0) break;
    pty_buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return pty_buffer_;
}

std::string Child::stderr_text() { return read_file(err_path_); }

}  // namespace tally::testing
