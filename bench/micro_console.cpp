// Formatting the request log line, written once per request in every mode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "log/request_line.hpp"

namespace {

using tally::log::format_log_line;
using tally::log::LogEntry;

LogEntry typical_entry() {
  LogEntry e;
  e.when = std::chrono::system_clock::now();
  e.latency = std::chrono::microseconds(187);
  e.status = 200;
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/getTasks";
  return e;
}

// Arg 0: no colour (output is a file, as under load); 1: coloured (a terminal).
void BM_format_log_line(benchmark::State& state) {
  const LogEntry entry = typical_entry();
  const bool colour = state.range(0) != 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    format_log_line(entry, colour, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["line_bytes"] = static_cast<double>(out.size());
}

// A path that needs escaping and a query, the slower branch of quoting.
void BM_format_log_line_escaped(benchmark::State& state) {
  LogEntry entry = typical_entry();
  entry.path = "/get\tTasks/\xc3\xa9t\xc3\xa9";
  entry.query = "a=1&b=\"2\"";
  entry.status = 404;
  std::string out;
  for (auto _ : state) {
    out.clear();
    format_log_line(entry, false, out);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_format_log_line)->Arg(0)->Arg(1);
BENCHMARK(BM_format_log_line_escaped);
