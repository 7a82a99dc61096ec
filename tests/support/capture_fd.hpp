#pragma once
// Captures what a piece of code writes to one of this process's file descriptors.
#include <unistd.h>

#include <functional>
#include <string>

namespace tally::testing {

// Runs fn with file descriptor fd pointed at a pipe and gives what fn wrote there.
// The writes under test are far below the pipe's capacity, so nothing blocks.
inline std::string capture_fd(int fd, const std::function<void()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<pipe failed>";
  const int saved = ::dup(fd);
  ::dup2(pipe_fds[1], fd);
  ::close(pipe_fds[1]);
  fn();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  return out;
}

}  // namespace tally::testing
