#pragma once
// Records of the shapes the service exchanges, with their field tables, for the JSON
// tests: a task, a completion, and the two listing records that hold lists of them.
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include "json/fields.hpp"

namespace tally::json::testing {

struct TaskRecord {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  bool operator==(const TaskRecord&) const = default;
};

// For test failure messages.
inline void PrintTo(const TaskRecord& t, std::ostream* os) {
  *os << "{" << t.tid << ", \"" << t.name << "\", " << t.points << "}";
}

struct TaskList {
  List<TaskRecord> tasks;
};

struct HistoryRecord {
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::string time;
  std::int64_t points_gained = 0;
  bool operator==(const HistoryRecord&) const = default;
};

struct HistoryList {
  List<HistoryRecord> history;
};

}  // namespace tally::json::testing

template <>
struct tally::json::Fields<tally::json::testing::TaskRecord> {
  using R = tally::json::testing::TaskRecord;
  static constexpr auto table =
      std::tuple{field("tid", &R::tid), field("name", &R::name), field("points", &R::points)};
};
template <>
struct tally::json::Fields<tally::json::testing::TaskList> {
  using R = tally::json::testing::TaskList;
  static constexpr auto table = std::tuple{field("tasks", &R::tasks)};
};
template <>
struct tally::json::Fields<tally::json::testing::HistoryRecord> {
  using R = tally::json::testing::HistoryRecord;
  static constexpr auto table =
      std::tuple{field("uid", &R::uid), field("tid", &R::tid), field("time", &R::time),
                 field("pointsGained", &R::points_gained)};
};
template <>
struct tally::json::Fields<tally::json::testing::HistoryList> {
  using R = tally::json::testing::HistoryList;
  static constexpr auto table = std::tuple{field("history", &R::history)};
};
