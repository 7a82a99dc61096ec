#pragma once
// The two handler shapes that the task catalogue and the completion history share:
// listing a whole table, and inserting one request record.
#include <string_view>
#include <utility>

#include "base/failure.hpp"
#include "json/listing.hpp"
#include "store/reading.hpp"
#include "store/store.hpp"
#include "web/exchange.hpp"

namespace tally::api {

// Lists every row of a query as the listing record L (taskArray, historyArray), each
// row written into the reply's bytes as soon as it is read: append_row(cursor, listing)
// reads the current row and appends it, or gives false, appending nothing, when the row
// cannot be read. A query that cannot run is raised (500), and so is a cursor that stops
// on a database failure: answering 200 with the rows read so far would report the
// failure as success. An unreadable row ends the listing with 404 and the bare list read
// before it. The cursor is released before the reply goes out, so a slow client never
// holds a read transaction; the reply leaves from the listing's own buffer.
template <json::Record L, class AppendRow>
void list_table(web::Context& ctx, std::string_view sql, AppendRow append_row) {
  auto cursor = store::db->query(sql);
  if (!cursor) throw Failure(cursor.error().text);

  json::ListingWriter<L> listing;
  while (cursor->advance()) {
    if (!append_row(*cursor, listing)) {
      cursor->release();
      web::render_encoded(ctx, 404, std::move(listing).finish_bare_list().view());
      return;
    }
  }
  if (cursor->failure()) throw Failure(cursor->failure()->text);
  cursor->release();
  web::render_encoded(ctx, 200, std::move(listing).finish().view());
}

// Binds the body into a fresh Record and inserts it; execute(sql, record) runs the
// insert with the record's fields (store::db->execute, which prepares and runs it on one
// leased connection). The reply echoes the record as decoded: 400 when it cannot be
// bound, 304 (no body) when the insert cannot be prepared or fails, else 200.
template <json::Record Record, class Execute>
void insert_record(web::Context& ctx, std::string_view sql, Execute execute) {
  Record record;
  if (!web::bind(ctx, record)) {
    web::render(ctx, 400, record);
    return;
  }
  const bool inserted = execute(sql, record).has_value();
  web::render(ctx, inserted ? 200 : 304, record);
}

}  // namespace tally::api
