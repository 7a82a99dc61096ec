#pragma once
// A parsed request as the router, the stages and the handlers see it.
#include <string>
#include <vector>

#include "http/headers.hpp"

namespace tally::http {

// The request body, read lazily (http/body_reader.hpp).
class BodyReader;

struct Request {
  std::string method;
  std::string target;          // the request target exactly as it stood in the request line
  std::string raw_path;        // the path of the target, still escaped
  std::string path;            // the percent-decoded path
  std::string query;           // the raw query, without "?"
  bool absolute_form = false;  // the target was an absolute http or https URL
  std::string scheme_host;     // for an absolute target: "http://host" in front of the path
  int major = 1;
  int minor = 1;
  Headers headers;   // every field as received, names canonical, Host included
  std::string host;  // the Host field, or the host of an absolute target
  std::vector<std::string> transfer_codings;  // lower case, in order; empty when none
  std::string peer;                           // the remote end: "host:port" ("[v6]:port" for IPv6)
  std::string local;                          // the local end, in the same form
  BodyReader* body = nullptr;                 // never null while a request is served
};

}  // namespace tally::http
