#include "api/history.hpp"

#include "api/table_handlers.hpp"

namespace tally::api {

// Nothing is checked or looked up: the completion is stored exactly as the body has it.
void completeTask(http::Context& ctx) {
  insert_record<historyData>(
      ctx, "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
      [](store::Statement& insert, const historyData& record) {
        return insert.execute({record.UID, record.TID, record.Time, record.PointsGained});
      });
}

void getHistory(http::Context& ctx) {
  list_table<historyData>(
      ctx, "SELECT * FROM history",
      [](store::Cursor& cursor, historyData& row) {
        return cursor.read_row({&row.UID, &row.TID, &row.Time, &row.PointsGained}).has_value();
      },
      [](json::List<historyData> history) { return historyArray{std::move(history)}; });
}

}  // namespace tally::api
