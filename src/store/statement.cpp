/*
 * Runs one SQL text on whichever pooled connection a call is given. A prepared statement belongs
 * to its connection, so the shared state keeps an instance per connection, which instance_on finds
 * or prepares. Both kinds of call go through admit, acquire, instance_on and then bind_params
 * under the connection's lock. execute steps at once and, for a writing statement, holds the
 * writer turn throughout and has the write judged; single_row_query leaves the step to
 * OneRow::read. After release, calls on the statement fail.
 */
#include "store/statement.hpp"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>
#include <variant>

#include "store/cursor.hpp"
#include "store/error.hpp"
#include "store/guard.hpp"

namespace tally::store {
namespace {

Error released_error() { return store_error("the statement is released"); }

// The answer can be out of date once the lock is let go, so instance_on looks again under the lock
// before it uses or records an instance.
bool is_released(StatementState& st) {
  MutexLock lock(st.mu);
  return st.released;
}

int bind_one(sqlite3_stmt* stmt, int index, const Param& param) {
  if (const auto* n = std::get_if<std::int64_t>(&param)) {
    return sqlite3_bind_int64(stmt, index, *n);
  }
  std::string_view text = std::get<std::string_view>(param);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
  // A null data pointer would bind NULL; the empty text must stay an empty text.
  const char* data = text.empty() ? "" : text.data();
  // SQLite makes its own copy, since a single-row query is stepped later, in OneRow::read, when
  // the caller's text may be gone.
  return sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Looks up, prepares and records in three separately locked steps, so st.mu and conn.mu are not
// held together here. The lease keeps other callers off the connection meanwhile, so no second
// instance for it appears, but a release can come in between; hence the second check of released.
std::expected<sqlite3_stmt*, Error> instance_on(StatementState& st, const Lease& lease) {
  Connection& conn = lease.conn();
  {
    MutexLock lock(st.mu);
    if (st.released) return std::unexpected(released_error());
    for (const auto& instance : st.instances) {
      if (instance.conn_id == conn.id) return instance.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  {
    MutexLock lock(conn.mu);
    auto prepared = prepare_on(conn, st.sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    stmt = *prepared;
    conn.instances.push_back(stmt);
    st.pool->live_instances.fetch_add(1, std::memory_order_relaxed);
  }
  {
    MutexLock lock(st.mu);
    if (!st.released) {
      // Entries whose connection is gone are dropped here, or the list would grow as the pool
      // closes and opens connections.
      std::erase_if(st.instances, [](const auto& instance) { return instance.conn.expired(); });
      st.instances.push_back({conn.id, lease.shared_conn(), stmt});
      return stmt;
    }
  }
  // Released by another thread while we prepared: the connection is ours and busy, so
  // this only queues the instance for when it is handed back.
  finalise_statement_instance(*st.pool, conn, stmt);
  return std::unexpected(released_error());
}

std::expected<void, Error> bind_params(Connection& conn, sqlite3_stmt* stmt, Params params) {
  int expected_count = sqlite3_bind_parameter_count(stmt);
  // With an exact count every parameter is bound anew; a reset alone would leave values from an
  // earlier call in place. SQLite counts up to the highest index, so a text using just ?1 and ?3
  // takes 3 parameters.
  if (params.size() != static_cast<std::size_t>(expected_count)) {
    return std::unexpected(store_error("the statement takes " + std::to_string(expected_count) +
                                       " parameters but " + std::to_string(params.size()) +
                                       " were given"));
  }
  // SQLite refuses to bind to a statement that is still running, so the reset comes first.
  if (sqlite3_reset(stmt) != SQLITE_OK) return std::unexpected(error_from(conn.raw));
  int index = 1;
  for (const Param& param : params) {
    int rc = bind_one(stmt, index++, param);
    if (rc == SQLITE_TOOBIG) return std::unexpected(store_error("a text parameter is too long"));
    if (rc != SQLITE_OK) return std::unexpected(error_from(conn.raw));
  }
  return {};
}

// Steps once, so rows after the first are not fetched. Requires conn.mu held: the row id and
// change count belong to the connection and must be read before anything else runs on it.
std::expected<ExecResult, Error> step_and_reset(Connection& conn, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) {
    // Taken before the reset and the clearing, since later calls on the connection can replace its
    // error.
    Error e = error_from(conn.raw);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return std::unexpected(std::move(e));
  }
  // After a row the statement is still running and holds its transaction: a read lock
  // that would keep writers out, or a write (an insert with RETURNING) not yet
  // committed. The reset ends it; a commit that fails there is the failure. Only then
  // does SQLite count the statement's changes.
  if (sqlite3_reset(stmt) != SQLITE_OK) {
    Error e = error_from(conn.raw);
    sqlite3_clear_bindings(stmt);
    return std::unexpected(std::move(e));
  }
  return ExecResult{sqlite3_last_insert_rowid(conn.raw), sqlite3_changes(conn.raw)};
}

// Waits at most writer_turn_wait, counted from this call. Running out of time is answered with
// SQLITE_BUSY, as SQLite answers for a lock it can't get.
std::expected<void, Error> take_writer_turn(HandleState& pool, WriterTurn& turn) {
  if (turn.take(pool.writers, std::chrono::steady_clock::now() + writer_turn_wait)) return {};
  return std::unexpected(Error{SQLITE_BUSY, SQLITE_BUSY, "database is locked"});
}

Statement::Statement(std::shared_ptr<StatementState> state) : state_(std::move(state)) {}
// The source is left without a state: its calls answer as released and its destructor does
// nothing.
Statement::Statement(Statement&&) noexcept = default;

Statement& Statement::operator=(Statement&& other) noexcept {
  // Assigning to itself must not reach release, which would end the very state being kept.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Statement::~Statement() { release(); }

std::expected<ExecResult, Error> Statement::execute(Params params) {
  if (!state_ || is_released(*state_)) return std::unexpected(released_error());
  // The turn is taken before a connection, so that waiting writers hold none.
  WriterTurn turn;
  if (state_->writes) {
    if (auto taken = take_writer_turn(*state_->pool, turn); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  if (auto sound = admit(*state_->pool, state_->writes); !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto lease = acquire(state_->pool);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto stmt = instance_on(*state_, *lease);
  if (!stmt) {
    // The outcome is dropped on purpose: the caller gets the failure from instance_on either way.
    if (state_->writes) (void)confirm_by_path(*state_->pool);
    return std::unexpected(std::move(stmt.error()));
  }

  Connection& conn = lease->conn();
  // Declared after the lease, so it unlocks before the lease hands the connection back, which
  // needs that lock free. The turn, declared first, outlasts both.
  MutexLock lock(conn.mu);
  if (auto bound = bind_params(conn, *stmt, params); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto result = step_and_reset(conn, *stmt);
  if (!state_->writes) return result;
  // Judged after a failed step too, as Handle::execute does.
  auto sound = confirm_write(*state_->pool, conn);
  // A failed step keeps its own error; a step that succeeded is still answered as a failure when
  // the judgment goes against it.
  if (result && !sound) return std::unexpected(std::move(sound.error()));
  return result;
}

// Binds but doesn't step. A failure on the way is kept in the OneRow and comes out of its read.
OneRow Statement::single_row_query(Params params) {
  OneRow result;
  if (!state_ || is_released(*state_)) {
    result.run_failure_ = released_error();
    return result;
  }
  if (auto sound = admit(*state_->pool, false); !sound) {
    result.run_failure_ = std::move(sound.error());
    return result;
  }
  auto lease = acquire(state_->pool);
  if (!lease) {
    result.run_failure_ = std::move(lease.error());
    return result;
  }
  auto stmt = instance_on(*state_, *lease);
  if (!stmt) {
    result.run_failure_ = std::move(stmt.error());
    return result;
  }
  Connection& conn = lease->conn();
  MutexLock lock(conn.mu);
  if (auto bound = bind_params(conn, *stmt, params); !bound) {
    result.run_failure_ = std::move(bound.error());
    return result;
  }
  // The lease moves into the cursor's state, so the connection isn't handed back when this
  // function returns.
  result.cursor_.emplace(Cursor(make_cursor_state(std::move(*lease), *stmt, false)));
  return result;
}

void Statement::release() {
  if (!state_) return;
  std::vector<StatementState::Instance> instances;
  {
    MutexLock lock(state_->mu);
    if (state_->released) return;
    state_->released = true;
    // Emptied under the same lock that sets released, so instance_on can't add an instance
    // afterwards. Finalising waits until the lock is let go.
    instances.swap(state_->instances);
  }
  for (const auto& instance : instances) {
    if (auto conn = instance.conn.lock()) {
      finalise_statement_instance(*state_->pool, *conn, instance.stmt);
    }
  }
}

OneRow::OneRow(OneRow&&) noexcept = default;
OneRow& OneRow::operator=(OneRow&&) noexcept = default;
OneRow::~OneRow() = default;

std::expected<void, Error> OneRow::read(Fields fields) {
  if (run_failure_) return std::unexpected(*run_failure_);
  if (!cursor_) return std::unexpected(store_error("no row matches"));
  Cursor& cursor = *cursor_;
  if (!cursor.advance()) {
    // Copied out before the cursor is released. With no failure the query simply had no row, which
    // is an error to the caller as well.
    std::optional<Error> failure = cursor.failure();
    cursor.release();
    if (failure) return std::unexpected(std::move(*failure));
    return std::unexpected(store_error("no row matches"));
  }
  auto read = cursor.read_row(fields);
  cursor.release();
  return read;
}

}  // namespace tally::store
