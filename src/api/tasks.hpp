/*
 * Describes a task as a request body and as an entry of the listing, with one set of JSON keys for
 * both.
 */
#pragma once
// The task catalogue: GET /getTasks lists every task, POST /addTask adds one.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.hpp"

namespace tally::web {
class Context;
}

namespace tally::api {

struct task {
  // Stays 0 when the body gives none. The insert does not use it, so the echo of a POST does not
  // tell the new row's identifier.
  std::int64_t TID = 0;
  std::string Name;
  std::int64_t Points = 0;
};

struct taskArray {
  json::List<task> Tasks;
};

void getTasks(web::Context& ctx);
void addTask(web::Context& ctx);

}  // namespace tally::api

template <>
struct tally::json::Fields<tally::api::task> {
  using R = tally::api::task;
  static constexpr auto table =
      std::tuple{field("tid", &R::TID), field("name", &R::Name), field("points", &R::Points)};
};

template <>
struct tally::json::Fields<tally::api::taskArray> {
  using R = tally::api::taskArray;
  static constexpr auto table = std::tuple{field("tasks", &R::Tasks)};
};
