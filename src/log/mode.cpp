/*
 * Holds the process-wide mode and sends console text through one write loop. init_mode turns the
 * environment value into the stored mode, which debug() consults on every call. debug() and
 * server_line() build the complete line in one string first, so it normally leaves in a single
 * system call.
 */
#include "log/mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "log/text.hpp"

namespace tally::log {
namespace {

// Fixed before any other thread starts; atomic only so that tests may flip it freely.
std::atomic<Mode> current_mode{Mode::debug};

constexpr std::string_view debug_tag = "[TALLY-debug] ";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // EINTR means nothing was written, so the same bytes are tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a console that cannot be written to must not disturb serving
    }
    // After a short write only the rest is sent: 10 of 30 bytes taken leaves 20 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void init_mode() {
  const char* value = std::getenv("TALLY_MODE");
  // A string_view must not be built from a null pointer, so an unset variable becomes the empty
  // text.
  std::string_view text = value ? value : "";
  if (text.empty() || text == "debug") {
    set_mode(Mode::debug);
  } else if (text == "release") {
    set_mode(Mode::release);
  } else if (text == "test") {
    set_mode(Mode::test);
  } else {
    std::string message = "tally mode unknown: ";
    message += text;
    message += " (available mode: debug release test)\n";
    write_stderr(message);
    std::exit(2);
  }
}

// Relaxed order is enough because no other data is published through the mode.
Mode mode() { return current_mode.load(std::memory_order_relaxed); }

bool debug_enabled() { return mode() == Mode::debug; }

void set_mode(Mode m) { current_mode.store(m, std::memory_order_relaxed); }

void debug(std::string_view text) {
  if (!debug_enabled()) return;
  std::string line;
  line.reserve(debug_tag.size() + text.size() + 1);
  line += debug_tag;
  line += text;
  if (!text.ends_with('\n')) line += '\n';
  write_stdout(line);
}

void write_stdout(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void write_stderr(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

void server_line(std::string_view text) {
  std::string line;
  // 20 is the 19-character stamp plus the blank; the 1 is the line feed.
  line.reserve(20 + text.size() + 1);
  append_server_stamp(line, std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  write_stderr(line);
}

std::string format_duration(std::chrono::nanoseconds duration) {
  std::string out;
  append_duration(out, duration);
  return out;
}

}  // namespace tally::log
