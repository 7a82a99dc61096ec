#pragma once
// The listing writer: the reply of a list handler, written row by row as the rows are
// read, straight into its final laid-out bytes in one buffer. A listing record L (such
// as taskArray) has one field, a List<Row>; the bytes are exactly what write_json gives
// for an L holding the same rows, and the same buffer becomes the bare list of the rows
// written so far (write_json of the List<Row>) when the listing ends early.
//
// The text between the values (braces, line breaks, indentation, keys) depends only on
// the record types, so it is made once per type and copied in whole pieces; a row costs
// its values and a few appends, and no allocation beyond the buffer's own growth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/byte_buffer.hpp"
#include "json/fields.hpp"
#include "json/writer.hpp"

namespace tally::json {

namespace detail {

template <class F>
struct field_def_member;
template <class R, class M>
struct field_def_member<FieldDef<R, M>> {
  using type = M;
};

template <Record R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::decay_t<decltype(Fields<R>::table)>>;

// The member type of field I of R.
template <Record R, std::size_t I>
using field_type = typename field_def_member<
    std::tuple_element_t<I, std::decay_t<decltype(Fields<R>::table)>>>::type;

// The bytes between the values of a listing, written as C string literals for a
// taskArray. Levels: the listing record 0, its list 1, the rows 2, their members 3.
struct ListingTexts {
  std::string head;                 // "{\n    \"tasks\": "
  std::string first_row;            // "[\n        {\n            \"tid\": "
  std::string next_row;             // "\n        },\n        {\n            \"tid\": "
  std::vector<std::string> member;  // member[i], i >= 1: ",\n            \"name\": "
  std::string end_list;             // "\n        }\n    ]": the last row and the list
  std::string end_record;           // "\n}"
  std::string no_list;              // "null\n}"
};

ListingTexts make_listing_texts(std::string_view list_key,
                                const std::vector<std::string_view>& row_keys);

// Turns bytes holding head_size bytes of head followed by an array laid out at level 1
// (its elements at level 2) into that array alone, laid out at level 0: every line
// break loses four spaces of indentation. Texts hold no raw line break (the escape
// table writes \n), so every line break is the layout's. In place; shrinks `bytes`.
void shift_to_bare_list(ByteBuffer& bytes, std::size_t head_size);

template <Record Row>
std::vector<std::string_view> row_keys() {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                    Fields<Row>::table);
}

}  // namespace detail

template <Record L>
class ListingWriter {
  static_assert(detail::field_count<L> == 1, "a listing record has one field, its list");
  using ListType = detail::field_type<L, 0>;

 public:
  using Row = typename ListType::value_type::value_type;
  static_assert(std::is_same_v<ListType, List<Row>> && Record<Row>,
                "a listing record's field is a List of records");
  static_assert(detail::field_count<Row> > 0, "a listed record has fields");

  ListingWriter() : texts_(texts()) { out_.append(texts_.head); }

  // Appends one row: its values in field-table order, a std::int64_t for an integer
  // field and a std::string_view for a text field (escaped here, so it is read only
  // during the call). Raises std::bad_alloc when the buffer cannot grow.
  template <class... V>
  void append_row(const V&... values) {
    static_assert(sizeof...(V) == detail::field_count<Row>, "one value per field");
    append_members(std::index_sequence_for<V...>{}, values...);
    ++rows_;
  }

  std::size_t rows() const { return rows_; }

  // The whole reply: the listing record holding every row appended, its list null when
  // there is none. The writer is left empty.
  ByteBuffer finish() && {
    if (rows_ == 0) {
      out_.append(texts_.no_list);
    } else {
      out_.append(texts_.end_list);
      out_.append(texts_.end_record);
    }
    return std::move(out_);
  }

  // The bare list of the rows appended (null when there is none), made from the same
  // bytes. The writer is left empty.
  ByteBuffer finish_bare_list() && {
    if (rows_ == 0) {
      out_.truncate(0);
      out_.append("null");
    } else {
      out_.append(texts_.end_list);
      detail::shift_to_bare_list(out_, texts_.head.size());
    }
    return std::move(out_);
  }

 private:
  static const detail::ListingTexts& texts() {
    static const detail::ListingTexts made =
        detail::make_listing_texts(std::get<0>(Fields<L>::table).key, detail::row_keys<Row>());
    return made;
  }

  template <std::size_t... I, class... V>
  void append_members(std::index_sequence<I...>, const V&... values) {
    (append_member<I>(values), ...);
  }

  template <std::size_t I, class V>
  void append_member(const V& value) {
    if constexpr (I == 0) {
      out_.append(rows_ == 0 ? texts_.first_row : texts_.next_row);
    } else {
      out_.append(texts_.member[I]);
    }
    using M = detail::field_type<Row, I>;
    if constexpr (std::is_same_v<M, std::int64_t>) {
      static_assert(std::is_same_v<V, std::int64_t>, "an integer field takes a std::int64_t");
      detail::write_integer(value, out_);
    } else {
      static_assert(std::is_same_v<M, std::string>, "a listed record holds integers and texts");
      static_assert(std::is_same_v<V, std::string_view>, "a text field takes a std::string_view");
      detail::write_text(value, out_);
    }
  }

  const detail::ListingTexts& texts_;
  ByteBuffer out_;
  std::size_t rows_ = 0;
};

}  // namespace tally::json
