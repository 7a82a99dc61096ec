#include <utility>

#include "store/cursor.hpp"
#include "store/error.hpp"
#include "store/guard.hpp"
#include "store/pool.hpp"
#include "store/statement.hpp"
#include "store/store.hpp"

namespace tally::store {

Handle::Handle(std::string path) : state_(std::make_shared<HandleState>(std::move(path))) {}

// Connections still in use keep the pool alive through their leases; the last one out
// closes what is idle.
Handle::~Handle() = default;

std::expected<Statement, Error> Handle::prepare(std::string_view sql) {
  auto st = std::make_shared<StatementState>(state_, sql);
  auto lease = acquire(state_);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto stmt = instance_on(*st, *lease);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  st->writes = !sqlite3_stmt_readonly(*stmt);
  return Statement(std::move(st));
}

namespace {

// sql prepared on a leased connection and params bound: the instance is the caller's to
// finalise (or to hand to a cursor that does), and the lease its connection's.
struct Bound {
  Lease lease;
  sqlite3_stmt* stmt;
};

std::expected<Bound, Error> prepare_and_bind(const std::shared_ptr<HandleState>& pool,
                                             std::string_view sql, Params params) {
  auto lease = acquire(pool);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  MutexLock lock(conn.mu);
  auto stmt = prepare_on(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = bind_params(conn, *stmt, params); !bound) {
    sqlite3_finalize(*stmt);
    return std::unexpected(std::move(bound.error()));
  }
  return Bound{std::move(*lease), *stmt};
}

}  // namespace

std::expected<Cursor, Error> Handle::query(std::string_view sql, Params params) {
  if (auto sound = admit(*state_, false); !sound) return std::unexpected(std::move(sound.error()));
  auto bound = prepare_and_bind(state_, sql, params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return Cursor(make_cursor_state(std::move(bound->lease), bound->stmt, true));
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
  sqlite3_finalize(bound->stmt);
  // Judged after a failed step too: a file truncated under us fails every insert, and
  // the console should hear why.
  auto sound = confirm_write(*state_, conn);
  if (result && !sound) return std::unexpected(std::move(sound.error()));
  return result;
}

OneRow Handle::single_row_query(std::string_view sql, Params params) {
  OneRow result;
  if (auto sound = admit(*state_, false); !sound) {
    result.run_failure_ = std::move(sound.error());
    return result;
  }
  auto cursor = query(sql, params);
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

std::size_t Handle::instance_count() const {
  return state_->live_instances.load(std::memory_order_relaxed);
}

}  // namespace tally::store
