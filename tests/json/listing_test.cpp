/*
 * Checks that listings built row by row come out as the same bytes the generic writer gives for a
 * whole record. The rows take two paths: append_row on a ListingWriter, closed by finish or
 * finish_bare_list, and write_json on a TaskList or HistoryList. finish gives the record with its
 * list inside, finish_bare_list the list alone. Both are called on a moved writer, so a test that
 * wants both forms fills two writers.
 */
#include "json/listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json/records.hpp"
#include "json/writer.hpp"

namespace tally::json {

namespace {

using testing::HistoryList;
using testing::HistoryRecord;
using testing::TaskList;
using testing::TaskRecord;

constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

// Names that exercise every row of the escape table, an escaped line feed among them:
// the bare list is made by removing indentation after line breaks, so a \n inside a
// text must survive it.
const std::string awkward_names[] = {
    "",
    "Sweep <hall> & stairs",
    "line\nbreak and\r\ttab",
    std::string("nul\0byte", 8),
    "quote \" backslash \\ slash /",
    "\x01\x08\x0c\x1f\x7f",
    "\xe2\x80\xa8\xe2\x80\xa9 separators",
    "bad \xff\xc3 utf-8 \xe2\x82",
    "    leading blanks\n    after a break",
    "snowman \xe2\x98\x83 and \xf0\x9f\x98\x80",
};

// Row 0 gets tid min64 and points max64, row 1 gets 1 and -1, row 3 gets min64 + 3 and -3, so both
// ends of the 64-bit range and both signs turn up. With count 0 the list is never emplaced and
// stays absent, which is written as null rather than [].
TaskList tasks(std::size_t count) {
  TaskList list;
  for (std::size_t i = 0; i < count; ++i) {
    if (!list.tasks) list.tasks.emplace();
    const std::int64_t n = static_cast<std::int64_t>(i);
    list.tasks->push_back({i % 3 == 0 ? min64 + n : n, awkward_names[i % std::size(awkward_names)],
                           i % 5 == 0 ? max64 - n : -n});
  }
  return list;
}

std::string written_by_listing(const TaskList& list) {
  ListingWriter<TaskList> listing;
  if (list.tasks) {
    for (const TaskRecord& t : *list.tasks)
      listing.append_row(t.tid, std::string_view(t.name), t.points);
  }
  // The bytes are copied into a string here because the finished buffer is a temporary that ends
  // with this statement.
  return std::string(std::move(listing).finish().view());
}

std::string bare_list_by_listing(const TaskList& list) {
  ListingWriter<TaskList> listing;
  if (list.tasks) {
    for (const TaskRecord& t : *list.tasks)
      listing.append_row(t.tid, std::string_view(t.name), t.points);
  }
  return std::string(std::move(listing).finish_bare_list().view());
}

template <class V>
std::string written(const V& value) {
  std::string out;
  write_json(value, out);
  return out;
}

// The generic writer is the reference: its bytes are fixed by its own tests.
TEST(ListingWriter, ReplyAndBareListAreTheGenericWritersBytes) {
  // 0 gives the absent list, 1 a list without separators, 10 each awkward name once, and 1000 a
  // hundred rounds of them.
  for (std::size_t count : {0, 1, 2, 3, 10, 1000}) {
    SCOPED_TRACE(count);
    const TaskList list = tasks(count);
    EXPECT_EQ(written_by_listing(list), written(list));
    EXPECT_EQ(bare_list_by_listing(list), written(list.tasks));
  }
}

TEST(ListingWriter, SmallListingsByteForByte) {
  EXPECT_EQ(written_by_listing(tasks(0)), "{\n    \"tasks\": null\n}");
  EXPECT_EQ(bare_list_by_listing(tasks(0)), "null");

  ListingWriter<HistoryList> listing;
  // Values are given by position, in the order of the record's field table: uid, tid, time,
  // pointsGained.
  listing.append_row(std::int64_t{3}, std::int64_t{4}, std::string_view("2026-12-20 <x>"),
                     std::int64_t{-15});
  EXPECT_EQ(std::move(listing).finish().view(),
            "{\n"
            "    \"history\": [\n"
            "        {\n"
            "            \"uid\": 3,\n"
            "            \"tid\": 4,\n"
            "            \"time\": \"2026-12-20 \\u003cx\\u003e\",\n"
            "            \"pointsGained\": -15\n"
            "        }\n"
            "    ]\n"
            "}");
}

// Large enough that the buffer grows well past the allocator's mmap threshold.
TEST(ListingWriter, LargeHistoryListingMatchesTheGenericWriter) {
  HistoryList list;
  list.history.emplace();
  ListingWriter<HistoryList> listing;
  ListingWriter<HistoryList> bare;
  for (std::int64_t i = 0; i < 20000; ++i) {
    HistoryRecord r{i % 100 + 1, i % 10 + 1, "2026-12-" + std::to_string(i % 28 + 1) + " 10:00:00",
                    i % 50 + 1};
    // Both writers take the row before r is moved into the list; after the move the content of
    // r.time could not be relied on.
    listing.append_row(r.uid, r.tid, std::string_view(r.time), r.points_gained);
    bare.append_row(r.uid, r.tid, std::string_view(r.time), r.points_gained);
    list.history->push_back(std::move(r));
  }
  EXPECT_EQ(listing.rows(), 20000u);
  ByteBuffer reply = std::move(listing).finish();
  EXPECT_GT(reply.size(), 2'000'000u);
  EXPECT_EQ(reply.view(), written(list));
  EXPECT_EQ(std::move(bare).finish_bare_list().view(), written(list.history));
}

}  // namespace
}  // namespace tally::json
