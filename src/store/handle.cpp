#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/cursor.hpp"
#include "store/error.hpp"
#include "store/guard.hpp"
#include "store/pool.hpp"
#include "store/store.hpp"
#include "store/writer_queue.hpp"

namespace tally::store {

Handle::Handle(std::string path) : state_(std::make_shared<PoolState>(std::move(path))) {}

// Connections still in use keep the pool alive through their leases; the last one out
// closes what is idle.
Handle::~Handle() = default;

namespace {

int bind_one(sqlite3_stmt* stmt, int index, const Param& param) {
  if (const auto* n = std::get_if<std::int64_t>(&param)) {
    return sqlite3_bind_int64(stmt, index, *n);
  }
  std::string_view text = std::get<std::string_view>(param);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // A null data pointer would bind NULL; the empty text must stay an empty text.
  const char* data = text.empty() ? "" : text.data();
  return sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Checks the parameter count against the placeholders (before anything runs) and binds
// params in order. Fails with the store's own failure on a count mismatch, otherwise
// with the connection's failure.
std::expected<void, Error> bind_params(Connection& conn, sqlite3_stmt* stmt, Params params)
    REQUIRES(conn.mu) {
  int expected_count = sqlite3_bind_parameter_count(stmt);
  if (params.size() != static_cast<std::size_t>(expected_count)) {
    return std::unexpected(store_error("the statement takes " + std::to_string(expected_count) +
                                       " parameters but " + std::to_string(params.size()) +
                                       " were given"));
  }
  int index = 1;
  for (const Param& param : params) {
    int rc = bind_one(stmt, index++, param);
    if (rc == SQLITE_TOOBIG) return std::unexpected(store_error("a text parameter is too long"));
    if (rc != SQLITE_OK) return std::unexpected(error_from(conn.raw));
  }
  return {};
}

// Steps a bound statement once and resets it, which commits what it wrote; gives the
// insert's rowid and the changes, or the failure of the step or of the commit.
std::expected<ExecResult, Error> step_and_reset(Connection& conn, sqlite3_stmt* stmt)
    REQUIRES(conn.mu) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) {
    Error e = error_from(conn.raw);
    sqlite3_reset(stmt);
    return std::unexpected(std::move(e));
  }
  // After a row the statement is still running and holds its transaction: a read lock
  // that would keep writers out, or a write (an insert with RETURNING) not yet
  // committed. The reset ends it; a commit that fails there is the failure. Only then
  // does SQLite count the statement's changes.
  if (sqlite3_reset(stmt) != SQLITE_OK) return std::unexpected(error_from(conn.raw));
  return ExecResult{sqlite3_last_insert_rowid(conn.raw), sqlite3_changes(conn.raw)};
}

// Waits for the pool's writer turn into `turn`; gives SQLITE_BUSY "database is locked"
// when it does not come within busy_time_out. REQUIRES: no lock held.
std::expected<void, Error> take_writer_turn(PoolState& pool, WriterTurn& turn) {
  if (turn.take(pool.writers, std::chrono::steady_clock::now() + busy_time_out)) return {};
  return std::unexpected(Error{SQLITE_BUSY, SQLITE_BUSY, "database is locked"});
}

// sql's statement on a leased connection with params bound: the caller gives the
// statement back (return_statement, or through the cursor it hands it to), and the
// lease its connection.
struct Bound {
  Lease lease;
  sqlite3_stmt* stmt;
};

std::expected<Bound, Error> prepare_and_bind(const std::shared_ptr<PoolState>& pool,
                                             std::string_view sql, Params params) {
  auto lease = acquire(pool);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  MutexLock lock(conn.mu);
  auto stmt = take_statement(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = bind_params(conn, *stmt, params); !bound) {
    return_statement(conn, *stmt, false);
    return std::unexpected(std::move(bound.error()));
  }
  return Bound{std::move(*lease), *stmt};
}

}  // namespace

std::expected<Cursor, Error> Handle::query(std::string_view sql, Params params) {
  if (auto sound = admit(*state_, false); !sound) return std::unexpected(std::move(sound.error()));
  auto bound = prepare_and_bind(state_, sql, params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return Cursor(make_cursor_state(std::move(bound->lease), bound->stmt));
}

std::expected<ExecResult, Error> Handle::execute(std::string_view sql, Params params) {
  WriterTurn turn;
  if (auto taken = take_writer_turn(*state_, turn); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  if (auto sound = admit(*state_, true); !sound) return std::unexpected(std::move(sound.error()));
  auto bound = prepare_and_bind(state_, sql, params);
  if (!bound) {
    (void)confirm_by_path(*state_);
    return std::unexpected(std::move(bound.error()));
  }
  Connection& conn = bound->lease.conn();
  MutexLock lock(conn.mu);
  auto result = step_and_reset(conn, bound->stmt);
  return_statement(conn, bound->stmt, !result.has_value());
  // Judged after a failed step too: a file truncated under us fails every insert, and
  // the console should hear why.
  auto sound = confirm_write(*state_, conn);
  if (result && !sound) return std::unexpected(std::move(sound.error()));
  return result;
}

OneRow Handle::single_row_query(std::string_view sql, Params params) {
  OneRow result;
  auto cursor = query(sql, params);  // query() admits the pool first
  if (cursor) {
    result.cursor_.emplace(std::move(*cursor));
  } else {
    result.run_failure_ = std::move(cursor.error());
  }
  return result;
}

std::size_t Handle::open_count() const { return store::open_count(*state_); }

std::size_t Handle::idle_count() const {
  MutexLock lock(state_->mu);
  return state_->idle.size();
}

// The idle list is copied first: no lock is held while another is taken.
std::size_t Handle::kept_statement_count() const {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    MutexLock lock(state_->mu);
    idle = state_->idle;
  }
  std::size_t count = 0;
  for (const auto& conn : idle) {
    MutexLock lock(conn->mu);
    count += conn->kept.size();
  }
  return count;
}

}  // namespace tally::store
