#include "auth/password.hpp"

#include <crypt.h>
#include <pthread.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/over_cost_hashes.hpp"
#include "base/affinity.hpp"

namespace tally::auth {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using namespace tally::testing;

// A hash of password made directly with libxcrypt, independent of the code under test.
std::string crypt_hash(const char* prefix, unsigned long cost, const char* password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password, setting, data.get(), sizeof *data);
  return out != nullptr && out[0] != '*' ? std::string(out) : std::string();
}

std::uint64_t computations() { return hash_gate_load().computations; }

struct TextCase {
  const char* label;
  std::string stored;
  std::string submitted;
  bool matches;
};

TEST(PasswordMatches, StoredTextIsComparedByteForByte) {
  const TextCase cases[] = {
      {"exact", "secret", "secret", true},
      {"letter case", "secret", "Secret", false},
      {"trailing blank submitted", "secret", "secret ", false},
      {"trailing blank stored", "secret ", "secret", false},
      {"prefix", "secret", "secre", false},
      {"empty both", "", "", true},
      {"empty stored", "", "x", false},
      {"empty submitted", "x", "", false},
      {"zero byte inside, same", "a\0b"s, "a\0b"s, true},
      {"zero byte inside, differs after it", "a\0b"s, "a\0c"s, false},
      {"trailing zero byte", "a\0"s, "a", false},
      {"non-ASCII bytes", "p\xc3\xa4ss", "p\xc3\xa4ss", true},
      // Legacy methods are not verified as hashes: an MD5-crypt and a DES hash of "x".
      {"legacy MD5 hash, its password", "$1$abc$OGyl6dDvZCDiGmIVbeuCq/", "x", false},
      {"legacy MD5 hash, the same text", "$1$abc$OGyl6dDvZCDiGmIVbeuCq/",
       "$1$abc$OGyl6dDvZCDiGmIVbeuCq/", true},
      {"legacy DES hash, its password", "abiQ6Ep3EYTHc", "x", false},
      // A blank is not allowed in a setting, so this is ordinary text.
      {"strong prefix with a blank", "$y$bad salt$x", "$y$bad salt$x", true},
  };
  verify_dummy("warm-up");  // the first call also makes the dummy hash
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = computations();
    EXPECT_EQ(password_matches(c.stored, c.submitted), c.matches);
    EXPECT_EQ(computations(), before + 1) << "plain text costs one verification, like a hash";
  }
}

