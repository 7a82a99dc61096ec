#pragma once
// The fields of a database file's 100-byte header that the guard reads, in one place:
// guard.cpp judges a file's length by them, guard_files.cpp tells a whole commit from a
// torn write by the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tally::store {

constexpr std::size_t header_bytes = 100;

// Offsets in the header: the page size, the journal format (2 in write-ahead-log
// mode), the change counter, the page count, and the change counter the page count is
// valid for.
constexpr std::size_t page_size_at = 16;
constexpr std::size_t write_format_at = 18;
constexpr std::size_t change_counter_at = 24;
constexpr std::size_t page_count_at = 28;
constexpr std::size_t valid_for_at = 92;

// The four-byte number at h + at; the header stores them most significant byte first.
inline std::uint32_t header_number(const unsigned char* h, std::size_t at) {
  return (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) |
         (std::uint32_t{h[at + 2]} << 8) | std::uint32_t{h[at + 3]};
}

// Whether h starts with the magic text every database file starts with.
inline bool has_magic(const unsigned char* h) {
  static constexpr char magic[] = "SQLite format 3";  // with its terminating zero, 16 bytes
  return std::memcmp(h, magic, sizeof magic) == 0;
}

inline std::uint32_t change_counter(const unsigned char* h) {
  return header_number(h, change_counter_at);
}

// Whether the journal format is write-ahead-log.
inline bool write_ahead_log(const unsigned char* h) { return h[write_format_at] == 2; }

// The length in bytes the header gives the file, page size times page count (a page
// size field of 1 stands for 65536); nothing when the page count is not valid, that is
// when the change counter differs from the one it is valid for.
inline std::optional<std::uint64_t> header_file_length(const unsigned char* h) {
  if (change_counter(h) != header_number(h, valid_for_at)) return std::nullopt;
  const std::uint32_t size_field = (std::uint32_t{h[page_size_at]} << 8) | h[page_size_at + 1];
  const std::uint64_t page_size = size_field == 1 ? 65536 : size_field;
  return page_size * header_number(h, page_count_at);
}

}  // namespace tally::store
