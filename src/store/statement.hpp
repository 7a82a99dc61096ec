#pragma once
// The state behind a Statement, and binding, which queries on the handle share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/thread_annotations.hpp"
#include "store/pool.hpp"
#include "store/store.hpp"

namespace tally::store {

struct StatementState {
  StatementState(std::shared_ptr<HandleState> owner, std::string_view text)
      : pool(std::move(owner)), sql(text) {}

  const std::shared_ptr<HandleState> pool;
  const std::string sql;
  // Whether the SQL writes to the database, known once prepare succeeded.
  bool writes = false;

  struct Instance {
    std::uint64_t conn_id;
    std::weak_ptr<Connection> conn;  // expired once the connection is closed and gone
    sqlite3_stmt* stmt;
  };
  Mutex mu;
  bool released GUARDED_BY(mu) = false;
  std::vector<Instance> instances GUARDED_BY(mu);  // at most one per connection
};

// How long a writer waits for its turn: the busy time-out of the connections.
inline constexpr std::chrono::milliseconds writer_turn_wait = busy_time_out;

// The statement's instance on the leased connection, prepared there (and recorded in the
// statement and the connection) when it has none yet. Fails with the preparing failure,
// or when the statement is released. REQUIRES: no lock held.
std::expected<sqlite3_stmt*, Error> instance_on(StatementState& st, const Lease& lease)
    EXCLUDES(st.mu);

// Checks the parameter count against the placeholders (before anything runs), resets the
// instance and binds params in order. Fails with the store's own failure on a count
// mismatch, otherwise with the connection's failure.
std::expected<void, Error> bind_params(Connection& conn, sqlite3_stmt* stmt, Params params)
    REQUIRES(conn.mu);

// Steps a bound instance once and resets it, which commits what it wrote; gives the
// insert's rowid and the changes, or the failure of the step or of the commit (the
// bindings are then cleared).
std::expected<ExecResult, Error> step_and_reset(Connection& conn, sqlite3_stmt* stmt)
    REQUIRES(conn.mu);

// Waits for the pool's writer turn into `turn`; gives SQLITE_BUSY "database is locked"
// when it does not come within writer_turn_wait. REQUIRES: no lock held.
std::expected<void, Error> take_writer_turn(HandleState& pool, WriterTurn& turn);

}  // namespace tally::store
