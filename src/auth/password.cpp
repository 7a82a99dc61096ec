#include "auth/password.hpp"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>  // explicit_bzero
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/hash_threads.hpp"
#include "base/affinity.hpp"
#include "base/errno_text.hpp"

namespace tally::auth {
namespace {

// Used only if no salt can be made for the dummy hash at first use; same method and
// cost as the hashes that tally-admin writes.
constexpr const char* fallback_dummy_hash =
    "$y$j9T$XFuD0hHcFjNU8.VDc1kkP0$2pmPqBRsuyc7NIim4EKPmd7Sbg4j/CFUPHbr6acvFJ5";
constexpr std::string_view dummy_phrase = "tally: no such user";
// The 64 digits of crypt's base-64 numbers and salts, for 0..63 in order.
constexpr std::string_view crypt_alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Every hash computation in the process runs on these threads, one per CPU the process
// may run on: more would only share the same cores, and each holds 16 MiB while it runs.
// Started at the first computation and never stopped, so that no caller can outlive them.
std::atomic<HashThreads*> started_threads{nullptr};

HashThreads& hash_threads() {
  static HashThreads* const threads = [] {
    auto* made = new HashThreads(affinity_cpus());
    started_threads.store(made, std::memory_order_release);
    return made;
  }();
  return *threads;
}

// Visits every position up to the longer length whatever the contents, so the time
// depends on the lengths only; the barrier keeps the compiler from turning the
// accumulation into an early exit.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= x ^ y;
    __asm__ __volatile__("" : "+r"(diff));
  }
  return diff == 0;
}

bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A text with a zero byte cannot be a hash: crypt would only see the part before it.
// SHA-256-crypt ("$5$") is rated legacy by the library but is still a salted, iterated
// hash that users may have: comparing it as text would refuse the right password. Other
// legacy methods stay plain text: a 13-character DES hash looks like any password.
bool is_strong_hash(const std::string& stored) {
  if (holds_zero_byte(stored)) return false;
  int rating = crypt_checksalt(stored.c_str());
  return rating == CRYPT_SALT_OK ||
         (rating == CRYPT_SALT_METHOD_LEGACY && stored.starts_with("$5$"));
}

// ---- What a stored hash costs ----------------------------------------------------
//
// A stored setting chooses its own cost, and a login verifies with it before knowing who
// is asking. A dearer one would let anyone burn CPU and hash slots, so beyond a bound it
// is never computed; a cheaper one would answer sooner and tell a stranger that the name
// exists and how it is kept, so it is topped up to the default's cost. These readers
// take the cost out of a setting without computing anything, as a multiple of one
// verification of the default setting (yescrypt, what tally-admin writes).
//
// The rates below were measured as ratios to the default, back to back on one core, so
// they hold on a faster or slower machine as long as the methods keep their proportions:
// SHA-512-crypt 5,000 rounds 0.083, 55,000 0.80, 110,000 1.65; SHA-256-crypt 5,000 0.12,
// 34,000 0.85, 68,000 1.74; bcrypt cost 5 0.079, 8 0.61, 9 1.18, 10 2.18; yescrypt and
// scrypt follow their block mixes within a few per cent (N twice the default: 2.03,
// r = 8 of 32: 0.25).

// The most a login spends on a stored hash; anything dearer gets the dummy instead.
constexpr double max_cost_over_default = 2.0;
constexpr double sha512_rounds_per_default = 67'000;
constexpr double sha256_rounds_per_default = 40'000;
constexpr double bcrypt_rounds_per_default = 440;  // bcrypt runs 2^cost rounds
// Anything past this is beyond every bound; keeps the arithmetic far from overflow.
constexpr std::uint64_t saturated = std::uint64_t{1} << 62;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) || product > saturated ? saturated : product;
}

// Reads a setting from left to right; every read answers nothing when the text does
// not have the expected shape there.
class SettingReader {
 public:
  explicit SettingReader(std::string_view text) : rest_(text) {}

  bool skip(std::string_view prefix) {
    if (!rest_.starts_with(prefix)) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  bool at(char c) const { return !rest_.empty() && rest_.front() == c; }

  // Decimal digits up to (not including) the next '$'; the value saturates.
  std::optional<std::uint64_t> decimal_before_dollar() {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9'; ++i) {
      value = std::min(saturated, value * 10 + static_cast<unsigned>(rest_[i] - '0'));
    }
    if (i == 0 || i == rest_.size() || rest_[i] != '$') return std::nullopt;
    rest_.remove_prefix(i + 1);
    return value;
  }

