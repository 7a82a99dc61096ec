#include "api/tasks.hpp"

#include "http/exchange.hpp"
#include "http/failure.hpp"
#include "store/store.hpp"

namespace tally::api {

using http::render;
using store::db;

void getTasks(http::Context& ctx) {
  auto cursor = db->query("SELECT * FROM activities");
  if (!cursor) throw Failure(cursor.error().text);

  http::json::List<task> tasks;
  while (cursor->advance()) {
    task row;
    if (!cursor->read_row({&row.TID, &row.Name, &row.Points})) {
      cursor->release();
      render(ctx, 404, tasks);
      return;
    }
    if (!tasks) tasks.emplace();
    tasks->push_back(std::move(row));
  }
  // Advancing that stopped on a database failure is not the end of the list: answering
  // 200 with the rows read so far would report a failure as success.
  if (cursor->failure()) throw Failure(cursor->failure()->text);
  cursor->release();
  render(ctx, 200, taskArray{std::move(tasks)});
}

void addTask(http::Context& ctx) {
  task record;
  if (!http::bind(ctx, record)) {
    render(ctx, 400, record);
    return;
  }
  auto insert = db->prepare("INSERT INTO activities (name, points) VALUES (?,?)");
  if (!insert) {
    render(ctx, 304, record);
    return;
  }
  auto done = insert->execute({record.Name, record.Points});
  insert->release();
  // The reply echoes the record as decoded; the new row's identifier is never read back.
  render(ctx, done ? 200 : 304, record);
}

}  // namespace tally::api
