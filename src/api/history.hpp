/*
 * One record type serves both directions: a POST body is bound into it and echoed from it, and the
 * listing is an array of it. The Fields tables give its JSON keys, so renaming a key here changes
 * requests and replies together.
 */
#pragma once
// The completion history: POST /completeTask records one, GET /getHistory lists all.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.hpp"

namespace tally::web {
class Context;
}

namespace tally::api {

struct historyData {
  std::int64_t UID = 0;
  std::int64_t TID = 0;
  std::string Time;
  std::int64_t PointsGained = 0;
};

struct historyArray {
  json::List<historyData> History;
};

void completeTask(web::Context& ctx);
void getHistory(web::Context& ctx);

}  // namespace tally::api

template <>
struct tally::json::Fields<tally::api::historyData> {
  using R = tally::api::historyData;
  // The JSON key is "tid", while the insert stores this member in the column taskid.
  static constexpr auto table =
      std::tuple{field("uid", &R::UID), field("tid", &R::TID), field("time", &R::Time),
                 field("pointsGained", &R::PointsGained)};
};

template <>
struct tally::json::Fields<tally::api::historyArray> {
  using R = tally::api::historyArray;
  static constexpr auto table = std::tuple{field("history", &R::History)};
};