TEST(PasswordMatches, EveryKindOfStoredPasswordCostsOneVerification) {
  const auto made = hash_password("right");
  ASSERT_TRUE(made.has_value()) << made.error();
  verify_dummy("warm-up");
  struct Case {
    const char* label;
    std::string stored;
    std::string submitted;
    bool matches;
  };
  const Case cases[] = {
      {"plain text, right", "right", "right", true},
      {"plain text, wrong", "right", "wrong", false},
      {"hash, right", *made, "right", true},
      {"hash, wrong", *made, "wrong", false},
      // Cheaper than the default: topped up to its cost in the same computation.
      {"sha512crypt 5,000 rounds, right", crypt_hash("$6$", 5000, "right"), "right", true},
      {"sha512crypt 5,000 rounds, wrong", crypt_hash("$6$", 5000, "right"), "wrong", false},
      {"bcrypt cost 5, right", crypt_hash("$2b$", 5, "right"), "right", true},
      {"low-cost yescrypt, right", crypt_hash("$y$", 1, "right"), "right", true},
      {"setting crypt refuses", "$y$garbage", "right", false},
      {"bcrypt cost crypt refuses", "$2b$99$abcdefghijklmnopqrstuu", "right", false},
      // Over the bound: the right password must not match, which also shows that the
      // stored hash was never computed.
      {"sha512crypt 3,000,000 rounds, right", kOverCostSha512, "right", false},
      {"bcrypt cost 15, right", kOverCostBcrypt, "right", false},
      {"yescrypt 16x work, right", kOverCostYescrypt, "right", false},
      {"gost-yescrypt 16x work, right", kOverCostGostYescrypt, "right", false},
      {"scrypt 12x work, right", kOverCostScrypt, "right", false},
      {"bcrypt cost 31, which would take days",
       "$2b$31$abcdefghijklmnopqrstuu5sP5wC.m3/aNr27GJdh9NoEOJ/EHLaS", "right", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = computations();
    EXPECT_EQ(password_matches(c.stored, c.submitted), c.matches);
    EXPECT_EQ(computations(), before + 1);
  }
}

TEST(PasswordMatches, AcceptedSettingThatCryptRefusesNeverMatches) {
  // crypt_checksalt accepts these (the method is known and strong) but crypt_rn fails on
  // them with a "*" token; neither the token nor the stored text itself may match.
  const std::string stored[] = {"$y$garbage", "$2b$99$abcdefghijklmnopqrstuu", "$y$"};
  for (const auto& s : stored) {
    SCOPED_TRACE(s);
    ASSERT_EQ(crypt_checksalt(s.c_str()), CRYPT_SALT_OK);
    for (const std::string& submitted : {s, "*0"s, "*1"s, ""s}) {
      EXPECT_FALSE(password_matches(s, submitted)) << submitted;
    }
  }
}

TEST(PasswordMatches, VerifiesStrongHashes) {
  const auto made = hash_password("correct horse");
  ASSERT_TRUE(made.has_value()) << made.error();
  const struct {
    const char* method;
    std::string hash;
  } hashes[] = {
      {"yescrypt", *made},
      {"sha512crypt", crypt_hash("$6$", 1000, "correct horse")},
      {"sha256crypt", crypt_hash("$5$", 1000, "correct horse")},
      {"bcrypt 2b", crypt_hash("$2b$", 4, "correct horse")},
      {"bcrypt 2y", crypt_hash("$2y$", 4, "correct horse")},
  };
  for (const auto& h : hashes) {
    SCOPED_TRACE(h.method);
    ASSERT_FALSE(h.hash.empty());
    EXPECT_TRUE(password_matches(h.hash, "correct horse"));
    for (const std::string& wrong :
         {"Correct horse"s, "correct horse "s, "correct hors"s, ""s, h.hash}) {
      EXPECT_FALSE(password_matches(h.hash, wrong)) << wrong;
    }
  }
}

TEST(PasswordMatches, ZeroByteNeverMatchesHashButCostsAComputation) {
  // crypt sees only "pass" here, which is the right password: the zero byte must make
  // it a mismatch, after the same work as a wrong password.
  const auto made = hash_password("pass");
  ASSERT_TRUE(made.has_value()) << made.error();
  verify_dummy("warm-up");  // the first call also makes the dummy hash
  const auto before = computations();
  EXPECT_FALSE(password_matches(*made, "pass\0word"s));
  EXPECT_FALSE(password_matches(*made, "pass\0"s));
  EXPECT_EQ(computations(), before + 2);
}

TEST(HashCostWithinBound, AcceptsUpToTheBoundAndRefusesBeyondIt) {
  // The bound is twice the cost of the default yescrypt setting, N = 2^12, r = 32, t = 0
  // ("j9T"), as each method's rate was measured against it. Every setting here is one
  // that crypt_checksalt calls acceptable.
  struct Case {
    const char* label;
    std::string stored;
    bool within;
  };
  const Case cases[] = {
      {"sha512crypt, default rounds", "$6$salt", true},
      {"sha512crypt, 134,000 rounds", "$6$rounds=134000$salt", true},
      {"sha512crypt, 134,001 rounds", "$6$rounds=134001$salt", false},
      {"sha512crypt, 1,000,000 rounds", "$6$rounds=1000000$salt", false},
      {"sha512crypt, library maximum", "$6$rounds=999999999$salt", false},
      {"sha512crypt, rounds past 64 bits", "$6$rounds=99999999999999999999999$salt", false},
      {"sha256crypt, 5,000 rounds", "$5$rounds=5000$salt", true},
      {"sha256crypt, 80,000 rounds", "$5$rounds=80000$salt", true},
      {"sha256crypt, 80,001 rounds", "$5$rounds=80001$salt", false},
      {"sha256crypt, 3,000,000 rounds", "$5$rounds=3000000$salt", false},
      {"bcrypt 2b, cost 9", "$2b$09$abcdefghijklmnopqrstuu", true},
      {"bcrypt 2b, cost 10", "$2b$10$abcdefghijklmnopqrstuu", false},
      {"bcrypt 2b, cost 14", "$2b$14$abcdefghijklmnopqrstuu", false},
      {"bcrypt 2a, cost 31", "$2a$31$abcdefghijklmnopqrstuu", false},
      {"bcrypt 2y, cost 4", "$2y$04$abcdefghijklmnopqrstuu", true},
      {"yescrypt default", "$y$j9T$salt", true},
      {"yescrypt N x2", "$y$jAT$salt", true},
      {"yescrypt N x4", "$y$jBT$salt", false},
      {"yescrypt N x8", "$y$jCT$salt", false},
      {"yescrypt r = 64 (x2)", "$y$j9kD$salt", true},
      {"yescrypt r = 65", "$y$j9kE$salt", false},
      {"yescrypt t = 2 (x1.5)", "$y$j9T//$salt", true},
      {"yescrypt t = 3 (x2.25)", "$y$j9T/0$salt", false},
      {"yescrypt p = 4 shares the memory", "$y$j9T.0$salt", true},
      {"yescrypt upgraded hash", "$y$j9T1.$salt", false},
      {"yescrypt setting that does not parse", "$y$garbage", false},
      {"gost-yescrypt default", "$gy$j9T$salt", true},
      {"gost-yescrypt N x4", "$gy$jBT$salt", false},
      {"scrypt N = 2^12 (x1.5)", "$7$AU..../....salt", true},
      {"scrypt N = 2^13 (x3)", "$7$BU..../....salt", false},
      {"scrypt default (x6)", "$7$CU..../....salt", false},
      {"scrypt p = 2", "$7$AU....0....salt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(crypt_checksalt(c.stored.c_str()), CRYPT_SALT_INVALID);
    EXPECT_EQ(hash_cost_within_bound(c.stored), c.within);
  }
}

TEST(HashCostWithinBound, HashesThatToolsWriteAreWithinAndPlainTextIsNot) {
  const auto made = hash_password("x");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(hash_cost_within_bound(*made));
  EXPECT_FALSE(is_plain_text_password(*made));
  // libxcrypt's defaults, except scrypt's, which is six times the default yescrypt work.
  for (const char* prefix : {"$y$", "$gy$", "$7$", "$2b$", "$6$", "$5$"}) {
    SCOPED_TRACE(prefix);
    const std::string hash = crypt_hash(prefix, 0, "x");
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(hash_cost_within_bound(hash), prefix != "$7$"sv);
    EXPECT_FALSE(is_plain_text_password(hash));
  }
  for (const std::string& text :
       {"secret"s, ""s, "$1$abc$OGyl6dDvZCDiGmIVbeuCq/"s, "abiQ6Ep3EYTHc"s, "$6$a\0b"s}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(hash_cost_within_bound(text));
    EXPECT_TRUE(is_plain_text_password(text));
  }
  EXPECT_TRUE(is_plain_text_password("$6$salt\0"s));
}

TEST(HashPassword, MakesSaltedYescryptHashes) {
  const auto first = hash_password("same");
  const auto second = hash_password("same");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(first->starts_with("$y$")) << *first;
  EXPECT_EQ(crypt_checksalt(first->c_str()), CRYPT_SALT_OK);
  EXPECT_NE(*first, *second) << "each hash needs its own salt";

  const auto empty = hash_password("");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(password_matches(*empty, ""));
  EXPECT_FALSE(password_matches(*empty, " "));
}

TEST(HashPassword, RefusesZeroByte) {
  const auto made = hash_password("pass\0word"s);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "a password cannot hold a zero byte");
}

TEST(VerifyDummy, SpendsOneHashComputationPerCall) {
  verify_dummy("warm-up");  // the first call also makes the dummy hash
  for (const std::string& submitted : {"guess"s, ""s, "with\0zero"s}) {
    SCOPED_TRACE(submitted);
    const auto before = computations();
    verify_dummy(submitted);
    EXPECT_EQ(computations(), before + 1);
  }
}

TEST(HashGate, BoundsConcurrentComputationsAndKeepsAnswersRight) {
  const auto made = hash_password("burst");
  ASSERT_TRUE(made.has_value()) << made.error();
  const unsigned slots = hash_gate_load().slots;
  ASSERT_EQ(slots, affinity_cpus());

  const unsigned threads = std::min(3 * slots, 64u);
  std::vector<int> answers(threads, -1);
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = password_matches(*made, i % 2 == 0 ? "burst" : "burst!") ? 1 : 0;
    });
  }
  for (auto& w : workers) w.join();

  for (unsigned i = 0; i < threads; ++i) {
    EXPECT_EQ(answers[i], i % 2 == 0 ? 1 : 0) << "thread " << i;
  }
  const auto load = hash_gate_load();
  EXPECT_GE(load.peak_in_flight, 1u);
  EXPECT_LE(load.peak_in_flight, slots);
}

