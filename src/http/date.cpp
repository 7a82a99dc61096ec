#include "http/date.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace tally::http {

namespace {

constexpr char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put2(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// A sequence lock over atomic words: readers never block and never see a torn text,
// and one writer at a time refreshes the text once the second has changed. The words
// are atomics so that concurrent reads and the refresh are no data race; their release
// stores and acquire loads order them against the sequence without fences.
constexpr std::size_t text_words = (http_date_length + 7) / 8;

struct DateCache {
  std::atomic<std::uint64_t> sequence{0};  // odd while a refresh is in progress
  std::atomic<std::int64_t> second{-1};
  std::atomic<std::uint64_t> words[text_words] = {};
};

DateCache cache;

bool read_cache(std::int64_t now, char (&out)[http_date_length]) {
  const std::uint64_t before = cache.sequence.load(std::memory_order_acquire);
  if (before & 1) return false;
  if (cache.second.load(std::memory_order_acquire) != now) return false;
  std::uint64_t words[text_words];
  for (std::size_t i = 0; i < text_words; ++i) {
    words[i] = cache.words[i].load(std::memory_order_acquire);
  }
  if (cache.sequence.load(std::memory_order_relaxed) != before) return false;
  std::memcpy(out, words, http_date_length);
  return true;
}

void refresh_cache(std::int64_t now, const char (&text)[http_date_length]) {
  std::uint64_t seq = cache.sequence.load(std::memory_order_relaxed);
  if (seq & 1) return;  // another thread is refreshing
  if (!cache.sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) return;
  std::uint64_t words[text_words] = {};
  std::memcpy(words, text, http_date_length);
  cache.second.store(now, std::memory_order_release);
  for (std::size_t i = 0; i < text_words; ++i) {
    cache.words[i].store(words[i], std::memory_order_release);
  }
  cache.sequence.store(seq + 2, std::memory_order_release);
}

}  // namespace

void format_http_date(std::time_t t, char (&out)[http_date_length]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::memcpy(out, day_names[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, month_names[tm.tm_mon], 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

void append_http_date(std::string& out) {
  timespec ts{};
  // The coarse clock is enough for a one-second resolution and costs no system call.
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  const std::int64_t now = ts.tv_sec;
  char text[http_date_length];
  if (!read_cache(now, text)) {
    format_http_date(static_cast<std::time_t>(now), text);
    refresh_cache(now, text);
  }
  out.append(text, http_date_length);
}

}  // namespace tally::http
