#include "log/text.hpp"

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/utf8.hpp"

namespace tally::log {
namespace {

// "2006/01/02" and "15:04:05" for one second of local time.
struct Stamp {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char date[10];
  char time[8];
};

void put2(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// localtime_r takes a process-wide lock; one lookup per thread per second keeps the
// request log line off it under load.
const Stamp& local_stamp(std::chrono::system_clock::time_point when) {
  thread_local Stamp cache;
  const auto secs = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  if (secs == cache.second) return cache;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  put2(cache.date, year / 100);
  put2(cache.date + 2, year % 100);
  cache.date[4] = '/';
  put2(cache.date + 5, tm.tm_mon + 1);
  cache.date[7] = '/';
  put2(cache.date + 8, tm.tm_mday);
  put2(cache.time, tm.tm_hour);
  cache.time[2] = ':';
  put2(cache.time + 3, tm.tm_min);
  cache.time[5] = ':';
  put2(cache.time + 6, tm.tm_sec);
  cache.second = secs;
  return cache;
}

// Writes the digits of value backwards ending before `end`; gives the first digit.
char* put_uint(char* end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

// Writes the `prec` fractional digits of value backwards before `end`, dropping trailing
// zeros (and the point when none remain). Gives the new start and value / 10^prec.
char* put_fraction(char* end, std::uint64_t& value, int prec) {
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(value % 10);
    printed = printed || digit != 0;
    if (printed) *--end = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (printed) *--end = '.';
  return end;
}

}  // namespace

void append_server_stamp(std::string& out, std::chrono::system_clock::time_point when) {
  const Stamp& s = local_stamp(when);
  out.append(s.date, sizeof s.date);
  out += ' ';
  out.append(s.time, sizeof s.time);
}

void append_log_stamp(std::string& out, std::chrono::system_clock::time_point when) {
  const Stamp& s = local_stamp(when);
  out.append(s.date, sizeof s.date);
  out += " - ";
  out.append(s.time, sizeof s.time);
}

void append_duration(std::string& out, std::chrono::nanoseconds duration) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t second = 1'000'000'000;
  *--p = 's';
  if (u == 0) {
    *--p = '0';
  } else if (u < second) {
    int prec = 0;
    if (u < 1'000) {
      *--p = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--p = '\xB5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      *--p = '\xC2';
    } else {
      prec = 6;
      *--p = 'm';
    }
    p = put_fraction(p, u, prec);
    p = put_uint(p, u);
  } else {
    p = put_fraction(p, u, 9);
    p = put_uint(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = put_uint(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = put_uint(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

Rune decode_rune(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const int length = utf8::sequence_length(p, s.size() - i);
  // A cut-off sequence (utf8::truncated) is as invalid here as any other.
  if (length <= 0) return {0xFFFD, 1, false};
  return {utf8::decode_valid(p, length), static_cast<std::size_t>(length), true};
}

std::size_t rune_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decode_rune(s, i).size;
  }
  return count;
}

void append_right(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = rune_count(s);
  if (n < width) out.append(width - n, ' ');
  out += s;
}

void append_left(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t n = rune_count(s);
  out += s;
  if (n < width) out.append(width - n, ' ');
}

}  // namespace tally::log
