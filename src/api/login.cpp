#include "api/login.hpp"

#include "auth/password.hpp"
#include "base/failure.hpp"
#include "store/store.hpp"
#include "web/exchange.hpp"

namespace tally::api {

using store::db;
using web::render;

namespace {

// No reply ever carries a password, whatever the outcome.
void refuse(web::Context& ctx, int status, loginInput& input) {
  input.Password.clear();
  render(ctx, status, input);
}

}  // namespace

void login(web::Context& ctx) {
  loginInput input;
  if (!web::bind(ctx, input)) {
    refuse(ctx, 400, input);
    return;
  }
  loginOutput user;
  // Prepared, run and read on one leased connection; a failure to prepare is a
  // failure from SQLite, raised below like one to run.
  auto row = db->single_row_query("SELECT * FROM users WHERE name=?", {input.Name});
  auto read = row.read({&user.Name, &user.Password, &user.UID, &user.Role});
  if (!read) {
    // Failures from SQLite mean the lookup could not run: a database fault, not wrong
    // credentials. The store's own failures (no row, unreadable row) mean no such user.
    if (read.error().origin == store::Error::Origin::sqlite) throw Failure(read.error().text);
    // Spend the one verification that every attempt costs (password_matches spends it
    // for a readable row), so an unknown name or a broken row does not answer faster.
    auth::verify_dummy(input.Password);
    refuse(ctx, 404, input);
    return;
  }
  bool matches = auth::password_matches(user.Password, input.Password);
  user.Password.clear();
  if (matches) {
    render(ctx, 200, user);
  } else {
    refuse(ctx, 404, input);
  }
}

}  // namespace tally::api
