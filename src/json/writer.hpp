#pragma once
// The JSON writer: encodes a record, or a list of records, straight into its laid-out
// form. The layout puts each member and element on its own line indented by four spaces
// per level, writes ": " after keys, keeps empty objects and arrays as {} and [], and
// ends with the value's last character (no final line feed).
//
// Texts are written HTML-safe: < > & and U+2028/U+2029 are escaped, and each byte at
// which no valid UTF-8 sequence begins becomes \ufffd, so the output is always valid
// UTF-8 whatever the text holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/fields.hpp"

namespace tally::json {

namespace detail {

// Appends `text` as a JSON string, quotation marks included, by the escape table.
// Out is std::string or ByteBuffer (both instantiated in writer.cpp).
template <class Out>
void write_text(std::string_view text, Out& out);
// Appends the decimal form of `value`.
template <class Out>
void write_integer(std::int64_t value, Out& out);

inline void new_line(std::size_t level, std::string& out) {
  out.push_back('\n');
  out.append(4 * level, ' ');
}

template <class T>
struct is_list : std::false_type {};
template <class R>
struct is_list<List<R>> : std::bool_constant<Record<R>> {};

template <Record R>
void write_record(const R& record, std::size_t level, std::string& out);
template <Record R>
void write_list(const List<R>& list, std::size_t level, std::string& out);

template <class M>
void write_field_value(const M& value, std::size_t level, std::string& out) {
  if constexpr (std::is_same_v<M, std::int64_t>) {
    write_integer(value, out);
  } else if constexpr (std::is_same_v<M, std::string>) {
    write_text(value, out);
  } else {
    static_assert(is_list<M>::value, "a field is std::int64_t, std::string or List<R>");
    write_list(value, level, out);
  }
}

// Recursion here follows the record types (a record, its list, the list's records), a
// depth fixed at compile time, never the data.
template <Record R>
void write_record(const R& record, std::size_t level, std::string& out) {
  constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Fields<R>::table)>>;
  if constexpr (field_count == 0) {
    out.append("{}");
  } else {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto member = [&](const auto& field) {
            if (!first) out.push_back(',');
            first = false;
            new_line(level + 1, out);
            write_text(field.key, out);
            out.append(": ");
            write_field_value(record.*field.member, level + 1, out);
          };
          (member(f), ...);
        },
        Fields<R>::table);
    new_line(level, out);
    out.push_back('}');
  }
}

template <Record R>
void write_list(const List<R>& list, std::size_t level, std::string& out) {
  if (!list) {
    out.append("null");
    return;
  }
  if (list->empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i != 0) out.push_back(',');
    new_line(level + 1, out);
    write_record((*list)[i], level + 1, out);
  }
  new_line(level, out);
  out.push_back(']');
}

}  // namespace detail

// Appends the laid-out JSON of a record: every field in table order.
template <Record R>
void write_json(const R& record, std::string& out) {
  detail::write_record(record, 0, out);
}

// Appends the laid-out JSON of a bare list: an array of its records, or null when absent.
template <Record R>
void write_json(const List<R>& list, std::string& out) {
  detail::write_list(list, 0, out);
}

}  // namespace tally::json
