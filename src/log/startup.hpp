#pragma once
// The front's start-up lines: warnings, route lines, the listening line and the
// listen-failure line.
#include <cstddef>
#include <string>
#include <string_view>

namespace tally::log {

// In debug mode: the two warnings printed while the front is built, each followed by an
// empty line, on standard output. Otherwise nothing.
void print_startup_warnings();

// The route line's text for debug(): "%-6s %-25s --> %s (%d handlers)", widths counted
// in characters and never cutting a longer method or path.
std::string route_line(std::string_view method, std::string_view path,
                       std::string_view handler_name, std::size_t handlers);

// In debug mode: "[TALLY-debug] Listening and serving HTTP on <address>" on standard
// output. Otherwise nothing.
void print_listening(std::string_view address);

// "[TALLY-debug] [ERROR] <error>\n" on standard error in debug mode, "[TALLY] [ERROR]
// <error>\n" in release and test mode: a service that cannot listen must never end in
// silence.
void print_listen_failure(std::string_view error);

}  // namespace tally::log
