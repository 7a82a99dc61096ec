#pragma once
// The real front (stages, routes, handlers) served in-process on 127.0.0.1 with a port
// of the system's choosing, over a database file in a fresh temporary directory.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected_output.hpp"
#include "support/raw_client.hpp"

namespace tally::testing {

// The schema every service database starts with unless a test gives its own.
std::string default_schema();

class Service {
 public:
  // schema: SQL run on the new database file before serving; "" leaves the database
  // directory without a file. Throws when the SQL fails.
  explicit Service(const std::string& schema = default_schema());
  // Stops listening and waits until every connection thread has finished (each ends when
  // its client closes), so that no request of this service runs once the next one is
  // set up. Clients of the test must be closed by then.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const;
  std::string db_path() const;  // <dir>/database/data.db
  std::string dir() const;

  // Runs SQL on the database file through a connection of the test's own; throws when
  // it fails.
  void exec(std::string_view sql) const;
  // Sends one request on a fresh connection; the reply's bytes with the Date masked
  // ("" when no complete reply came).
  std::string call(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extra_headers = {}) const;

  // The rows of a query, each column as text ("NULL" for NULL); a test failure and no
  // rows when it cannot be run.
  std::vector<std::vector<std::string>> rows(std::string_view sql) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tally::testing
