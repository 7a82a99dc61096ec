#pragma once
// The two handler shapes that the task catalogue and the completion history share:
// listing a whole table, and inserting one request record.
#include <string_view>
#include <utility>

#include "web/exchange.hpp"
#include "base/failure.hpp"
#include "store/store.hpp"

namespace tally::api {

// Lists every row of a query. read_row(cursor, row) reads one row into a fresh Row;
// wrap(list) makes the reply record. A query that cannot run is raised (500), and so is
// a cursor that stops on a database failure: answering 200 with the rows read so far
// would report the failure as success. An unreadable row ends the listing with 404 and
// the bare list read before it.
template <class Row, class ReadRow, class Wrap>
void list_table(http::Context& ctx, std::string_view sql, ReadRow read_row, Wrap wrap) {
  auto cursor = store::db->query(sql);
  if (!cursor) throw Failure(cursor.error().text);

  json::List<Row> rows;
  while (cursor->advance()) {
    Row row;
    if (!read_row(*cursor, row)) {
      cursor->release();
      http::render(ctx, 404, rows);
      return;
    }
    if (!rows) rows.emplace();
    rows->push_back(std::move(row));
  }
  if (cursor->failure()) throw Failure(cursor->failure()->text);
  cursor->release();
  http::render(ctx, 200, wrap(std::move(rows)));
}

// Binds the body into a fresh Record and inserts it; execute(statement, record) runs
// the insert with the record's fields. The reply echoes the record as decoded: 400 when
// it cannot be bound, 304 (no body) when the insert cannot be prepared or fails, else 200.
template <json::Record Record, class Execute>
void insert_record(http::Context& ctx, std::string_view sql, Execute execute) {
  Record record;
  if (!http::bind(ctx, record)) {
    http::render(ctx, 400, record);
    return;
  }
  auto insert = store::db->prepare(sql);
  if (!insert) {
    http::render(ctx, 304, record);
    return;
  }
  bool inserted = execute(*insert, record).has_value();
  insert->release();
  http::render(ctx, inserted ? 200 : 304, record);
}

}  // namespace tally::api
