#include "http/dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace tally::http {
namespace {

// Words that mark a name as carrying credentials or session state. A header field or
// query parameter whose name holds one of them, in any letter case, has its value shown
// as "*": the report goes to a log that more people read than should see a password.
constexpr std::string_view secret_words[] = {"auth", "cookie", "token", "key",
                                             "secret", "session", "pass"};

bool names_a_secret(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  return std::any_of(std::begin(secret_words), std::end(secret_words),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// A query parameter's name as an application reading the query would see it: "%XX"
// escapes decoded once, a malformed escape left as it stands.
std::string decoded_name(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int hi = i + 2 < raw.size() ? hex_value(static_cast<unsigned char>(raw[i + 1])) : -1;
    const int lo = i + 2 < raw.size() ? hex_value(static_cast<unsigned char>(raw[i + 2])) : -1;
    if (raw[i] != '%' || hi < 0 || lo < 0) {
      out += raw[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Appends one query parameter, its value replaced by "*" when its name names a secret.
// A parameter without "=" has no value to hide and is kept as it is.
void append_query_parameter(std::string& out, std::string_view parameter) {
  const std::size_t equals = parameter.find('=');
  if (equals == std::string_view::npos ||
      !names_a_secret(decoded_name(parameter.substr(0, equals)))) {
    out += parameter;
    return;
  }
  out += parameter.substr(0, equals + 1);
  out += '*';
}

// Appends the target with secret query values masked. Parameters are split at "&" and
// also at ";", which some applications still take as a separator: splitting more often
// can only hide more.
void append_masked_target(std::string& out, std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    out += target;
    return;
  }
  out += target.substr(0, question + 1);
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t end = query.find_first_of("&;");
    append_query_parameter(out, query.substr(0, end));
    if (end == std::string_view::npos) return;
    out += query[end];
    query.remove_prefix(end + 1);
  }
}

void append_clean_value(std::string& out, std::string_view value) {
  std::string cleaned(value);
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += trim_blanks(cleaned);
}

}  // namespace

std::string request_dump(const Request& request) {
  std::string out;
  out += request.method;
  out += ' ';
  append_masked_target(out, request.target);
  fmt::format_to(std::back_inserter(out), " HTTP/{}.{}\r\n", request.major, request.minor);
  if (!request.absolute_form && !request.host.empty()) {
    out += "Host: ";
    out += request.host;
    out += "\r\n";
  }
  if (!request.transfer_codings.empty()) {
    fmt::format_to(std::back_inserter(out), "Transfer-Encoding: {}\r\n",
                   fmt::join(request.transfer_codings, ","));
  }
  std::vector<const Headers::Field*> fields;
  for (const auto& f : request.headers.fields()) {
    if (f.name != "Host" && f.name != "Transfer-Encoding" && f.name != "Trailer")
      fields.push_back(&f);
  }
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const Headers::Field* a, const Headers::Field* b) { return a->name < b->name; });
  for (const Headers::Field* f : fields) {
    out += f->name;
    out += ": ";
    if (names_a_secret(f->name)) {
      out += '*';
    } else {
      append_clean_value(out, f->value);
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace tally::http
