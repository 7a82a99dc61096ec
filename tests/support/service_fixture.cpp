#include "support/service_fixture.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "api/routes.hpp"
#include "log/mode.hpp"
#include "web/router.hpp"
#include "support/serving.hpp"
#include "store/store.hpp"

namespace tally::testing {

std::string default_schema() {
  std::ifstream in(std::string(TALLY_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Members are destroyed in reverse order: the server first, which ends and waits for
// every connection, then the router and the store handle they reached.
struct Service::State {
  std::string dir;
  std::unique_ptr<store::Handle> handle;
  std::unique_ptr<web::Router> front;
  std::unique_ptr<Serving> serving;
};

namespace {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void run_sql(const std::string& path, std::string_view sql) {
  sqlite3* conn = nullptr;
  if (sqlite3_open(path.c_str(), &conn) != SQLITE_OK) {
    sqlite3_close(conn);
    throw std::runtime_error("cannot open " + path);
  }
  char* message = nullptr;
  int rc = sqlite3_exec(conn, std::string(sql).c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(conn);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + text);
}

}  // namespace

Service::Service(const std::string& schema) : state_(std::make_unique<State>()) {
  log::set_mode(log::Mode::test);
  state_->dir = make_temp_dir();
  std::filesystem::create_directory(state_->dir + "/database");
  if (!schema.empty()) run_sql(db_path(), schema);

  state_->handle = std::make_unique<store::Handle>(db_path());
  store::db = state_->handle.get();
  state_->front = std::make_unique<web::Router>();
  api::register_routes(*state_->front);
  const web::Router* front = state_->front.get();
  state_->serving = std::make_unique<Serving>(
      [front](http::Request& request, http::ReplyTransport& transport) {
        front->dispatch(request, transport);
      });
}

// The handlers reach the database through the global store::db, which the next test
// points at its own handle: the server's end waits until no connection of this service
// can run a handler any more, and only then is the handle let go.
Service::~Service() {
  state_->serving.reset();
  if (store::db == state_->handle.get()) store::db = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(state_->dir, ignored);
}

std::uint16_t Service::port() const { return state_->serving->port(); }
std::string Service::dir() const { return state_->dir; }
std::string Service::db_path() const { return state_->dir + "/database/data.db"; }

void Service::exec(std::string_view sql) const { run_sql(db_path(), sql); }

std::string Service::call(std::string_view method, std::string_view target,
                          std::string_view body, std::string_view extra_headers) const {
  // Long enough for a reply that waits out the database's 5 s busy time-out.
  RawClient client(port(), std::chrono::seconds(15));
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers);
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!client.send(request)) return {};
  auto reply = client.read_reply(method == "HEAD");
  return reply ? mask_date(reply->raw) : std::string();
}

std::string expected_reply(std::string_view status_line, std::string_view content_type,
                           std::string_view body) {
  std::string out = std::string(status_line) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::vector<std::vector<std::string>> Service::rows(std::string_view sql) const {
  sqlite3* conn = nullptr;
  std::vector<std::vector<std::string>> result;
  if (sqlite3_open_v2(db_path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    throw std::runtime_error("cannot open database");
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, std::string(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(conn);
    sqlite3_close(conn);
    throw std::runtime_error("prepare failed: " + text);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    result.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return result;
}

}  // namespace tally::testing
