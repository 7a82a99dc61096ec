/*
 * Rebuilds a request head as text from the parsed Request, not from the received bytes. Request
 * line, host and codings come from the Request's own members, the other fields from its headers
 * through a sorted list of pointers.
 */
#include "http/dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/secret_names.hpp"

namespace tally::http {
namespace {

// Appends the target with secret query values masked, by the rule the request log line
// uses too.
void append_masked_target(std::string& out, std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    out += target;
    return;
  }
  // The "?" is copied here, so for "/a?k=v" the masking gets just "k=v".
  out += target.substr(0, question + 1);
  append_masked_query(out, target.substr(question + 1));
}

void append_clean_value(std::string& out, std::string_view value) {
  std::string cleaned(value);
  // Replacing before trimming lets a line break at either end go too, and keeps a value from
  // starting a new line.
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
  // An absolute target already shows the host in the request line.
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
    // Exact comparison suffices because Headers::add stores names in canonical capitalisation.
    if (f.name != "Host" && f.name != "Transfer-Encoding" && f.name != "Trailer")
      fields.push_back(&f);
  }
  // Stable, so repeated fields keep their received order: B:1, A:2, B:3 becomes A:2, B:1, B:3.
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
