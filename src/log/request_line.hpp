#pragma once
// The request log line: one per routed request, on standard output, in every mode.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tally::log {

// What the request log stage collected for one request. The views must stay valid until
// format_log_line returns; nothing is kept afterwards.
struct LogEntry {
  std::chrono::system_clock::time_point when;  // printed as local time
  std::chrono::nanoseconds latency;            // above 60 s, cut to whole seconds here
  int status = 0;
  std::string_view client;
  std::string_view method;
  std::string_view path;   // the decoded path
  std::string_view query;  // the raw query, without "?"; appended to the path when set,
                           // secret values masked (base/secret_names.hpp)
  std::vector<std::string_view> errors;  // texts of the logged error entries, in order
};

// Whether request log lines are coloured: TERM is not "dumb" (unset counts as not dumb)
// and standard output is a terminal. Queries the system; call once at start-up.
bool decide_colour();

// Appends the whole line and its error tail to `out`: "[TALLY] " then
//   time |<sc> status(3) <rs>| latency(13) | client(15) |<mc> method(-7) <rs> "path"\n
// then "Error #01: text\n" per error. Widths count characters, never cut; the colour
// sequences (<sc>, <mc>, <rs>) are empty unless `colour` is set.
void format_log_line(const LogEntry& entry, bool colour, std::string& out);

// The colour sequences of the line: by status class and by exact method name.
std::string_view status_colour(int status);
std::string_view method_colour(std::string_view method);
inline constexpr std::string_view colour_reset = "\x1b[0m";

// The text in double quotes with escapes: \\ and \" for backslash and quote; \a \b \f
// \n \r \t \v; \xNN for other ASCII controls, DEL and bytes that are not valid UTF-8;
// \uNNNN or \UNNNNNNNN (lowercase hex) for other non-printable characters; every
// printable character unchanged.
std::string quote_text(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace tally::log