  // One character of the crypt alphabet, as 0..63.
  std::optional<std::uint32_t> digit64() {
    if (rest_.empty()) return std::nullopt;
    const auto at = crypt_alphabet.find(rest_.front());
    if (at == std::string_view::npos) return std::nullopt;
    rest_.remove_prefix(1);
    return static_cast<std::uint32_t>(at);
  }

  // A 30-bit number in five characters, least significant first (scrypt's r and p).
  std::optional<std::uint64_t> fixed30() {
    std::uint64_t value = 0;
    for (unsigned bits = 0; bits < 30; bits += 6) {
      const auto d = digit64();
      if (!d) return std::nullopt;
      value |= std::uint64_t{*d} << bits;
    }
    return value;
  }

  // yescrypt's variable-length number: the first character says how many follow, and
  // the value counts up from min.
  std::optional<std::uint64_t> varlen(std::uint64_t min) {
    auto first = digit64();
    if (!first) return std::nullopt;
    std::uint64_t value = min, start = 0, end = 47, bits = 0;
    unsigned chars = 1;
    while (*first > end) {
      value += (end + 1 - start) << bits;
      start = end + 1;
      end = start + (62 - end) / 2;
      ++chars;
      bits += 6;
    }
    value += (*first - start) << bits;
    while (--chars > 0) {
      const auto d = digit64();
      if (!d) return std::nullopt;
      bits -= 6;
      value += std::uint64_t{*d} << bits;
    }
    return value;
  }

 private:
  std::string_view rest_;
};

// The parameters that set the time of a yescrypt or scrypt computation.
struct MemoryHardCost {
  std::uint64_t log2_n = 0;
  std::uint64_t r = 0;
  std::uint64_t p = 1;
  std::uint64_t t = 0;
  bool read_write = true;  // yescrypt's normal mode; false for classic scrypt and WORM
};

// The number of r-sized block mixes one computation runs: N to fill the memory, then
// the second loop, whose length depends on the mode and on t.
std::uint64_t block_mixes(const MemoryHardCost& c) {
  if (c.log2_n > 40) return saturated;
  const std::uint64_t n = std::uint64_t{1} << c.log2_n;
  std::uint64_t second_loop = 0;
  if (c.read_write) {
    // The lanes share the memory, so p splits the work rather than repeating it.
    second_loop = c.t == 0 ? (n + 2) / 3 : c.t == 1 ? (2 * n + 2) / 3 : saturating_mul(n, c.t - 1);
    return saturating_mul(c.r, n + second_loop);
  }
  second_loop = c.t == 0 ? n : c.t == 1 ? n + (n + 1) / 2 : saturating_mul(n, c.t);
  return saturating_mul(saturating_mul(c.r, c.p), std::min(saturated, n + second_loop));
}

// The parameter field of a "$y$" setting (after the prefix): flavour, log2 N, r, then
// optionally a mask saying which of p, t, g and a ROM size follow. Upgraded hashes (g)
// and ROMs are not something crypt can verify, so they count as unreadable.
std::optional<MemoryHardCost> read_yescrypt_cost(SettingReader& in) {
  MemoryHardCost c;
  const auto flavour = in.varlen(0);
  const auto log2_n = flavour ? in.varlen(1) : std::nullopt;
  const auto r = log2_n ? in.varlen(1) : std::nullopt;
  if (!r) return std::nullopt;
  c.read_write = *flavour >= 2;
  c.log2_n = *log2_n;
  c.r = *r;
  if (!in.at('$')) {
    const auto have = in.varlen(1);
    if (!have || *have > 3) return std::nullopt;
    if (*have & 1) {
      const auto p = in.varlen(2);
      if (!p) return std::nullopt;
      c.p = *p;
    }
    if (*have & 2) {
      const auto t = in.varlen(1);
      if (!t) return std::nullopt;
      c.t = *t;
    }
  }
  if (!in.skip("$")) return std::nullopt;
  return c;
}