// More callers than slots, each asking again as soon as it is answered: served in turn,
// each has had as many verifications as any other, give or take the ones in progress.
// Served by whoever asks fastest, some would have had many and others few.
TEST(HashGate, ServesCallersInTurn) {
  verify_dummy("warm-up");
  const unsigned callers = 4 * hash_gate_load().slots;
  const unsigned total = 6 * callers;
  std::atomic<unsigned> served{0};
  std::vector<unsigned> counts(callers, 0);
  std::latch start(callers);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      while (served.load() < total) {
        verify_dummy("again");
        ++counts[i];
        served.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_LE(*most - *fewest, 3u) << "fewest " << *fewest << ", most " << *most;
}

// The slots follow the CPUs the process may run on (taskset, cpusets), not the machine's.
TEST(HashGate, SlotsAreTheCpusThisProcessMayRunOn) {
  if (hash_gate_load().computations != 0) {
    GTEST_SKIP() << "the hash threads were started earlier in this process; run this test alone";
  }
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  verify_dummy("start the threads here");
  EXPECT_EQ(hash_gate_load().slots, static_cast<unsigned>(CPU_COUNT(&two)));
  EXPECT_EQ(hash_gate_load().slots, affinity_cpus());
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Connection threads have small stacks: the crypt state must not live on them.
TEST(PasswordMatches, RunsOnASmallThreadStack) {
  struct Job {
    std::string yescrypt;
    std::string bcrypt;
    int answers = -1;
  } job{hash_password("tiny").value(), crypt_hash("$2b$", 4, "tiny")};
  ASSERT_FALSE(job.bcrypt.empty());

  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->answers = (password_matches(j->yescrypt, "tiny") ? 1 : 0) +
                 (password_matches(j->bcrypt, "tiny") ? 2 : 0) +
                 (password_matches(j->yescrypt, "huge") ? 4 : 0);
    verify_dummy("tiny");
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 32 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(job.answers, 3);
}

}  // namespace
}  // namespace tally::auth
