#pragma once
// The process-wide budget for the bytes of request heads that have not fully arrived.
// A client may leave a head unfinished for as long as it likes, and each such head
// holds its bytes; enough of them would take the process past its memory limit. When the
// bytes held would pass the budget, the largest pending heads are refused, largest
// first, until the rest fit: each gets the reply of a head past the size limit (431).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/thread_annotations.hpp"

namespace tally::server {

class HeadBudget;

// One connection's place in the budget: the bytes of the head it is receiving. Used by
// the connection's own thread; what the budget reads of it is guarded by the budget's
// lock.
class HeadShare {
 public:
  explicit HeadShare(HeadBudget& budget) : budget_(budget) {}
  ~HeadShare() { leave(); }
  HeadShare(const HeadShare&) = delete;
  HeadShare& operator=(const HeadShare&) = delete;

  // Counts bytes as the pending head of the connection on fd, in place of the count
  // before. When the total passes the budget, refuses the largest pending heads until
  // the rest fit; this one may be among them (see refused()). Another connection's
  // refused head has the reading side of its socket shut down, which wakes it wherever
  // it waits for bytes. Takes the budget's lock.
  void hold(int fd, std::size_t bytes);
  // Stops counting: the head is whole or refused, or the connection ends. Must come
  // before fd is closed, since until then another connection may shut it down. Takes
  // the budget's lock only when something is counted.
  void leave();
  // True once the budget refused this connection's head; it stays so, since the
  // connection then ends.
  bool refused() const { return refused_.load(std::memory_order_acquire); }

 private:
  friend class HeadBudget;

  HeadBudget& budget_;
  bool counting_ = false;  // hold() was called since the last leave(); owner only
  std::atomic<bool> refused_{false};
  // In the budget's list, under its lock.
  int fd_ = -1;
  std::size_t bytes_ = 0;
  bool listed_ = false;
  HeadShare* prev_ = nullptr;
  HeadShare* next_ = nullptr;
};

class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // The budget of this process: default_head_budget(memory_limit()) until
  // init_head_budget() or set_limit() says otherwise.
  static HeadBudget& process();

  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Takes effect at the next hold().
  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // The bytes of the heads counted now.
  std::size_t held() const EXCLUDES(mutex_);
  // How many heads the budget has refused.
  std::size_t refusals() const EXCLUDES(mutex_);

 private:
  friend class HeadShare;

  void link(HeadShare& share) REQUIRES(mutex_);
  void unlink(HeadShare& share) REQUIRES(mutex_);
  void refuse_over_limit(const HeadShare& holder) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::atomic<std::size_t> limit_;
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::size_t refusals_ GUARDED_BY(mutex_) = 0;
  // Every share with bytes counted. Searched whole for the largest, which happens only
  // when the budget is passed, and each search frees at least one head.
  HeadShare* first_ GUARDED_BY(mutex_) = nullptr;
};

// The TALLY_HEAD_BUDGET setting: a whole number of bytes, or of KiB, MiB or GiB with the
// suffix K, M or G. nullopt when the text is not of that form, is zero or overflows.
std::optional<std::size_t> parse_byte_count(std::string_view text);

// The budget for a process that may use memory_max bytes: a quarter of them, and never
// less than two heads of the largest size, so that one client's largest head never
// meets the budget alone.
std::size_t default_head_budget(std::size_t memory_max);

// The smallest memory limit on the way from the process's cgroups up to the hierarchies'
// roots: memory.max of cgroup v2 (mounted at cgroup_root), memory.limit_in_bytes of the
// v1 memory controller (at cgroup_root/memory). proc_self_cgroup is the text of
// /proc/self/cgroup. nullopt when none sets a limit.
std::optional<std::size_t> cgroup_memory_max(std::string_view proc_self_cgroup,
                                             const std::filesystem::path& cgroup_root);

// The memory this process may use: its cgroup's limit (a unit's MemoryMax), or the
// machine's memory when there is none or it is larger.
std::size_t memory_limit();

// Sets the process's budget from TALLY_HEAD_BUDGET when it is set and not empty. A value
// that parse_byte_count refuses stops the process with exit status 2 and a line on
// standard error, as an unknown mode does. Call once at start-up.
void init_head_budget();

}  // namespace tally::server
