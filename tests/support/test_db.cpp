#include "support/test_db.hpp"

#include <gtest/gtest.h>

namespace tally::testing {

namespace {

// The start of a long script is enough to tell which one failed.
std::string head_of(std::string_view sql) { return std::string(sql.substr(0, 80)); }

}  // namespace

TestDb::TestDb(const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &conn_, flags, nullptr) != SQLITE_OK) {
    open_failure_ = "cannot open " + path + ": " + sqlite3_errmsg(conn_);
  }
}

TestDb::~TestDb() { sqlite3_close_v2(conn_); }

std::string TestDb::run(std::string_view sql) {
  if (!open_failure_.empty()) return open_failure_;
  char* message = nullptr;
  const int rc = sqlite3_exec(conn_, std::string(sql).c_str(), nullptr, nullptr, &message);
  std::string failure;
  if (rc != SQLITE_OK) failure = head_of(sql) + ": " + (message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return failure;
}

void TestDb::exec(std::string_view sql) {
  if (const std::string failure = run(sql); !failure.empty()) ADD_FAILURE() << failure;
}

std::vector<Cells> TestDb::rows(std::string_view query) {
  std::vector<Cells> result;
  if (!open_failure_.empty()) {
    ADD_FAILURE() << open_failure_;
    return result;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn_, query.data(), static_cast<int>(query.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << head_of(query) << ": " << sqlite3_errmsg(conn_);
    return result;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Cells row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
        continue;
      }
      // A zero-length blob has no text pointer.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      row.push_back(text ? std::string(text, size) : std::string());
    }
    result.push_back(std::move(row));
  }
  // A step that fails (a lock held elsewhere, a damaged file) is not the end of the rows:
  // a test expecting none would otherwise pass without reading anything.
  if (rc != SQLITE_DONE) ADD_FAILURE() << head_of(query) << ": " << sqlite3_errmsg(conn_);
  sqlite3_finalize(stmt);
  return result;
}

sqlite3* TestDb::handle() {
  if (open_failure_.empty()) return conn_;
  ADD_FAILURE() << open_failure_;
  return nullptr;
}

Cells TestDb::column(std::string_view query) {
  Cells first;
  for (auto& row : rows(query)) first.push_back(row.empty() ? "" : std::move(row.front()));
  return first;
}

}  // namespace tally::testing
