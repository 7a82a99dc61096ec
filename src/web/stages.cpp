#include "web/stages.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/failure.hpp"
#include "http/dump.hpp"
#include "log/fault.hpp"
#include "log/mode.hpp"
#include "log/request_line.hpp"

namespace tally::web {

namespace {

void write_log_line(const Context& ctx, std::chrono::steady_clock::time_point start, bool colour) {
  auto now = std::chrono::system_clock::now();
  auto latency = std::chrono::steady_clock::now() - start;
  const http::Request& request = ctx.request();
  std::string client = ctx.client_address();

  log::LogEntry entry{
      .when = now,
      // format_log_line cuts it above 60 s
      .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
      .status = ctx.reply().status(),
      .client = client,
      .method = request.method,
      .path = request.path,
      .query = request.query,
      .errors = {},
  };
  for (const ErrorEntry& error : ctx.errors()) {
    if (error.kind == ErrorKind::logged) entry.errors.push_back(error.text);
  }
  // Made per request: a line holding a long target must not stay with an idle thread.
  std::string line;
  log::format_log_line(entry, colour, line);
  log::write_stdout(line);
}

// Only handler faults reach here: a reply that fails to be written because the client
// went away is recorded by render itself and never raised.
void recover(Context& ctx, const Failure& failure) {
  log::write_fault_report(failure, http::request_dump(ctx.request()));
  ctx.stop_with_status(500);
}

}  // namespace

HandlerFunc request_log_stage(bool colour) {
  return [colour](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.next();
    // The line tells how long the reply took to leave and whether it reached the client,
    // also when the handler's last write returned before its client had read it.
    if (auto sent = ctx.reply().flush(); !sent) ctx.record_error(std::move(sent.error()));
    write_log_line(ctx, start, colour);
  };
}

HandlerFunc fault_recovery_stage() {
  return [](Context& ctx) {
    try {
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

}  // namespace tally::web
