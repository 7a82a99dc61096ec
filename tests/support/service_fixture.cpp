#include "support/service_fixture.hpp"

#include <stdexcept>

#include "api/routes.hpp"
#include "log/mode.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/serving.hpp"
#include "support/test_db.hpp"
#include "web/router.hpp"

namespace tally::testing {

std::string default_schema() { return schema_text(); }

// Members are destroyed in reverse order: the server first, which ends and waits for
// every connection, then the router and the store handle they reached, and last the
// directory.
struct Service::State {
  WorkDir dir;
  std::unique_ptr<store::Handle> handle;
  std::unique_ptr<web::Router> front;
  std::unique_ptr<Serving> serving;
};

namespace {

// Setting up the service cannot go on past SQL that fails, so this throws.
void run_sql(const std::string& path, std::string_view sql) {
  if (const std::string failure = TestDb(path).run(sql); !failure.empty()) {
    throw std::runtime_error("sql failed: " + failure);
  }
}

}  // namespace

Service::Service(const std::string& schema) : state_(std::make_unique<State>()) {
  log::set_mode(log::Mode::test);
  if (!schema.empty()) run_sql(db_path(), schema);

  state_->handle = std::make_unique<store::Handle>(db_path());
  store::db = state_->handle.get();
  state_->front = std::make_unique<web::Router>();
  api::register_routes(*state_->front);
  const web::Router* front = state_->front.get();
  state_->serving =
      std::make_unique<Serving>([front](http::Request& request, http::ReplyTransport& transport) {
        front->dispatch(request, transport);
      });
}

// The handlers reach the database through the global store::db, which the next test
// points at its own handle: the server's end waits until no connection of this service
// can run a handler any more, and only then is the handle let go.
Service::~Service() {
  state_->serving.reset();
  if (store::db == state_->handle.get()) store::db = nullptr;
}

std::uint16_t Service::port() const { return state_->serving->port(); }
std::string Service::dir() const { return state_->dir.path(); }
std::string Service::db_path() const { return state_->dir.db_path(); }

void Service::exec(std::string_view sql) const { run_sql(db_path(), sql); }

std::string Service::call(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view extra_headers) const {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers);
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  // Long enough for a reply that waits out the database's 5 s busy time-out.
  return round_trip(port(), request, std::chrono::seconds(15));
}

std::vector<std::vector<std::string>> Service::rows(std::string_view sql) const {
  return TestDb(db_path(), SQLITE_OPEN_READONLY).rows(sql);
}

}  // namespace tally::testing
