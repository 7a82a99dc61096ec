#pragma once
// The mode (from TALLY_MODE) and the two console streams. Every line and every fault
// report goes out in a single write; a failed write is ignored.
#include <chrono>
#include <string>
#include <string_view>

namespace tally::log {

enum class Mode { debug, release, test };

// Reads TALLY_MODE once: unset, empty or "debug" is debug mode; "release"; "test". Any
// other value writes the bad-mode message to standard error and exits with status 2.
void init_mode();
Mode mode();
bool debug_enabled();
// For tests: fixes the mode without reading the environment.
void set_mode(Mode mode);

// In debug mode: "[TALLY-debug] " and text on standard output, with a line feed added
// when text does not end with one. Otherwise nothing.
void debug(std::string_view text);

// One write(2) call each (retried only for a short write); failures are ignored.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// The server's own lines on standard error: the local date and time
// ("2006/01/02 15:04:05 ") in front of text, a line feed after it, one write.
void server_line(std::string_view text);

// The duration form of a non-negative latency: 0s, 850ns, 12.5µs, 1.234567ms, 2.5s,
// 1m0s, 2h0m3s (decimals are exact digits, trailing zeros dropped).
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tally::log
