#include "json/bind.hpp"

#include "base/ascii.hpp"

#include <charconv>
#include <system_error>

namespace tally::json::detail {

namespace {

// Length of the special character at the start of `s` that folds to `folded` (already
// lower case), or 0 when there is none.
std::size_t special_fold_length(std::string_view s, char folded) {
  if (folded == 's' && s.starts_with("\xC5\xBF")) return 2;      // U+017F long s
  if (folded == 'k' && s.starts_with("\xE2\x84\xAA")) return 3;  // U+212A Kelvin sign
  return 0;
}

}  // namespace

bool key_equal_folded(std::string_view request_key, std::string_view field_key) {
  std::size_t r = 0;
  for (const char f : field_key) {
    if (r >= request_key.size()) return false;
    const char folded = ascii_lower(f);
    if (ascii_lower(request_key[r]) == folded) {
      ++r;
      continue;
    }
    const std::size_t special = special_fold_length(request_key.substr(r), folded);
    if (special == 0) return false;
    r += special;
  }
  return r == request_key.size();
}

bool store_integer(const Document& doc, std::size_t i, std::int64_t& field) {
  const NodeKind kind = doc.kind(i);
  if (kind == NodeKind::null_value) return true;
  if (kind != NodeKind::number) return false;
  // The grammar has been checked, so a number without '.', 'e' or 'E' is an optional
  // minus and digits; from_chars converts that exactly and reports overflow.
  const std::string_view text = doc.text(i);
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  field = value;
  return true;
}

bool store_text(const Document& doc, std::size_t i, std::string& field) {
  const NodeKind kind = doc.kind(i);
  if (kind == NodeKind::null_value) return true;
  if (kind != NodeKind::string) return false;
  field.assign(doc.text(i));
  return true;
}

}  // namespace tally::json::detail
