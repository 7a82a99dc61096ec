/*
 * Both handlers leave the flow to the shared templates and supply only their SQL and a lambda that
 * maps columns to members. One inserts the bound body; the other writes each row into the reply as
 * it is read.
 */
#include "api/history.hpp"

#include "api/table_handlers.hpp"

namespace tally::api {

// Nothing is checked or looked up: the completion is stored exactly as the body has it.
void completeTask(web::Context& ctx) {
  insert_record<historyData>(
      ctx, "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
      [](std::string_view sql, const historyData& record) {
        // The values fill the four placeholders by position. A failed insert comes back as a
        // result, which insert_record answers with 304.
        return store::db->execute(sql, {record.UID, record.TID, record.Time, record.PointsGained});
      });
}

void getHistory(web::Context& ctx) {
  list_table<historyArray>(ctx, "SELECT * FROM history",
                           [](store::Cursor& cursor, json::ListingWriter<historyArray>& listing) {
                             std::int64_t uid = 0;
                             std::int64_t tid = 0;
                             store::TextView time;
                             std::int64_t points_gained = 0;
                             // SELECT * gives the table's own column order, so these targets must
                             // keep to it.
                             if (!cursor.read_row({&uid, &tid, &time, &points_gained}))
                               return false;
                             listing.append_row(uid, tid, time.text(), points_gained);
                             return true;
                           });
}

}  // namespace tally::api