// The parameter field of a "$7$" setting: log2 N in one character, then r and p.
std::optional<MemoryHardCost> read_scrypt_cost(SettingReader& in) {
  MemoryHardCost c;
  c.read_write = false;
  const auto log2_n = in.digit64();
  const auto r = log2_n ? in.fixed30() : std::nullopt;
  const auto p = r ? in.fixed30() : std::nullopt;
  if (!p) return std::nullopt;
  c.log2_n = *log2_n;
  c.r = *r;
  c.p = *p;
  return c;
}

// The work of the setting tally-admin writes, read from the library's own default so
// that the bound follows it.
std::uint64_t default_block_mixes() {
  static const std::uint64_t work = [] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char zeros[16] = {};  // the salt is irrelevant here; only the cost is read
    const char* made = crypt_gensalt_rn("$y$", 0, zeros, sizeof zeros, setting, sizeof setting);
    SettingReader in(made != nullptr ? made : fallback_dummy_hash);
    in.skip("$y$");
    const auto cost = read_yescrypt_cost(in);
    return cost ? block_mixes(*cost) : std::uint64_t{0};
  }();
  return work;
}

std::optional<double> memory_hard_cost(const std::optional<MemoryHardCost>& cost) {
  const std::uint64_t base = default_block_mixes();
  if (!cost || base == 0) return std::nullopt;
  return static_cast<double>(block_mixes(*cost)) / static_cast<double>(base);
}

// Without a "rounds=" field SHA-crypt runs its default 5,000 rounds.
std::optional<double> sha_crypt_cost(SettingReader& in, double rounds_per_default) {
  std::uint64_t rounds = 5'000;
  if (in.skip("rounds=")) {
    const auto given = in.decimal_before_dollar();
    if (!given) return std::nullopt;
    rounds = *given;
  }
  return static_cast<double>(rounds) / rounds_per_default;
}

// bcrypt's cost is two decimal digits, the log2 of its rounds.
std::optional<double> bcrypt_cost(SettingReader& in) {
  const auto cost = in.decimal_before_dollar();
  if (!cost || *cost > 63) return std::nullopt;
  return std::ldexp(1.0, static_cast<int>(*cost)) / bcrypt_rounds_per_default;
}

// What verifying with setting costs, as a multiple of the default; nothing for a method
// whose cost we cannot read or a setting that does not parse.
std::optional<double> cost_over_default(std::string_view setting) {
  SettingReader in(setting);
  if (in.skip("$6$")) return sha_crypt_cost(in, sha512_rounds_per_default);
  if (in.skip("$5$")) return sha_crypt_cost(in, sha256_rounds_per_default);
  if (in.skip("$2a$") || in.skip("$2b$") || in.skip("$2y$")) return bcrypt_cost(in);
  if (in.skip("$y$") || in.skip("$gy$")) return memory_hard_cost(read_yescrypt_cost(in));
  if (in.skip("$7$")) return memory_hard_cost(read_scrypt_cost(in));
  return std::nullopt;
}

bool cost_within_bound(const std::optional<double>& cost) {
  return cost && *cost <= max_cost_over_default;
}

// What a verification spends besides the stored setting: the setting that stands in when
// crypt refuses the stored one (the dummy, a whole default verification), and the one
// that tops up a cheaper setting (a part of the default), or none.
struct Extra {
  const char* if_refused = nullptr;
  const char* top_up = nullptr;
};

// One verification on a hash thread: crypt_rn of the phrase with setting, the phrase
// stopping at its first zero byte as crypt sees it. Returns the hash text, or nothing
// when crypt refused (a null result or one of its "*" failure tokens, which must never
// be compared as if it were a hash). A refusal costs crypt next to nothing, so the phrase
// is then hashed with extra.if_refused, if given; after a setting that was accepted, with
// extra.top_up. Both outcomes are discarded and run in the same job: the call costs one
// computation of the gate.
std::optional<std::string> run_crypt(std::string_view phrase_text, const char* setting,
                                     Extra extra = {}) {
  std::string phrase(phrase_text);
  std::optional<std::string> result;
  hash_threads().run([&](crypt_data& state) {
    const char* out = crypt_rn(phrase.c_str(), setting, &state, sizeof state);
    const bool refused = out == nullptr || out[0] == '*';
    if (!refused) result.emplace(out);
    if (const char* more = refused ? extra.if_refused : extra.top_up) {
      (void)crypt_rn(phrase.c_str(), more, &state, sizeof state);
    }
  });
  explicit_bzero(phrase.data(), phrase.size());
  return result;
}

