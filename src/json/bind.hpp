#pragma once
// Storing a read Document into a request record by the record's field table.
//
// A request record holds integer (std::int64_t) and text (std::string) fields only; a
// record with any other field type does not compile here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/fields.hpp"
#include "json/reader.hpp"

namespace tally::json {

namespace detail {

// True when a request key equals a field key with ASCII letters compared regardless of
// case and every other byte equal, where U+017F (long s) in the request key also stands
// for s and U+212A (Kelvin sign) for k.
bool key_equal_folded(std::string_view request_key, std::string_view field_key);

// Store the value node `i` into a field. Both return true when the value was stored or
// was null (field unchanged); false, with the field unchanged, for a value of the wrong
// kind and, for integers, a number with a fraction or exponent or out of int64 range.
bool store_integer(const Document& doc, std::size_t i, std::int64_t& field);
bool store_text(const Document& doc, std::size_t i, std::string& field);

template <class M>
inline constexpr bool is_request_field_type =
    std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::string>;

template <class R, class M>
bool store_field(const Document& doc, std::size_t value, R& record, const FieldDef<R, M>& f) {
  static_assert(is_request_field_type<M>,
                "a request record holds only std::int64_t and std::string fields");
  if constexpr (std::is_same_v<M, std::int64_t>) {
    return store_integer(doc, value, record.*f.member);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return store_text(doc, value, record.*f.member);
  } else {
    return false;
  }
}

// Stores one member; a key that matches no field is skipped and counts as success.
template <Record R>
bool store_member(const Document& doc, std::string_view key, std::size_t value, R& record) {
  bool stored = true;
  auto try_fields = [&](auto&& equal) {
    auto try_one = [&](const auto& f) {
      if (!equal(key, f.key)) return false;
      stored = store_field(doc, value, record, f);
      return true;
    };
    return std::apply([&](const auto&... f) { return (try_one(f) || ...); }, Fields<R>::table);
  };
  if (!try_fields([](std::string_view a, std::string_view b) { return a == b; })) {
    try_fields(key_equal_folded);
  }
  return stored;
}

}  // namespace detail

// Stores the value that `doc` holds into `record`. Top-level null: true, record
// unchanged. Any other non-object: false, record unchanged. An object: its members in
// body order, each matched to a field by exact key, else by the first field in table
// order whose key matches case-folded; unknown keys are skipped. A member that cannot be
// stored leaves its field as it was, and storing goes on with the next member; the
// result is false when any member failed. A later member naming the same field replaces
// the earlier value unless it is null or fails.
//
// REQUIRES: the last read into `doc` was complete (an empty doc gives false).
template <Record R>
bool store(const Document& doc, R& record) {
  if (doc.empty()) return false;
  if (doc.kind(0) == NodeKind::null_value) return true;
  if (doc.kind(0) != NodeKind::object) return false;
  bool all_stored = true;
  const std::size_t end = doc.next(0);
  for (std::size_t key = 1; key < end; key = doc.next(key + 1)) {
    if (!detail::store_member(doc, doc.text(key), key + 1, record)) all_stored = false;
  }
  return all_stored;
}

// What reading and storing a body gave, for whoever turns it into a reply.
enum class BindOutcome : std::uint8_t {
  stored,         // the record holds every member (or the body was null)
  need_more,      // the bytes end inside the first value and the body goes on
  cut_off,        // the body is empty, only white space, or ends inside the value
  malformed,      // the first value breaks the grammar; record untouched
  not_an_object,  // an array, string, number, true or false; record untouched
  member_failed,  // an object with at least one member that could not be stored
};

// Reads the first value of `bytes` into `doc` and, when it is complete, stores it into
// `record`. `at_end` says that `bytes` is the whole body. The record changes only for
// `stored` and `member_failed`.
template <Record R>
BindOutcome read_and_store(std::string_view bytes, bool at_end, Document& doc, R& record) {
  const ReadResult read = read_first_value(bytes, doc, at_end);
  if (read.status == ReadStatus::error) return BindOutcome::malformed;
  if (read.status == ReadStatus::partial) {
    return at_end ? BindOutcome::cut_off : BindOutcome::need_more;
  }
  const NodeKind top = doc.kind(0);
  if (top != NodeKind::object && top != NodeKind::null_value) return BindOutcome::not_an_object;
  return store(doc, record) ? BindOutcome::stored : BindOutcome::member_failed;
}

}  // namespace tally::json
