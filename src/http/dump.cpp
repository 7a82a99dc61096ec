#include "http/dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace tally::http {
namespace {

bool is_masked(std::string_view name) {
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void append_clean_value(std::string& out, std::string_view value) {
  std::string cleaned(value);
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::string_view v = cleaned;
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  out += v;
}

}  // namespace

std::string request_dump(const Request& request) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{} {} HTTP/{}.{}\r\n", request.method, request.target,
                 request.major, request.minor);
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
    if (is_masked(f->name)) {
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