// The dummy verification's hash, and the settings that top a cheaper verification up to
// its cost: the dummy's own setting with a smaller r, since yescrypt's time follows r
// (measured within 2% from r = 2 to 31). top_ups[k] costs (k + 1) / top_ups.size() of
// the default; it is empty when the dummy's setting is not of the plain shape
// flavour-N-r, and then the whole dummy tops up.
struct Dummy {
  std::string hash;
  std::vector<std::string> top_ups;
};

std::vector<std::string> top_up_settings(const std::string& hash) {
  std::vector<std::string> settings;
  SettingReader in(hash);
  const std::size_t params_end = hash.find('$', 3);
  const std::size_t salt_end = hash.find('$', params_end + 1);
  const auto cost = in.skip("$y$") ? read_yescrypt_cost(in) : std::nullopt;
  if (!cost || params_end != 6 || salt_end == std::string::npos || cost->r > 48) return settings;
  for (std::uint64_t r = 1; r <= cost->r; ++r) {
    std::string setting = hash.substr(0, salt_end);
    setting[5] = crypt_alphabet[r - 1];  // r's digit: one character, counting from 1
    settings.push_back(std::move(setting));
  }
  return settings;
}

const Dummy& dummy() {
  static const Dummy made = [] {
    auto hash = hash_password(dummy_phrase);
    Dummy d{hash ? *hash : std::string(fallback_dummy_hash), {}};
    d.top_ups = top_up_settings(d.hash);
    return d;
  }();
  return made;
}

}  // namespace

void prepare_logins() {
  (void)hash_threads();
  (void)dummy();
}

namespace {

// What tops a verification of the given cost up to the default's, rounded up so that the
// answer never comes sooner than the dummy's; none when it costs as much already.
const char* top_up_for(double cost) {
  const Dummy& d = dummy();
  if (cost >= 1.0) return nullptr;
  if (d.top_ups.empty()) return d.hash.c_str();
  const double parts = std::ceil((1.0 - cost) * static_cast<double>(d.top_ups.size()));
  const auto index = static_cast<std::size_t>(std::clamp(parts, 1.0, double(d.top_ups.size()))) - 1;
  return d.top_ups[index].c_str();
}

}  // namespace

bool password_matches(std::string_view stored, std::string_view submitted) {
  const std::string setting(stored);
  if (!is_strong_hash(setting)) {
    // Plain text pays for a verification too, or its answer would come back so much
    // sooner that it shows the name exists and how weakly it is kept.
    verify_dummy(submitted);
    return equal_in_constant_time(stored, submitted);
  }
  const auto cost = cost_over_default(setting);
  if (!cost_within_bound(cost)) {
    verify_dummy(submitted);
    return false;
  }
  // Made before the job is queued: making the dummy takes a job itself.
  const Extra extra{dummy().hash.c_str(), top_up_for(*cost)};
  // Hashed even when the phrase holds a zero byte, so the refusal takes as long as a
  // wrong password does.
  const auto hashed = run_crypt(submitted, setting.c_str(), extra);
  const bool same = hashed.has_value() && equal_in_constant_time(*hashed, stored);
  return same && !holds_zero_byte(submitted);
}

void verify_dummy(std::string_view submitted) { (void)run_crypt(submitted, dummy().hash.c_str()); }

std::expected<std::string, std::string> hash_password(std::string_view password) {
  if (holds_zero_byte(password)) {
    return std::unexpected(std::string("a password cannot hold a zero byte"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null entropy source asks libxcrypt for fresh random bytes from the system.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected("cannot make a salt: " + errno_text(errno));
  }
  auto hashed = run_crypt(password, setting);
  if (!hashed) return std::unexpected(std::string("libxcrypt could not hash the password"));
  return std::move(*hashed);
}

bool hash_cost_within_bound(std::string_view stored) {
  return is_strong_hash(std::string(stored)) && cost_within_bound(cost_over_default(stored));
}

bool is_plain_text_password(std::string_view stored) {
  return !is_strong_hash(std::string(stored));
}

HashGateLoad hash_gate_load() {
  const HashThreads* threads = started_threads.load(std::memory_order_acquire);
  if (threads == nullptr) return {};
  const auto load = threads->load();
  return {load.slots, load.peak_in_flight, load.computations};
}

}  // namespace tally::auth
