#include "api/history.hpp"

#include "http/exchange.hpp"
#include "http/failure.hpp"
#include "store/store.hpp"

namespace tally::api {

using http::render;
using store::db;

void completeTask(http::Context& ctx) {
  historyData record;
  if (!http::bind(ctx, record)) {
    render(ctx, 400, record);
    return;
  }
  auto insert =
      db->prepare("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)");
  if (!insert) {
    render(ctx, 304, record);
    return;
  }
  auto done = insert->execute({record.UID, record.TID, record.Time, record.PointsGained});
  insert->release();
  render(ctx, done ? 200 : 304, record);
}

void getHistory(http::Context& ctx) {
  auto cursor = db->query("SELECT * FROM history");
  if (!cursor) throw Failure(cursor.error().text);

  http::json::List<historyData> history;
  while (cursor->advance()) {
    historyData row;
    if (!cursor->read_row({&row.UID, &row.TID, &row.Time, &row.PointsGained})) {
      cursor->release();
      render(ctx, 404, history);
      return;
    }
    if (!history) history.emplace();
    history->push_back(std::move(row));
  }
  // A database failure while advancing must not pass for the end of the list.
  if (cursor->failure()) throw Failure(cursor->failure()->text);
  cursor->release();
  render(ctx, 200, historyArray{std::move(history)});
}

}  // namespace tally::api
