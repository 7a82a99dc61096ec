#pragma once
// What every fuzz target shares: a property check that turns a broken property into a
// crash libFuzzer keeps, and a deterministic source of split points derived from the
// input itself (so a saved input replays exactly the same way).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace tally::fuzz {

[[noreturn]] inline void property_failed(const char* expr, const char* file, int line,
                                         const std::string& detail) {
  fmt::print(stderr, "\n{}:{}: property failed: {}\n  {}\n", file, line, expr, detail);
  std::fflush(stderr);
  std::abort();
}

// Quotes bytes for a failure message: printable ASCII as is, the rest as \xHH.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  return out + "\"";
}

// A 64-bit generator seeded from the input bytes (FNV-1a, then splitmix64 steps).
class Dice {
 public:
  explicit Dice(std::string_view seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : seed) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    state_ = h;
  }
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); REQUIRES n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0;
};

// Up to `count` distinct cut points strictly inside (0, size), ascending.
inline std::vector<std::size_t> cut_points(Dice& dice, std::size_t size, std::size_t count) {
  std::vector<std::size_t> cuts;
  if (size < 2) return cuts;
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(1 + dice.below(size - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Where a slow client's reads end: pieces of 1 to at most `1 << k` bytes, k drawn from
// 0..6 once per input, so that some inputs arrive a byte at a time and others in
// handfuls. Ascending, strictly inside (0, size), then size itself.
inline std::vector<std::size_t> trickle_ends(Dice& dice, std::size_t size) {
  const std::size_t most = std::size_t{1} << dice.below(7);
  std::vector<std::size_t> ends;
  for (std::size_t at = 1 + dice.below(most); at < size; at += 1 + dice.below(most)) {
    ends.push_back(at);
  }
  ends.push_back(size);
  return ends;
}

// How much work a parser may do for n bytes however they are split: a constant number
// of looks at each byte, plus a little for the calls on empty input.
constexpr std::size_t linear_work_bound(std::size_t n) { return 4 * n + 64; }

}  // namespace tally::fuzz

// Checks a property; on failure prints the expression and a fmt-formatted detail, then
// aborts so that libFuzzer saves the input.
#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      ::tally::fuzz::property_failed(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                      \
  } while (0)
