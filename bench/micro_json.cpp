// Binding request bodies and rendering reply bodies: the JSON work of every request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/history.hpp"
#include "api/tasks.hpp"
#include "json/bind.hpp"
#include "json/listing.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using tally::api::historyData;
using tally::api::task;
using tally::api::taskArray;
namespace json = tally::json;

// The bodies the load script posts, so the two measurements describe the same work.
constexpr std::string_view task_body = R"({"name": "Sweep the hall", "points": 5})";
constexpr std::string_view history_body =
    R"({"uid": 1, "tid": 1, "time": "2026-12-20 10:00:00", "pointsGained": 10})";

// One Document per benchmark, reused like a connection reuses its own, so the steady
// state without allocation is what gets measured; the record is made fresh every time,
// as a handler does.
template <class R>
void bind_body(benchmark::State& state, std::string_view body) {
  json::Document doc;
  for (auto _ : state) {
    R record;
    auto outcome = json::read_and_store(body, true, doc, record);
    if (outcome != json::BindOutcome::stored) {
      state.SkipWithError("the body did not bind");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_bind_task(benchmark::State& state) { bind_body<task>(state, task_body); }
void BM_bind_historyData(benchmark::State& state) { bind_body<historyData>(state, history_body); }

taskArray make_tasks(std::int64_t count) {
  taskArray all;
  all.Tasks.emplace();
  all.Tasks->reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    all.Tasks->push_back(task{i, "Task number " + std::to_string(i), i % 50 + 1});
  }
  return all;
}

// The output string is cleared but keeps its capacity, as the render step's per-thread
// body does, so this is the steady-state cost of writing the JSON.
void BM_render_taskArray(benchmark::State& state) {
  const taskArray all = make_tasks(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write_json(all, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["body_bytes"] = static_cast<double>(out.size());
}

// From an empty string every time: the first reply on a new connection thread.
void BM_render_taskArray_fresh(benchmark::State& state) {
  const taskArray all = make_tasks(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    json::write_json(all, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The listings' way: each row written as it comes into a buffer of the listing's own
// (what BM_render_taskArray/1000 did from a whole list of records).
void BM_render_taskArray_row_by_row(benchmark::State& state) {
  const taskArray all = make_tasks(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::ListingWriter<taskArray> listing;
    for (const task& t : *all.Tasks) listing.append_row(t.TID, std::string_view(t.Name), t.Points);
    tally::ByteBuffer body = std::move(listing).finish();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The 404 of an unreadable row: the listing's own bytes shifted one level to the left,
// against rendering the bare list again from records that would have to be kept.
void BM_bare_list_by_shifting(benchmark::State& state) {
  const taskArray all = make_tasks(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    json::ListingWriter<taskArray> listing;
    for (const task& t : *all.Tasks) listing.append_row(t.TID, std::string_view(t.Name), t.Points);
    state.ResumeTiming();
    tally::ByteBuffer body = std::move(listing).finish_bare_list();
    benchmark::DoNotOptimize(body.data());
  }
}

void BM_bare_list_by_rendering(benchmark::State& state) {
  const taskArray all = make_tasks(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write_json(all.Tasks, out);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_bind_task);
BENCHMARK(BM_bind_historyData);
BENCHMARK(BM_render_taskArray)->Arg(10)->Arg(1000);
BENCHMARK(BM_render_taskArray_fresh)->Arg(1000);
BENCHMARK(BM_render_taskArray_row_by_row)->Arg(10)->Arg(1000);
BENCHMARK(BM_bare_list_by_shifting)->Arg(1000);
BENCHMARK(BM_bare_list_by_rendering)->Arg(1000);
