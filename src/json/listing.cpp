/*
 * Builds the fixed text that goes between a listing's values, and can later cut the enclosing
 * record away from finished bytes. ListingWriter appends these pieces around the values it writes,
 * so each piece must start exactly where the previous value ended. The shift runs last, once the
 * array is closed.
 */
#include "json/listing.hpp"

#include <cassert>
#include <cstring>

namespace tally::json::detail {

namespace {

constexpr std::size_t list_level = 1;
constexpr std::size_t row_level = 2;
constexpr std::size_t member_level = 3;
constexpr std::size_t indent_unit = 4;

std::string key_text(std::string_view key) {
  std::string out;
  write_text(key, out);
  out.append(": ");
  return out;
}

}  // namespace

// The same layout rules as write_record and write_list, cut where the values go.
ListingTexts make_listing_texts(std::string_view list_key,
                                const std::vector<std::string_view>& row_keys) {
  ListingTexts t;
  t.head = "{";
  new_line(list_level, t.head);
  t.head += key_text(list_key);

  std::string open_row = "{";
  new_line(member_level, open_row);
  open_row += key_text(row_keys.front());
  std::string close_row;
  new_line(row_level, close_row);
  close_row += "}";

  t.first_row = "[";
  new_line(row_level, t.first_row);
  t.first_row += open_row;

  // Closes the previous row before opening the next, so the last row stays open until end_list
  // closes it.
  t.next_row = close_row + ",";
  new_line(row_level, t.next_row);
  t.next_row += open_row;

  // Entry 0 stays empty because the first key is already part of first_row and next_row.
  t.member.resize(row_keys.size());
  for (std::size_t i = 1; i < row_keys.size(); ++i) {
    t.member[i] = ",";
    new_line(member_level, t.member[i]);
    t.member[i] += key_text(row_keys[i]);
  }

  t.end_list = close_row;
  new_line(list_level, t.end_list);
  t.end_list += "]";
  new_line(0, t.end_record);
  t.end_record += "}";
  t.no_list = "null" + t.end_record;
  return t;
}

// Call it before end_record is appended: that closing brace has no indentation to remove.
void shift_to_bare_list(ByteBuffer& bytes, std::size_t head_size) {
  char* const base = bytes.data();
  const char* from = base + head_size;
  const char* const end = base + bytes.size();
  char* to = base;
  while (from < end) {
    const void* found = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
    const char* line_end = found != nullptr ? static_cast<const char*>(found) + 1 : end;
    const std::size_t run = static_cast<std::size_t>(line_end - from);
    // Source and destination can overlap: with a 15-byte head the gap starts at 15 and grows by
    // four per line break.
    std::memmove(to, from, run);
    to += run;
    from = line_end;
    if (found != nullptr) {
      // Every line inside the array is indented at least one level.
      assert(static_cast<std::size_t>(end - from) >= indent_unit &&
             std::memcmp(from, "    ", indent_unit) == 0);
      from += indent_unit;
    }
  }
  bytes.truncate(static_cast<std::size_t>(to - base));
}

}  // namespace tally::json::detail
