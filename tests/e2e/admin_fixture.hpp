#pragma once
// Shared by the tally-admin tests: the real binary run in a scratch working directory,
// and direct SQLite access to the files it makes.
#include <crypt.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace tally::testing::admin {

namespace fs = std::filesystem;
using Rows = std::vector<std::string>;

struct Outcome {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using DbPtr = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

inline DbPtr open_for_test(const fs::path& db_path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) ADD_FAILURE() << "cannot open " << db_path;
  return db;
}

// Runs sql on the file, creating it if need be.
inline void execute(const fs::path& db_path, const std::string& sql) {
  DbPtr db = open_for_test(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  char* message = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (message ? message : "");
  }
  sqlite3_free(message);
}

// Every row of a query, its cells as text joined by '|' ("NULL" for a null).
inline Rows query(const fs::path& db_path, const std::string& sql) {
  DbPtr db = open_for_test(db_path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
    return {};
  }
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c > 0) row += '|';
      const auto* text = sqlite3_column_text(stmt, c);
      row += text ? std::string(reinterpret_cast<const char*>(text)) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

// True when hash is a crypt(3) hash of password; checked with libxcrypt directly.
inline bool hash_verifies(const std::string& hash, const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  return out != nullptr && hash == out;
}

// Each line of lines with the prefix that every line tally-admin prints about a problem
// carries.
inline std::string prefixed(std::string_view lines) {
  std::string out;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    out += "tally-admin: ";
    out += lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return out;
}

class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A tool that exits before reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override { work_ = make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Runs tally-admin with args in the scratch working directory, input as its stdin.
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    ChildOptions options;
    options.program = TALLY_ADMIN_PATH;
    options.args = args;
    options.working_dir = work_.string();
    options.stdin_text = input;
    Child child(options);
    Outcome result;
    const auto status = child.wait_exit(std::chrono::seconds(60));
    if (!status) {
      ADD_FAILURE() << "tally-admin did not exit";
      return result;
    }
    result.status = *status;
    result.out = child.stdout_text();
    result.err = child.stderr_text();
    return result;
  }

  fs::path default_db() const { return work_ / "database" / "data.db"; }

  // A database/data.db made by sql alone, without tally-admin.
  void make_db(const std::string& sql) {
    fs::create_directories(work_ / "database");
    execute(default_db(), sql);
  }

  void expect_ok(const Outcome& r, std::string_view out) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  void expect_failure(const Outcome& r, std::string_view err) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }

  fs::path work_;
};

}  // namespace tally::testing::admin
