#pragma once
// UTF-8 validation, decoding and encoding: the one definition of a valid sequence that
// the JSON reader and writer and the console lines share. Each repairs text the same way:
// a byte at which no valid sequence begins stands for one U+FFFD, and decoding resumes at
// the next byte.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tally::utf8 {

// Returned by sequence_length when the bytes available are a valid beginning of a
// sequence that needs more bytes than there are.
inline constexpr int truncated = -1;

// Length (1 to 4) of the valid UTF-8 sequence starting at p, 0 when no valid sequence
// begins there, or `truncated`. Valid means the well-formed sequences of Unicode's UTF-8
// definition: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
// REQUIRES: avail >= 1.
inline int sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  int length = 0;
  // The second byte carries the tighter range that rules out overlongs, surrogates and
  // values beyond U+10FFFF; later bytes are plain continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= avail) return truncated;
    const unsigned char c = p[i];
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// The code point of the valid sequence of `length` bytes at p, as sequence_length found
// it. REQUIRES: sequence_length(p, avail) == length > 0.
inline char32_t decode_valid(const unsigned char* p, int length) {
  constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = p[0] & lead_bits[length];
  for (int i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
  return code;
}

inline constexpr char replacement[] = "\xEF\xBF\xBD";

// Appends the UTF-8 form of a Unicode scalar value. REQUIRES: cp <= 0x10FFFF and cp is
// not a surrogate.
inline void append(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace tally::utf8
