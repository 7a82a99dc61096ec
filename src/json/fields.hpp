#pragma once
// Field tables: each record type declares its fields once, in order, with their JSON
// keys; bind and render are driven by the table, so a new record needs no JSON code.
//
//   struct task { std::int64_t TID = 0; std::string Name; std::int64_t Points = 0; };
//   template <> struct tally::json::Fields<task> {
//     static constexpr auto table = std::tuple{json::field("tid", &task::TID), ...};
//   };
//
// A field is a std::int64_t (integer), a std::string (UTF-8 text) or a List<R> of
// records (absent or a sequence), and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tally::json {

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialised once per record type with a static constexpr `table` tuple of FieldDefs.
template <class R>
struct Fields;

template <class R>
concept Record = requires { Fields<R>::table; };

// A list of records: absent (std::nullopt, rendered as null) or present.
template <class R>
using List = std::optional<std::vector<R>>;

}  // namespace tally::json
