// No credential in any log: the request log line and the fault report hide the value of
// every header field and query parameter named for a credential, by one rule, and leave
// every other byte alone.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/failure.hpp"
#include "base/secret_names.hpp"
#include "http/dump.hpp"
#include "http/request.hpp"
#include "log/fault.hpp"
#include "log/request_line.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point example_time = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

// The request log line for GET /getTasks?<query>, with what comes before the quoted
// target cut off: every byte there is checked elsewhere.
std::string logged_target(std::string_view query) {
  tally::log::LogEntry e;
  e.when = example_time;
  e.latency = 1ms;
  e.status = 200;
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/getTasks";
  e.query = query;
  std::string line;
  tally::log::format_log_line(e, false, line);
  return line.substr(line.find('"'));
}

// The fault report's bytes for a fault in serving request, in the mode that shows the
// request.
std::string fault_report(const tally::http::Request& request) {
  return tally::log::format_fault_report(tally::Failure("database is locked"),
                                         tally::http::request_dump(request),
                                         tally::log::Mode::debug, example_time);
}

tally::http::Request get(std::string target) {
  tally::http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = "a";
  return r;
}

// Each name that a probe saw leak, in the form it was sent in.
TEST(Credentials, HeaderValuesAreHiddenInTheFaultReport) {
  const char* const names[] = {"Pwd", "X-Credential", "Credentials", "Jwt", "X-Signature", "Bearer",
                               "X-Csrf", "X-Xsrf", "X-Otp", "X-Pin", "X-Access",
                               // and the names hidden before
                               "Authorization", "Cookie", "X-Api-Key", "X-Passphrase"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    tally::http::Request r = get("/getTasks");
    r.headers.add(name, "s3cr3t-value");
    r.headers.add("X-Request-Id", "r-1");
    const std::string report = fault_report(r);
    EXPECT_NE(report.find("\r\n" + std::string(name) + ": *\r\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("s3cr3t-value"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\nX-Request-Id: r-1\r\n"), std::string::npos) << report;
  }
}

TEST(Credentials, QueryValuesAreHiddenInTheLogLineAndTheFaultReport) {
  struct Case {
    const char* query;
    const char* shown;
  };
  const Case cases[] = {
      {"pwd=s3cr3t", "pwd=*"},
      {"jwt=s3cr3t", "jwt=*"},
      {"sig=s3cr3t", "sig=*"},
      {"signature=s3cr3t", "signature=*"},
      {"code=s3cr3t", "code=*"},
      {"credential=s3cr3t", "credential=*"},
      // Escaped twice: a decoder that undoes one level still sees "pa%73sword".
      {"pa%2573sword=s3cr3t", "pa%2573sword=*"},
      {"%2570%2577%2564=s3cr3t", "%2570%2577%2564=*"},
      {"password=s3cr3t&api_key=s3cr3t", "password=*&api_key=*"},
      {"x=1;Bearer=s3cr3t&y=%41", "x=1;Bearer=*&y=%41"},
      {"csrf=s3cr3t&xsrf=s3cr3t&otp=s3cr3t&pin=s3cr3t&access=s3cr3t",
       "csrf=*&xsrf=*&otp=*&pin=*&access=*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(logged_target(c.query), "\"/getTasks?" + std::string(c.shown) + "\"\n");
    const std::string report = fault_report(get("/getTasks?" + std::string(c.query)));
    EXPECT_NE(report.find("GET /getTasks?" + std::string(c.shown) + " HTTP/1.1\r\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("s3cr3t"), std::string::npos) << report;
  }
}

// Only values of credential names change: the rest of the query is logged byte for byte,
// escapes, separators and parameters without "=" included.
TEST(Credentials, EveryOtherQueryByteIsLoggedAsItWas) {
  const char* const queries[] = {"x=1&y=%41", "a=1&&b=&c", "name=x%2",  "x=token&=key",
                                 "=",         "%zz=1;q",   "q=\xff\"&r"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(logged_target(query),
              "\"/getTasks?" + tally::log::quote_text(query).substr(1) + "\n");
  }
}

// Decoding level by level until nothing changes, the slow way the rule is defined.
std::string decoded_in_passes(std::string s) {
  for (;;) {
    std::string next;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const int hi = i + 2 < s.size() ? tally::hex_value(static_cast<unsigned char>(s[i + 1])) : -1;
      const int lo = i + 2 < s.size() ? tally::hex_value(static_cast<unsigned char>(s[i + 2])) : -1;
      if (s[i] == '%' && hi >= 0 && lo >= 0) {
        next += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        next += s[i];
      }
    }
    if (next == s) return s;
    s = std::move(next);
  }
}

TEST(FullyDecoded, AgreesWithDecodingInPasses) {
  std::mt19937 random(7);
  const std::string_view alphabet = "%%%2534105Aa7x";
  for (int round = 0; round < 20000; ++round) {
    std::string s(random() % 12, ' ');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(tally::fully_decoded(s), decoded_in_passes(s)) << s;
  }
}

// Each level of escaping used to cost a pass over the whole name.
TEST(FullyDecoded, DeepEscapingIsDecodedInOneSweep) {
  std::string name = "%";
  for (int i = 0; i < 100000; ++i) name += "25";
  name += "41";
  EXPECT_EQ(tally::fully_decoded(name), "A");
}

}  // namespace
