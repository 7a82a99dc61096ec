#include "http/headers.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "http/parser.hpp"

namespace tally::http {
namespace {

// Case maps restricted to token bytes: 0 marks a byte that is not a token character.
struct CaseMaps {
  std::array<char, 256> upper{};
  std::array<char, 256> lower{};
};
constexpr CaseMaps case_maps = [] {
  CaseMaps m;
  for (int c = 0; c < 256; ++c) {
    if (!is_tchar(static_cast<unsigned char>(c))) continue;
    m.upper[c] = ascii_upper(static_cast<char>(c));
    m.lower[c] = ascii_lower(static_cast<char>(c));
  }
  return m;
}();

}  // namespace

std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  const std::array<char, 256>* map = &case_maps.upper;
  for (char& c : out) {
    const char mapped = (*map)[static_cast<unsigned char>(c)];
    // Only token names are rewritten: anything else is not a name we could have parsed,
    // and changing its bytes would hide what the caller actually holds.
    if (mapped == 0) return std::string(name);
    c = mapped;
    map = c == '-' ? &case_maps.upper : &case_maps.lower;
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{canonical_header_name(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equals_ignoring_case(f.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  // Later duplicates go; the first keeps its place so the field order stays stable.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const Field& f) { return equals_ignoring_case(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equals_ignoring_case(f.name, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equals_ignoring_case(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (equals_ignoring_case(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

}  // namespace tally::http
