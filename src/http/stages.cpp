/*
 * Builds two stages that wrap the rest of the chain through ctx.next(): one times the request and
 * logs it, the other ends a request whose handler threw. The log line is written only after next()
 * returns normally, so recovery has to run inside the log stage for a throwing request to be
 * logged. The two share only the Context, whose status and errors the log line reads at the end.
 */
#include "http/stages.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "http/console_fault.hpp"
#include "http/console_log.hpp"
#include "http/console_mode.hpp"
#include "http/failure.hpp"

namespace tally::http {

namespace {

void write_log_line(const Context& ctx, std::chrono::steady_clock::time_point start,
                    bool colour) {
  auto now = std::chrono::system_clock::now();
  // Measured on the steady clock, so a change of the wall clock cannot distort it.
  auto latency = std::chrono::steady_clock::now() - start;
  const Request& request = ctx.request();
  std::string client = ctx.client_address();

  console::LogEntry entry{
      .when = now,
      .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency),  // format_log_line cuts it above 60 s
      .status = ctx.reply().status(),
      .client = client,
      .method = request.method,
      .path = request.path,
      .query = request.query,
      .errors = {},
  };
  // Only private errors reach the line; other kinds are left out.
  for (const ErrorEntry& error : ctx.errors()) {
    if (error.kind == ErrorKind::private_) entry.errors.push_back(error.text);
  }
  // Made per request: a line holding a long target must not stay with an idle thread.
  std::string line;
  console::format_log_line(entry, colour, line);
  console::write_stdout(line);
}

// A network failure whose system call failed this way means the client went away.
bool client_gone(const Failure& failure) {
  std::string text = failure.system_error();
  // Lower-cased first, so "Broken pipe" matches too.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

void recover(Context& ctx, const Failure& failure) {
  bool gone = client_gone(failure);
  console::write_fault_report(failure, ctx.request(), gone);
  // With the client gone no 500 is set; the error is recorded and the chain stopped.
  if (gone) {
    ctx.record_error(failure.text());
    ctx.stop();
    return;
  }
  ctx.stop_with_status(500);
}

}  // namespace

HandlerFunc request_log_stage(bool colour) {
  return [colour](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.next();
    write_log_line(ctx, start, colour);
  };
}

HandlerFunc fault_recovery_stage() {
  return [](Context& ctx) {
    try {
      // Failure is caught as itself, keeping the system error that client_gone() examines.
      ctx.next();
    } catch (const Failure& failure) {
      recover(ctx, failure);
    } catch (const std::exception& e) {
      recover(ctx, Failure(e.what()));
    } catch (...) {
      recover(ctx, Failure("unknown failure"));
    }
  };
}

}  // namespace tally::http
