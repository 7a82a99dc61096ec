// The reading rules: a column value becomes a row value, and a row value goes into a
// field. Each list row costs three or four of these.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/reading.hpp"

namespace {

using namespace tally::store;

void BM_read_integer(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("INTEGER");
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    const RowValue v = row_value_from_integer(n + 1234, declared);
    std::int64_t field = 0;
    if (!read_into(v, field)) {
      state.SkipWithError("integer did not read");
      break;
    }
    n = field - 1234;
    benchmark::DoNotOptimize(field);
  }
}

// The field is reused, as a list handler's record field would be overwritten; the
// text fits the short-string buffer, like most task names.
void BM_read_text(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("TEXT");
  const std::string_view text = "Water the plants";
  std::string field;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    const RowValue v = row_value_from_text(text, declared);
    if (!read_into(v, field)) {
      state.SkipWithError("text did not read");
      break;
    }
    benchmark::DoNotOptimize(field.data());
  }
}

// A DATETIME column: the text is parsed by the time layouts and written back in
// RFC 3339 form.
void BM_read_datetime_text(benchmark::State& state) {
  const DeclaredKind declared = classify_declared_type("DATETIME");
  const std::string_view text = "2026-12-20 10:00:00";
  std::string field;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    const RowValue v = row_value_from_text(text, declared);
    if (!read_into(v, field)) {
      state.SkipWithError("datetime did not read");
      break;
    }
    benchmark::DoNotOptimize(field.data());
  }
  if (field != "2026-12-20T10:00:00Z") state.SkipWithError("unexpected RFC 3339 text");
}

// Classifying a declared type happens once per column per cursor.
void BM_classify_declared_type(benchmark::State& state) {
  const std::string_view names[] = {"integer", "text", "datetime", "TEXT"};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view name = names[i++ & 3];
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(classify_declared_type(name));
  }
}

}  // namespace

BENCHMARK(BM_read_integer);
BENCHMARK(BM_read_text);
BENCHMARK(BM_read_datetime_text);
BENCHMARK(BM_classify_declared_type);
