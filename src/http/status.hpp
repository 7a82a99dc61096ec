#pragma once
// Status lines and the fixed replies the server sends on its own.
#include <string>
#include <string_view>

#include "http/parser.hpp"

namespace tally::http {

// The reason phrase of a status code (RFC 9110 §15 and the registered extensions), or ""
// for a code without one.
std::string_view reason_phrase(int code);

// False for the codes whose replies never carry a body, 1xx, 204 and 304 (RFC 9110
// §6.4.1); true for every other code.
bool status_allows_body(int code);

// Appends "HTTP/1.1 <code> <reason>\r\n"; a code without a phrase gets "status code <n>".
// The caller keeps code within 100..999.
void append_status_line(std::string& out, int code);

// The whole reply refusing a request head, byte for byte: status line (with ": reason"
// when the error names one), the plain-text type, "Connection: close", and a body that
// repeats the status text. The connection is to be closed after it.
std::string refusal_reply(const ParseError& error);

// The refusal of an Expect field other than "100-continue"; date is an IMF-fixdate.
std::string expectation_failed_reply(std::string_view date);

}  // namespace tally::http
