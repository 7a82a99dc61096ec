#include "server/head_budget.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "http/parser.hpp"
#include "log/mode.hpp"
#include "server/text.hpp"

namespace tally::server {
namespace {

// Where the cgroup v2 hierarchy is mounted.
constexpr const char* cgroup_mount = "/sys/fs/cgroup";

// The text of a small file, or nullopt when it cannot be read.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::size_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::size_t machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// The smallest limit that the file sets in the cgroup at path of the hierarchy mounted
// at root and in the cgroups above it; nullopt when none sets one ("max" is none, and so
// is a file that is missing or unreadable).
std::optional<std::size_t> smallest_limit(const std::filesystem::path& root, std::string_view path,
                                          const char* file) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::optional<std::size_t> smallest;
  std::filesystem::path dir = path.empty() ? root : root / path;
  for (;;) {
    if (const auto text = file_text(dir / file)) {
      std::string_view value = *text;
      if (value.ends_with('\n')) value.remove_suffix(1);
      if (const auto n = parse_decimal(value)) smallest = std::min(smallest.value_or(*n), *n);
    }
    if (dir == root || dir.parent_path() == dir) return smallest;
    dir = dir.parent_path();
  }
}

}  // namespace

void HeadShare::hold(int fd, std::size_t bytes) {
  MutexLock lock(budget_.mutex_);
  counting_ = true;
  // A refused head is no longer counted, whatever its connection still reads.
  if (refused()) return;
  if (!listed_) budget_.link(*this);
  fd_ = fd;
  budget_.held_ = budget_.held_ - bytes_ + bytes;
  bytes_ = bytes;
  budget_.refuse_over_limit(*this);
}

void HeadShare::leave() {
  if (!counting_) return;
  counting_ = false;
  MutexLock lock(budget_.mutex_);
  if (listed_) budget_.unlink(*this);
}

HeadBudget& HeadBudget::process() {
  static HeadBudget budget(default_head_budget(memory_limit()));
  return budget;
}

std::size_t HeadBudget::held() const {
  MutexLock lock(mutex_);
  return held_;
}

std::size_t HeadBudget::refusals() const {
  MutexLock lock(mutex_);
  return refusals_;
}

void HeadBudget::link(HeadShare& share) {
  share.prev_ = nullptr;
  share.next_ = first_;
  if (first_) first_->prev_ = &share;
  first_ = &share;
  share.listed_ = true;
}

void HeadBudget::unlink(HeadShare& share) {
  if (share.prev_) {
    share.prev_->next_ = share.next_;
  } else {
    first_ = share.next_;
  }
  if (share.next_) share.next_->prev_ = share.prev_;
  share.prev_ = share.next_ = nullptr;
  share.listed_ = false;
  held_ -= share.bytes_;
  share.bytes_ = 0;
}

void HeadBudget::refuse_over_limit(const HeadShare& holder) {
  while (held_ > limit() && first_) {
    HeadShare* largest = first_;
    for (HeadShare* s = first_->next_; s; s = s->next_) {
      if (s->bytes_ > largest->bytes_) largest = s;
    }
    unlink(*largest);
    largest->refused_.store(true, std::memory_order_release);
    ++refusals_;
    // The holder sees its refusal as hold() returns. Any other may be parked, waiting
    // for bytes that its client never sends: ending its reading side makes its socket
    // readable, and the read that follows finds the refusal. The fd is still open,
    // since its connection leaves the budget, under this lock, before closing it.
    if (largest != &holder) ::shutdown(largest->fd_, SHUT_RD);
  }
}

std::optional<std::size_t> parse_byte_count(std::string_view text) {
  std::size_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = std::size_t{1} << 10; break;
      case 'M': unit = std::size_t{1} << 20; break;
      case 'G': unit = std::size_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const std::optional<std::size_t> n = parse_decimal(text);
  if (!n || *n == 0 || *n > std::numeric_limits<std::size_t>::max() / unit) return std::nullopt;
  return *n * unit;
}

std::size_t default_head_budget(std::size_t memory_max) {
  return std::max(memory_max / 4, 2 * http::max_head_bytes);
}

std::optional<std::size_t> cgroup_memory_max(std::string_view proc_self_cgroup,
                                             const std::filesystem::path& cgroup_root) {
  std::optional<std::size_t> smallest;
  for (std::string_view rest = proc_self_cgroup; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "<id>:<controllers>:<path>": cgroup v2 names no controllers; of the v1 hierarchies
    // only the memory controller's limits memory.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    std::optional<std::size_t> limit;
    if (controllers.empty()) {
      limit = smallest_limit(cgroup_root, path, "memory.max");
    } else if (has_token(controllers, "memory")) {
      limit = smallest_limit(cgroup_root / "memory", path, "memory.limit_in_bytes");
    }
    if (limit) smallest = std::min(smallest.value_or(*limit), *limit);
  }
  return smallest;
}

std::size_t memory_limit() {
  std::size_t limit = machine_memory();
  if (const auto text = file_text("/proc/self/cgroup")) {
    if (const auto max = cgroup_memory_max(*text, cgroup_mount)) limit = std::min(limit, *max);
  }
  return limit;
}

void init_head_budget() {
  const char* value = std::getenv("TALLY_HEAD_BUDGET");
  if (value == nullptr || *value == '\0') return;
  if (const auto budget = parse_byte_count(value)) {
    HeadBudget::process().set_limit(*budget);
    return;
  }
  std::string message = "tally head budget invalid: ";
  message += value;
  message += " (a number of bytes, or of KiB, MiB or GiB with K, M or G)\n";
  log::write_stderr(message);
  std::exit(2);
}

}  // namespace tally::server
