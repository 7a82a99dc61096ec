#pragma once
// Password checks for login and password hashing for tally-admin.
//
// A stored password is either a crypt(3) hash string of a method that libxcrypt calls
// strong (yescrypt, gost-yescrypt, scrypt, bcrypt, SHA-512-crypt: crypt_checksalt
// answers CRYPT_SALT_OK; SHA-256-crypt counts too) or any other text, which is then the
// password itself. Every function here is thread-safe.
// Hash computations run on the process's hash threads (auth/hash_threads.hpp), one per
// CPU the process may run on (affinity_cpus()), taken in arrival order: a caller waits
// for its turn and for its computation, suspending its request's fiber inside the
// server and blocking its thread elsewhere. The crypt state lives on the hash threads,
// never on the caller's (small) stack.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tally::auth {

// True when submitted matches stored. Every call costs one verification of at least the
// default method's cost, whatever stored holds, so the time of a login does not tell
// what kind of password a name has:
// - a strong hash within the bound (hash_cost_within_bound) is verified by hashing
//   submitted with it as the setting; one cheaper than the default is followed by the
//   rest of the default's cost, spent the way the dummy verification spends it (the
//   dummy's method with a part of its work), so its answer comes no sooner; if crypt
//   refuses the setting, a dummy verification (see verify_dummy) is spent instead and
//   nothing matches;
// - a strong hash beyond the bound never matches and costs only a dummy verification;
// - any other stored text is the password itself: it matches only a submitted text of
//   the same length and the same bytes, and a dummy verification is spent as well.
// A submitted text holding a zero byte never matches a hash (crypt phrases end at the
// first zero byte) but costs the same time as a wrong password. Comparisons take time
// independent of where the texts differ. The first call in the process also makes the
// dummy hash (one more computation). Waits for its turn at the hash threads.
bool password_matches(std::string_view stored, std::string_view submitted);

// Spends the time of one verification against a fixed hash of the default method
// (yescrypt, made once at first use, which costs one more computation), and discards
// the outcome. Login calls it when it has no stored password to check (an unknown name,
// an unreadable row), so that such a name does not answer measurably faster than a
// wrong password. Waits for its turn at the hash threads.
void verify_dummy(std::string_view submitted);

// Starts the hash threads and makes the dummy hash now (one verification's time), so
// that the first logins find both ready. Their first use otherwise runs inside a static
// initialisation that every concurrent first login waits for with its thread held.
void prepare_logins();

// A new yescrypt hash string of password with a fresh random salt. Fails with a
// readable reason when password holds a zero byte or libxcrypt cannot make a salt or a
// hash. Waits for its turn at the hash threads.
std::expected<std::string, std::string> hash_password(std::string_view password);

// True when stored is a hash string of a strong method whose cost is within the bound that
// login accepts: at most twice the cost of a verification of the default setting (what
// tally-admin writes), as measured per method: SHA-512-crypt ("$6$") at most 134,000
// rounds, SHA-256-crypt ("$5$") at most 80,000, bcrypt ("$2a$", "$2b$", "$2y$") at most
// cost 9, yescrypt ("$y$", "$gy$") and scrypt ("$7$") at most twice the default yescrypt
// setting's block mixes (N twice the default's, or r, or t = 2). libxcrypt's own default
// settings for SHA-crypt, bcrypt (cost 5) and yescrypt are within it; its default scrypt
// (N = 2^14, six times the work) is not. A strong method whose cost this cannot read,
// and a setting it cannot parse, count as beyond the bound. Login never lets such a hash
// match and spends only a dummy verification on it. Computes no hash; never blocks.
bool hash_cost_within_bound(std::string_view stored);

// True when login compares stored as the password itself rather than as a hash:
// anything that is not a hash string of a strong method (see the top of this file).
// Never blocks.
bool is_plain_text_password(std::string_view stored);

// How the hash threads have been used since the process started: their number (0 until
// the first computation starts them), the largest number of hash computations that ever
// ran at the same time, and how many started in all (a verification and its top-up, or
// its stand-in for a refused setting, count as one). For tests.
struct HashGateLoad {
  unsigned slots = 0;
  unsigned peak_in_flight = 0;
  std::uint64_t computations = 0;
};
HashGateLoad hash_gate_load();

}  // namespace tally::auth
