#pragma once
// The shortest decimal text of a double, as column values of storage class REAL are
// shown in text fields and read into integer fields.
#include <cstddef>
#include <string_view>

namespace tally::store {

// Room for any text shortest_real_text writes (sign, 17 digits, point, leading zeros or
// exponent).
inline constexpr std::size_t real_text_capacity = 32;

// Writes into buf the fewest significant digits that read back as the same double: plain
// notation when the decimal exponent lies in -4..5 (no point when integral: "5", "-12",
// "999999", "0.0001"), otherwise d[.ddd]e±XX with at least two exponent digits ("1e+06",
// "2.5e-05"). NaN and the infinities give "NaN", "+Inf" and "-Inf". Returns a view of buf.
std::string_view shortest_real_text(double value, char (&buf)[real_text_capacity]);

}  // namespace tally::store
