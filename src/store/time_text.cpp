/*
 * Converts between instants and calendar text with integer arithmetic alone. Parsing moves a
 * Scanner through the text to fill a Fields, checks the ranges, and turns the local date and time
 * into UTC seconds by subtracting the offset. Formatting adds the offset back and splits the sum
 * into a day number and a second of the day. Both directions rest on day numbers counted in
 * 400-year eras of 146097 days, and no state is kept between calls.
 */
#include "store/time_text.hpp"

#include <charconv>

namespace tally::store {
namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t ms_threshold = 1'000'000'000'000;

// Rounds down where C++ division truncates toward zero, so times before 1970 fall on their own
// day: -1 / 86400 is 0, but floor_div(-1, 86400) is -1, which is 1969-12-31. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1..12, as it indexes the table; in_range tests it before calling.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : lengths[month - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A forward-only reader over the text; every take_* consumes only on success.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' at the end equals no digit or separator, so callers need no end check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n decimal digits.
  bool take_digits(std::size_t n, unsigned& out) {
    // pos_ never passes the size, so this subtraction cannot wrap.
    if (text_.size() - pos_ < n) return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = value;
    return true;
  }
  // One or two digits, as many as stand there.
  bool take_hour(unsigned& out) {
    // "9:05" gives 9 and "12:05" gives 12; a third digit is left standing and fails the ':' that
    // the caller takes next.
    if (!take_digits(1, out)) return false;
    unsigned second = 0;
    if (is_digit(peek()) && take_digits(1, second)) out = out * 10 + second;
    return true;
  }
  // A full stop or comma and at least one digit; digits beyond nanoseconds are dropped.
  bool take_fraction(std::int32_t& nanos) {
    // A missing fraction is a success and leaves nanos as it was.
    if (peek() != '.' && peek() != ',') return true;
    std::size_t start = ++pos_;
    std::int32_t value = 0;
    // The first digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0, so further ones are consumed but add nothing and value stays within
    // an int32.
    std::int32_t scale = 100'000'000;
    while (is_digit(peek())) {
      value += static_cast<std::int32_t>(text_[pos_] - '0') * scale;
      scale /= 10;
      ++pos_;
    }
    nanos = value;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The zeros stand for the parts a shorter layout omits: a date alone means midnight UTC.
struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

bool take_date(Scanner& s, Fields& f) {
  return s.take_digits(4, f.year) && s.take('-') && s.take_digits(2, f.month) && s.take('-') &&
         s.take_digits(2, f.day);
}

bool take_offset(Scanner& s, Fields& f) {
  // Noted before take consumes the sign. "-05:30" gives -(18000 + 1800) = -19800.
  bool negative = s.peek() == '-';
  if (!s.take('+') && !s.take('-')) return false;
  unsigned hours = 0, minutes = 0;
  if (!s.take_digits(2, hours) || !s.take(':') || !s.take_digits(2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  auto seconds = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  f.offset = negative ? -seconds : seconds;
  return true;
}

// The nine layouts share their prefixes, so one pass reads the longest form present and
// requires the whole text to be used: the date alone (layout 9), hours and minutes
// (7, 8), seconds with an optional fraction (3 to 6), and then an optional offset (1, 2).
bool take_layouts(Scanner& s, Fields& f) {
  if (!take_date(s, f)) return false;
  if (s.at_end()) return true;
  if (!s.take(' ') && !s.take('T')) return false;
  if (!s.take_hour(f.hour) || !s.take(':') || !s.take_digits(2, f.minute)) return false;
  if (s.at_end()) return true;
  if (!s.take(':') || !s.take_digits(2, f.second) || !s.take_fraction(f.nanos)) return false;
  if (s.at_end()) return true;
  return take_offset(s, f) && s.at_end();
}

// The month test must stay ahead of days_in_month. Second 60 is refused, so leap seconds do not
// parse.
bool in_range(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// width is a minimum: 7 at width 2 gives "07", while 12345 at width 4 keeps its five digits.
// Returns the new end; the caller provides the room.
char* write_padded(char* out, std::uint64_t value, int width) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  for (auto len = res.ptr - digits; len < width; ++len) *out++ = '0';
  for (char* p = digits; p != res.ptr; ++p) *out++ = *p;
  return out;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Shift the year to start in March so the leap day is the last day of the year.
  year -= month <= 2;
  std::int64_t era = floor_div(year, 400);
  auto yoe = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31
  // for April, 306 for January.
  unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 the shifted year is
  // 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  std::int64_t era = floor_div(days, 146097);
  auto doe = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365. On an era's last day, 146096 - 100
  // + 4 - 1 = 145999 gives year 399; the plain quotient would be 400, outside the era.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
  return {year, month, day};
}

TimePoint zero_time_point() { return {days_from_civil(1, 1, 1) * seconds_per_day, 0, 0}; }

TimePoint time_from_integer(std::int64_t n) {
  if (n > ms_threshold || n < -ms_threshold) {
    // Remainder first: seconds * 1000 would overflow for the most negative counts.
    std::int64_t seconds = n / 1000;
    std::int64_t millis = n % 1000;
    // Borrows a second to keep nanos non-negative: -1,000,000,000,001 ms becomes -1,000,000,001 s
    // and 999,000,000 ns.
    if (millis < 0) {
      millis += 1000;
      --seconds;
    }
    return {seconds, static_cast<std::int32_t>(millis) * 1'000'000, 0};
  }
  return {n, 0, 0};
}

std::optional<TimePoint> parse_time_text(std::string_view text) {
  // The suffix goes before any layout is tried, so it may follow each of them, even a date alone.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Scanner s(text);
  Fields f;
  if (!take_layouts(s, f) || !in_range(f)) return std::nullopt;
  std::int64_t local = days_from_civil(f.year, f.month, f.day) * seconds_per_day + f.hour * 3600 +
                       f.minute * 60 + f.second;
  // The fields are local time: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  return TimePoint{local - f.offset, f.nanos, f.offset};
}

std::string_view format_rfc3339(const TimePoint& t, char (&buf)[rfc3339_capacity]) {
  std::int64_t local = t.seconds + t.offset;
  std::int64_t days = floor_div(local, seconds_per_day);
  // From the remainder, not local - days * 86400: that product leaves int64 on the
  // lowest day of the range.
  std::int64_t of_day = local % seconds_per_day;
  // Matches the floored day: local second -1 is day -1 at 86399, 23:59:59.
  if (of_day < 0) of_day += seconds_per_day;
  CivilDate date = civil_from_days(days);

  char* out = buf;
  if (date.year < 0) *out++ = '-';
  out = write_padded(out,
                     date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                   : static_cast<std::uint64_t>(date.year),
                     4);
  *out++ = '-';
  out = write_padded(out, date.month, 2);
  *out++ = '-';
  out = write_padded(out, date.day, 2);
  *out++ = 'T';
  out = write_padded(out, static_cast<std::uint64_t>(of_day / 3600), 2);
  *out++ = ':';
  out = write_padded(out, static_cast<std::uint64_t>(of_day / 60 % 60), 2);
  *out++ = ':';
  out = write_padded(out, static_cast<std::uint64_t>(of_day % 60), 2);
  if (t.nanos != 0) {
    *out++ = '.';
    // Nine digits are written, then trailing zeros cut: 250000000 leaves ".25". As nanos is not
    // zero, a digit always remains.
    char* fraction = out;
    out = write_padded(out, static_cast<std::uint64_t>(t.nanos), 9);
    while (out > fraction && out[-1] == '0') --out;
  }
  // An offset parsed from "+00:00" is also 0 and so comes out as "Z".
  if (t.offset == 0) {
    *out++ = 'Z';
  } else {
    std::int32_t magnitude = t.offset < 0 ? -t.offset : t.offset;
    *out++ = t.offset < 0 ? '-' : '+';
    out = write_padded(out, static_cast<std::uint64_t>(magnitude / 3600), 2);
    *out++ = ':';
    out = write_padded(out, static_cast<std::uint64_t>(magnitude / 60 % 60), 2);
  }
  // No terminating NUL is written, and the view is valid only as long as buf.
  return {buf, static_cast<std::size_t>(out - buf)};
}

}  // namespace tally::store
