/*
 * Lists and adds rows of the activities table through the same templates as the history. Listing
 * turns each row into reply bytes at once; adding binds the body first, inserts it, then echoes
 * it.
 */
#include "api/tasks.hpp"

#include "api/table_handlers.hpp"

namespace tally::api {

void getTasks(web::Context& ctx) {
  list_table<taskArray>(ctx, "SELECT * FROM activities",
                        [](store::Cursor& cursor, json::ListingWriter<taskArray>& listing) {
                          std::int64_t tid = 0;
                          store::TextView name;
                          std::int64_t points = 0;
                          // The targets follow the table's column order, which SELECT * exposes.
                          // Returning false ends the listing with a 404 and the rows read so far.
                          if (!cursor.read_row({&tid, &name, &points})) return false;
                          listing.append_row(tid, name.text(), points);
                          return true;
                        });
}

// The table assigns the new row's identifier; the reply still carries the tid as sent.
void addTask(web::Context& ctx) {
  insert_record<task>(ctx, "INSERT INTO activities (name, points) VALUES (?,?)",
                      [](std::string_view sql, const task& record) {
                        return store::db->execute(sql, {record.Name, record.Points});
                      });
}

}  // namespace tally::api
