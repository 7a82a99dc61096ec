// The store's time text: reading arbitrary text, and writing arbitrary instants. Every
// instant it reads must come back unchanged from the RFC 3339 text it writes for it, and
// so must every written instant whose year still fits the four-digit layouts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "store/time_text.hpp"

namespace {

namespace store = tally::store;
using tally::fuzz::quoted;

constexpr std::int32_t max_offset = 23 * 3600 + 59 * 60;

std::string show(const store::TimePoint& t) {
  return fmt::format("{{{}s {}ns {:+}}}", t.seconds, t.nanos, t.offset);
}

void check_in_range(const store::TimePoint& t, std::string_view from) {
  FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999'999'999, "{} from {}", show(t), quoted(from));
  FUZZ_CHECK(t.offset >= -max_offset && t.offset <= max_offset && t.offset % 60 == 0, "{} from {}",
             show(t), quoted(from));
}

// Writes t; when the text has a four-digit year it must read back to exactly t.
// Returns whether it did read back.
bool check_written(const store::TimePoint& t, bool must_read_back) {
  char buf[store::rfc3339_capacity];
  const std::string_view text = store::format_rfc3339(t, buf);
  FUZZ_CHECK(text.size() < sizeof buf, "{} wrote {} bytes", show(t), text.size());
  const bool four_digit_year = text.size() > 4 && text[4] == '-' && text[0] != '-';
  FUZZ_CHECK(four_digit_year || !must_read_back, "{} written as {}", show(t), quoted(text));
  if (!four_digit_year) return false;
  const std::optional<store::TimePoint> back = store::parse_time_text(text);
  FUZZ_CHECK(back.has_value(), "{} written as {} does not read back", show(t), quoted(text));
  FUZZ_CHECK(*back == t, "{} written as {} reads back as {}", show(t), quoted(text), show(*back));
  return true;
}

void check_text(std::string_view text) {
  const std::optional<store::TimePoint> t = store::parse_time_text(text);
  if (!t) return;
  check_in_range(*t, text);
  check_written(*t, true);
}

// An instant built from the input within what format_rfc3339 takes: any second count
// with an offset of whole minutes that keeps local time inside int64, and nanoseconds in
// range.
void check_instant(FuzzedDataProvider& fdp) {
  store::TimePoint t;
  t.seconds = fdp.ConsumeIntegral<std::int64_t>();
  t.nanos = fdp.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999);
  t.offset = 60 * fdp.ConsumeIntegralInRange<std::int32_t>(-max_offset / 60, max_offset / 60);
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() - max_offset;
  if (t.seconds > limit || t.seconds < -limit) t.offset = 0;
  check_written(t, false);

  const std::int64_t n = fdp.ConsumeIntegral<std::int64_t>();
  const store::TimePoint from_integer = store::time_from_integer(n);
  check_in_range(from_integer, "an integer");
  check_written(from_integer, false);

  // Day counts and civil dates convert both ways over the whole documented range.
  constexpr std::int64_t max_days = std::numeric_limits<std::int64_t>::max() / 86400;
  const std::int64_t days = fdp.ConsumeIntegralInRange<std::int64_t>(-max_days, max_days);
  const store::CivilDate d = store::civil_from_days(days);
  FUZZ_CHECK(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31, "day {} is {}-{}-{}", days,
             d.year, d.month, d.day);
  FUZZ_CHECK(store::days_from_civil(d.year, d.month, d.day) == days, "day {} is {}-{}-{}", days,
             d.year, d.month, d.day);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider fdp(data, size);
  check_instant(fdp);
  return 0;
}
