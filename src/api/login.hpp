#pragma once
// Login: POST /login checks a name and password against the users table.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.hpp"

namespace tally::web {
class Context;
}

namespace tally::api {

struct loginInput {
  std::string Name;
  std::string Password;
};

struct loginOutput {
  std::int64_t UID = 0;
  std::string Name;
  std::string Password;  // the stored password while comparing; always empty in a reply
  std::string Role;
};

void login(web::Context& ctx);

}  // namespace tally::api

template <>
struct tally::json::Fields<tally::api::loginInput> {
  using R = tally::api::loginInput;
  static constexpr auto table =
      std::tuple{field("name", &R::Name), field("password", &R::Password)};
};

template <>
struct tally::json::Fields<tally::api::loginOutput> {
  using R = tally::api::loginOutput;
  static constexpr auto table =
      std::tuple{field("uid", &R::UID), field("name", &R::Name), field("password", &R::Password),
                 field("role", &R::Role)};
};
