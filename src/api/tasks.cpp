#include "api/tasks.hpp"

#include "api/table_handlers.hpp"

namespace tally::api {

void getTasks(http::Context& ctx) {
  list_table<task>(
      ctx, "SELECT * FROM activities",
      [](store::Cursor& cursor, task& row) {
        return cursor.read_row({&row.TID, &row.Name, &row.Points}).has_value();
      },
      [](json::List<task> tasks) { return taskArray{std::move(tasks)}; });
}

// The table assigns the new row's identifier; the reply still carries the tid as sent.
void addTask(http::Context& ctx) {
  insert_record<task>(ctx, "INSERT INTO activities (name, points) VALUES (?,?)",
                      [](store::Statement& insert, const task& record) {
                        return insert.execute({record.Name, record.Points});
                      });
}

}  // namespace tally::api
