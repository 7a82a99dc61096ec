#pragma once
// Where a reply goes when its client reads slowly. A send that cannot finish keeps the
// bytes it was handed, and the handler's buffer with them, until the client takes them;
// with many slow readers of large listings that is memory by the reply, not by the
// request. Past a process-wide budget of such waiting bytes, a large write's remaining
// bytes move to an unlinked temporary file instead and leave from there with sendfile,
// so the handler's buffer is freed at once. Memory then follows the listings being
// built, not the clients that read them.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tally::server {

// A write smaller than this waits for its socket in memory whatever the budget: the
// file would cost more than the bytes.
inline constexpr std::size_t spill_bound = 256 * 1024;
// Bytes of waiting writes held in memory before larger ones spill: about a dozen
// listings of 20,000 rows, a small part of a service limited to a gibibyte.
inline constexpr std::size_t default_reply_memory_budget = 32 * 1024 * 1024;

struct ReplySpillSettings {
  // Where spill files are made (they have no name there). Empty: $RUNTIME_DIRECTORY
  // (the first of its paths), else /tmp. A directory on a disk is the better choice:
  // a file on tmpfs is memory again, charged to the service like the bytes it replaces.
  std::string directory;
  // Bytes of waiting writes kept in memory across the process; 0 spills every write of
  // at least spill_bound bytes that has to wait.
  std::size_t memory_budget = default_reply_memory_budget;
};

// Replaces the process's settings. Thread-safe; files already made stay where they are.
void configure_reply_spill(ReplySpillSettings settings);

// The bytes that waiting writes hold in memory now, across the process.
std::size_t held_reply_bytes();
// How many writes moved to a spill file since the process started.
std::uint64_t spilled_writes();

// The memory a waiting write holds, counted against the budget while this lives.
class HeldReply {
 public:
  HeldReply() = default;
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply();

  bool counted() const { return bytes_ > 0; }
  // Counts bytes (once per HeldReply). within_budget: only when they fit in what the
  // budget has left; gives false, counting nothing, when they do not.
  bool take(std::size_t bytes, bool within_budget);

 private:
  std::size_t bytes_ = 0;
};

// The spilled part of one reply: bytes written at its end, sent from where the socket
// stopped. Used by one connection at a time, like its socket.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { close(); }

  // True between a successful start() and the end of drain() or close().
  bool active() const { return fd_ >= 0; }
  // Makes the file and writes the iovecs' bytes into it. False, with no file kept, when
  // the file cannot be made or filled; the first file that cannot be made is named on
  // the console once, with the reason.
  bool start(const iovec* iov, int count);
  // Writes the iovecs' bytes after those already in the file. False when that fails;
  // the file then keeps what it had, to be drained before the bytes are sent otherwise.
  bool append(const iovec* iov, int count);
  // Sends what is left in the file to socket, waiting for room with wait_fd, then closes
  // the file. Gives the errno value of a failed send (the file is closed then too).
  std::expected<void, int> drain(int socket);
  void close();

 private:
  int fd_ = -1;
  off_t sent_ = 0;  // file bytes on the wire
  off_t size_ = 0;  // file bytes written
};

}  // namespace tally::server
