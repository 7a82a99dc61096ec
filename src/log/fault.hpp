#pragma once
// The fault report of the fault recovery stage: header, request dump and stack listing,
// on standard error, in red, in every mode.
#include <boost/stacktrace.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "log/mode.hpp"

namespace tally::log {

// Formats the report for the current mode and time and writes it to standard error in
// one write. Reports of concurrent requests are serialised by a lock, so one never
// interleaves with another. request_dump: the request's head as http::request_dump
// gives it.
void write_fault_report(const tally::Failure& failure, std::string_view request_dump);

// The report's bytes: "\n\n\x1b[31m", the date and time ("2006/01/02 15:04:05 "), the
// message for the case and mode, "\n". Reads source files for the stack listing.
std::string format_fault_report(const tally::Failure& failure, std::string_view request_dump,
                                Mode mode, std::chrono::system_clock::time_point now);

// Two lines per frame, innermost first, starting at the function that raised (frames of
// the Failure constructor and the stack capture are left out):
//   "<file>:<line> (0x<address>)\n" and, when the file can be read now,
//   "\t<function>: <source line, trimmed>\n"
// Frames without debug information read "???:0 (0x<address>)\n" alone. Inlined calls
// are listed as frames of their own, at the address of the frame holding them. Thread-
// safe: symbol lookup and the cache of source files are guarded by one lock.
std::string stack_listing(const boost::stacktrace::stacktrace& stack);

// A demangled function name without return type, namespace or class qualifiers, template
// arguments of enclosing scopes, parameter list and trailing qualifiers:
// "void tally::api::Tasks::get<int>(tally::web::Context&) const" gives "get<int>".
// "???" for an empty name.
std::string short_function_name(std::string_view demangled);

}  // namespace tally::log
