// POST /login through the real front and a real database file.
#include <crypt.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "auth/over_cost_hashes.hpp"
#include "auth/password.hpp"
#include "support/service_fixture.hpp"
#include "support/test_db.hpp"

namespace tally::testing {
namespace {

constexpr std::string_view json = "application/json; charset=utf-8";

std::string input_json(std::string_view name) {
  return "{\n    \"name\": \"" + std::string(name) + "\",\n    \"password\": \"\"\n}";
}
std::string refused(std::string_view name) {
  return expected_reply("HTTP/1.1 404 Not Found", json, input_json(name));
}
std::string welcomed(std::int64_t uid, std::string_view name, std::string_view role) {
  return ok_reply("{\n    \"uid\": " + std::to_string(uid) + ",\n    \"name\": \"" +
                  std::string(name) + "\",\n    \"password\": \"\",\n    \"role\": \"" +
                  std::string(role) + "\"\n}");
}
std::string credentials(std::string_view name, std::string_view password) {
  return "{\"name\": \"" + std::string(name) + "\", \"password\": \"" + std::string(password) +
         "\"}";
}

TEST(Login, ComparesStoredPlainPasswordsByteForByte) {
  Service svc;
  svc.exec(
      "INSERT INTO users VALUES ('ann', 'Secret', 7, 'admin'),"
      " ('bob', 'pw', 8, NULL), ('', 'empty', 9, 'ghost'),"
      " ('dup', 'first', 10, 'one'), ('dup', 'second', 11, 'two');");
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {credentials("ann", "Secret"), welcomed(7, "ann", "admin")},
      {credentials("ann", "secret"), refused("ann")},
      {credentials("ann", "Secret "), refused("ann")},
      {credentials("ann", ""), refused("ann")},
      {credentials("nobody", "Secret"), refused("nobody")},
      {credentials("bob", "pw"), refused("bob")},  // NULL role: the row cannot be read
      {credentials("", "empty"), welcomed(9, "", "ghost")},
      {credentials("dup", "first"), welcomed(10, "dup", "one")},
      {credentials("dup", "second"), refused("dup")},  // only the first row counts
      {R"({"NAME": "ann", "PASSWORD": "Secret", "extra": [1, {"x": null}]})",
       welcomed(7, "ann", "admin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(svc.call("POST", "/login", c.body), c.reply);
  }
}

TEST(Login, BodyThatIsNotJsonIs400WithBothMembersEmpty) {
  Service svc;
  EXPECT_EQ(
      svc.call("POST", "/login", "name=ann&password=x"),
      expected_reply("HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8", input_json("")));
  // A wrong-kind member still shows what was bound, but never the password.
  EXPECT_EQ(
      svc.call("POST", "/login", R"({"name": "ann", "password": "x", "name": 5})"),
      expected_reply("HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8", input_json("ann")));
}

TEST(Login, HashedPasswordsAreVerified) {
  Service svc;
  auto hash = auth::hash_password("correct horse");
  ASSERT_TRUE(hash) << hash.error();
  ASSERT_TRUE(hash->starts_with("$y$"));
  svc.exec("INSERT INTO users VALUES ('carol', '" + *hash + "', 3, 'user');");
  EXPECT_EQ(svc.call("POST", "/login", credentials("carol", "correct horse")),
            welcomed(3, "carol", "user"));
  EXPECT_EQ(svc.call("POST", "/login", credentials("carol", "correct horse ")), refused("carol"));
  // The hash text itself is not a password.
  EXPECT_EQ(svc.call("POST", "/login", credentials("carol", *hash)), refused("carol"));
}

std::uint64_t computations() { return auth::hash_gate_load().computations; }

// Whatever the row holds, or when there is none, an attempt costs one verification, so
// its time does not tell which kind of password (if any) the name has.
TEST(Login, EveryAttemptCostsExactlyOneVerification) {
  Service svc;
  const auto hash = auth::hash_password("right");
  ASSERT_TRUE(hash) << hash.error();
  svc.exec("INSERT INTO users VALUES ('plain', 'right', 1, 'r'), ('hashed', '" + *hash +
           "', 2, 'r'), ('sha', '" + kOverCostSha512 + "', 3, 'r'), ('bcrypt', '" +
           kOverCostBcrypt + "', 4, 'r'), ('yescrypt', '" + kOverCostYescrypt +
           "', 5, 'r'), ('norole', 'right', 6, NULL), ('badid', 'right', 'seven', 'r');");
  auth::verify_dummy("warm-up");  // makes the dummy hash, which costs one more
  struct Case {
    const char* name;
    const char* password;
    std::string reply;
  };
  const Case cases[] = {
      {"nobody", "right", refused("nobody")},
      {"plain", "right", welcomed(1, "plain", "r")},
      {"plain", "wrong", refused("plain")},
      {"hashed", "right", welcomed(2, "hashed", "r")},
      {"hashed", "wrong", refused("hashed")},
      // Hashes whose cost is beyond the bound never match, not even the right password.
      {"sha", "right", refused("sha")},
      {"bcrypt", "right", refused("bcrypt")},
      {"yescrypt", "right", refused("yescrypt")},
      // Rows that cannot be read.
      {"norole", "right", refused("norole")},
      {"badid", "right", refused("badid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    const auto before = computations();
    EXPECT_EQ(svc.call("POST", "/login", credentials(c.name, c.password)), c.reply);
    EXPECT_EQ(computations(), before + 1);
  }
}

// A hash of "right" with the given setting, made directly with libxcrypt.
std::string crypt_with(const char* setting) {
  crypt_data data{};
  const char* out = crypt_rn("right", setting, &data, sizeof data);
  return out != nullptr && out[0] != '*' ? std::string(out) : std::string();
}

// A wrong password for a name whose stored hash is cheaper than the default takes as long
// as one for an unknown name: the answer does not tell that the name exists, nor how its
// password is kept. Dearer ones within the bound take longer, up to twice, and are left out.
TEST(Login, AnswersNoSoonerWhateverTheStoredHash) {
  Service svc;
  const auto made = auth::hash_password("right");
  ASSERT_TRUE(made) << made.error();
  const std::map<std::string, std::string> stored = {
      {"plain", "right"},
      {"default", *made},
      {"sha512", crypt_with("$6$saltsaltsalt")},
      {"sha256", crypt_with("$5$saltsaltsalt")},
      {"bcrypt5", crypt_with("$2b$05$abcdefghijklmnopqrstuu")},
      {"yescrypt_low", crypt_with("$y$j75$saltsaltsaltsalt")},
      {"gost_low", crypt_with("$gy$j75$saltsaltsaltsalt")},
      {"scrypt_low", crypt_with("$7$6U..../....saltsalt")},
      {"over_bound", kOverCostBcrypt},
  };
  std::string rows;
  std::int64_t uid = 1;
  for (const auto& [name, hash] : stored) {
    ASSERT_FALSE(hash.empty()) << name;
    rows += (rows.empty() ? "" : ", ") +
            ("('" + name + "', '" + hash + "', " + std::to_string(uid++) + ", 'r')");
  }
  svc.exec("INSERT INTO users VALUES " + rows + ";");
  auth::verify_dummy("warm-up");

  // The process's CPU time, not the wall clock: the machine that runs the tests is shared,
  // and a wall clock there measures the neighbours as much as the login. One login at a
  // time runs here, and nothing else in the process works meanwhile.
  auto cpu_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  auto time_login = [&](const std::string& name) {
    const double start = cpu_seconds();
    EXPECT_EQ(svc.call("POST", "/login", credentials(name, "wrong")), refused(name));
    return cpu_seconds() - start;
  };
  // Interleaved, so that a change in the machine's load falls on every kind alike.
  auto median_times = [&] {
    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < 15; ++round) {
      times["nobody"].push_back(time_login("nobody"));
      for (const auto& [name, hash] : stored) times[name].push_back(time_login(name));
    }
    std::map<std::string, double> medians;
    for (auto& [name, v] : times) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      medians[name] = v[v.size() / 2];
    }
    return medians;
  };
  auto within_bounds = [](double ratio) { return ratio >= 0.8 && ratio <= 1.25; };
  // Memory traffic from other processes slows the memory-hard default more than the
  // cheaper hashes that are topped up to it, so a busy neighbour can tip one sitting out
  // of bounds. A kind that is out of bounds in three sittings in a row is a real finding.
  std::map<std::string, double> medians;
  for (int sitting = 0; sitting < 3; ++sitting) {
    medians = median_times();
    const bool all_within = std::ranges::all_of(stored, [&](const auto& entry) {
      return within_bounds(medians[entry.first] / medians["nobody"]);
    });
    if (all_within) break;
  }
  const double unknown = medians["nobody"];
  for (const auto& [name, hash] : stored) {
    SCOPED_TRACE(name);
    const double ratio = medians[name] / unknown;
    EXPECT_TRUE(within_bounds(ratio)) << "ratio " << ratio << ": " << medians[name] * 1e3
                                      << " ms against " << unknown * 1e3 << " ms";
  }
}

TEST(Login, MissingTableOrLockedDatabaseIs500) {
  {
    Service svc("CREATE TABLE other (x INTEGER);");
    EXPECT_EQ(svc.call("POST", "/login", credentials("ann", "x")), empty_500_reply);
  }
  Service svc;
  svc.exec("INSERT INTO users VALUES ('ann', 'pw', 1, 'r');");
  ASSERT_EQ(svc.call("POST", "/login", credentials("ann", "pw")), welcomed(1, "ann", "r"));
  TestDb holder(svc.db_path());
  ASSERT_EQ(holder.run("BEGIN EXCLUSIVE; INSERT INTO users VALUES ('x', 'y', 2, 'z');"), "");
  EXPECT_EQ(svc.call("POST", "/login", credentials("ann", "pw")), empty_500_reply);
  holder.run("ROLLBACK;");
  EXPECT_EQ(svc.call("POST", "/login", credentials("ann", "pw")), welcomed(1, "ann", "r"));
}

}  // namespace
}  // namespace tally::testing
