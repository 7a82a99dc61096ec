#include "auth/password.hpp"

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>  // explicit_bzero
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tally::auth {
namespace {

// Used only if no salt can be made for the dummy hash at first use; same method and
// cost as the hashes that tally-admin writes.
constexpr const char* kFallbackDummyHash =
    "$y$j9T$XFuD0hHcFjNU8.VDc1kkP0$2pmPqBRsuyc7NIim4EKPmd7Sbg4j/CFUPHbr6acvFJ5";
constexpr std::string_view kDummyPhrase = "tally: no such user";

class HashGate {
 public:
  HashGate() : slots_(slot_count()), free_(slots_) {}

  void enter() {
    free_.acquire();
    computations_.fetch_add(1, std::memory_order_relaxed);
    unsigned now = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
    unsigned peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void leave() {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    free_.release();
  }
  HashGateLoad load() const {
    return {slots_, peak_.load(std::memory_order_relaxed),
            computations_.load(std::memory_order_relaxed)};
  }

 private:
  static unsigned slot_count() { return std::max(1u, std::thread::hardware_concurrency()); }

  unsigned slots_;
  std::counting_semaphore<> free_;
  std::atomic<unsigned> in_flight_{0};
  std::atomic<unsigned> peak_{0};
  std::atomic<std::uint64_t> computations_{0};
};

HashGate& gate() {
  static HashGate instance;
  return instance;
}

class GateSlot {
 public:
  GateSlot() { gate().enter(); }
  ~GateSlot() { gate().leave(); }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
};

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

// One crypt_rn under the gate. The phrase stops at its first zero byte, as crypt sees
// it. Returns the hash text, or nothing when crypt refused (a null result or one of its
// "*" failure tokens, which must never be compared as if it were a hash).
std::optional<std::string> run_crypt(std::string_view phrase_text, const char* setting) {
  std::string phrase(phrase_text);
  std::optional<std::string> result;
  {
    GateSlot slot;
    // Value-initialised, so the reserved fields are zero as crypt_rn expects.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
    if (out != nullptr && out[0] != '*') result.emplace(out);
    explicit_bzero(data.get(), sizeof *data);
  }
  explicit_bzero(phrase.data(), phrase.size());
  return result;
}

const std::string& dummy_hash() {
  static const std::string hash = [] {
    auto made = hash_password(kDummyPhrase);
    return made ? *made : std::string(kFallbackDummyHash);
  }();
  return hash;
}

}  // namespace

bool password_matches(std::string_view stored, std::string_view submitted) {
  const std::string setting(stored);
  if (!is_strong_hash(setting)) return equal_in_constant_time(stored, submitted);
  // Hashed even when the phrase holds a zero byte, so the refusal takes as long as a
  // wrong password does.
  const auto hashed = run_crypt(submitted, setting.c_str());
  const bool same = hashed.has_value() && equal_in_constant_time(*hashed, stored);
  return same && !holds_zero_byte(submitted);
}

void verify_dummy(std::string_view submitted) {
  const std::string& hash = dummy_hash();
  (void)run_crypt(submitted, hash.c_str());
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
  if (holds_zero_byte(password)) {
    return std::unexpected(std::string("a password cannot hold a zero byte"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null entropy source asks libxcrypt for fresh random bytes from the system.
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return std::unexpected("cannot make a salt: " + std::generic_category().message(errno));
  }
  auto hashed = run_crypt(password, setting);
  if (!hashed) return std::unexpected(std::string("libxcrypt could not hash the password"));
  return std::move(*hashed);
}

HashGateLoad hash_gate_load() { return gate().load(); }

}  // namespace tally::auth
