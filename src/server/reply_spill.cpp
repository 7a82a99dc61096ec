#include "server/reply_spill.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/suspend.hpp"
#include "base/thread_annotations.hpp"
#include "log/mode.hpp"
#include "server/socket.hpp"

namespace tally::server {

namespace {

// The most sendfile is asked for at once (the kernel's own cap on one call).
constexpr std::size_t largest_sendfile = 0x7ffff000;

struct SpillState {
  Mutex mu;
  std::string directory GUARDED_BY(mu);
  std::atomic<std::size_t> budget{default_reply_memory_budget};
  std::atomic<std::size_t> held{0};
  std::atomic<std::uint64_t> spilled{0};
  std::atomic<bool> told{false};  // the console has heard that no file could be made
};

SpillState& state() {
  static SpillState spill;
  return spill;
}

std::string spill_directory() {
  SpillState& spill = state();
  {
    MutexLock lock(spill.mu);
    if (!spill.directory.empty()) return spill.directory;
  }
  // systemd gives one path per RuntimeDirectory= entry, separated by colons.
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  std::string dir = runtime ? std::string(runtime).substr(0, std::string(runtime).find(':')) : "";
  return dir.empty() ? std::string("/tmp") : dir;
}

// Writes every byte of the iovecs to fd (copied, so the caller's array stays as it is).
// Gives the errno value of a failed write.
std::expected<void, int> write_all(int fd, const iovec* from, int count) {
  iovec copy[8];
  if (count > 8) return std::unexpected(EINVAL);
  std::copy(from, from + count, copy);
  iovec* iov = copy;
  advance_iovecs(iov, count, 0);
  while (count > 0) {
    const ssize_t wrote = writev(fd, iov, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    advance_iovecs(iov, count, static_cast<std::size_t>(wrote));
  }
  return {};
}

// sendfile with SIGPIPE held back on this thread: unlike send, it has no MSG_NOSIGNAL,
// and the signal's default would end the process when a client goes away. The mask is
// set around each call, not around a wait, since a request may resume on another thread.
ssize_t sendfile_quietly(int socket, int file, off_t* offset, std::size_t count) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t went = sendfile(socket, file, offset, count);
  const int err = errno;
  if (went < 0 && err == EPIPE) {
    const timespec now{};
    (void)sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return went;
}

// O_NONBLOCK on a socket while a sendfile runs: sendfile has no per-call flag, and on a
// blocking socket it would hold the thread until the client read everything.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) (void)fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) (void)fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

void configure_reply_spill(ReplySpillSettings settings) {
  SpillState& spill = state();
  spill.budget.store(settings.memory_budget);
  MutexLock lock(spill.mu);
  spill.directory = std::move(settings.directory);
}

std::size_t held_reply_bytes() { return state().held.load(); }

std::uint64_t spilled_writes() { return state().spilled.load(); }

HeldReply::~HeldReply() {
  if (bytes_ > 0) state().held.fetch_sub(bytes_);
}

bool HeldReply::take(std::size_t bytes, bool within_budget) {
  if (bytes_ > 0 || bytes == 0) return true;
  SpillState& spill = state();
  const std::size_t now = spill.held.fetch_add(bytes) + bytes;
  if (within_budget && now > spill.budget.load()) {
    spill.held.fetch_sub(bytes);
    return false;
  }
  bytes_ = bytes;
  return true;
}

bool SpillFile::start(const iovec* iov, int count) {
  close();
  const std::string dir = spill_directory();
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    if (!state().told.exchange(true)) {
      log::server_line(fmt::format(
          "http: cannot make a file for the reply to a slow client in {}: {}; such replies "
          "wait in memory",
          dir, errno_text_uncapitalised(err)));
    }
    return false;
  }
  if (!append(iov, count)) {
    close();
    return false;
  }
  state().spilled.fetch_add(1);
  return true;
}

bool SpillFile::append(const iovec* iov, int count) {
  if (!write_all(fd_, iov, count)) {
    // A part may have gone in; the size kept names only what is known to be whole.
    (void)ftruncate(fd_, size_);
    (void)lseek(fd_, size_, SEEK_SET);
    return false;
  }
  size_ += static_cast<off_t>(bytes_in(iov, count));
  return true;
}

std::expected<void, int> SpillFile::drain(int socket) {
  std::expected<void, int> result;
  {
    NonBlocking non_blocking(socket);
    while (sent_ < size_) {
      const auto left = static_cast<std::size_t>(size_ - sent_);
      const ssize_t went = sendfile_quietly(socket, fd_, &sent_, std::min(left, largest_sendfile));
      if (went > 0) continue;
      if (went < 0 && errno == EINTR) continue;
      if (went < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        (void)wait_fd(socket, POLLOUT);
        continue;
      }
      result = std::unexpected(went == 0 ? EIO : errno);
      break;
    }
  }
  close();
  return result;
}

void SpillFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sent_ = size_ = 0;
}

}  // namespace tally::server
