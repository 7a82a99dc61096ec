#pragma once
// Bytes that tests at more than one level compare exactly: kept once here, so that a
// change to them is made in one place and every test that shows them follows.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tally::testing {

// The warning debug mode prints at start-up, with the blank line that ends it.
inline constexpr std::string_view debug_mode_warning =
    "[TALLY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
    "production.\n"
    " - using env:\texport TALLY_MODE=release\n"
    " - using code:\ttally::log::set_mode(tally::log::Mode::release)\n"
    "\n";

// The listing of two tasks as the service lays it out: tid 7 "Sweep <hall> & stairs"
// worth 5, its <, > and & escaped, then tid 8 "Dust" worth 2. The writer's test makes it
// from records, the routes' test from rows.
inline constexpr std::string_view two_tasks_listing =
    "{\n"
    "    \"tasks\": [\n"
    "        {\n"
    "            \"tid\": 7,\n"
    "            \"name\": \"Sweep \\u003chall\\u003e \\u0026 stairs\",\n"
    "            \"points\": 5\n"
    "        },\n"
    "        {\n"
    "            \"tid\": 8,\n"
    "            \"name\": \"Dust\",\n"
    "            \"points\": 2\n"
    "        }\n"
    "    ]\n"
    "}";

// The exact bytes of a reply with a body as the service sends it, its Date masked as
// mask_date does; no Content-Type field when content_type is empty.
inline std::string expected_reply(std::string_view status_line, std::string_view content_type,
                                  std::string_view body) {
  std::string out = std::string(status_line) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// A 200 with a JSON body, as every route answers what it served.
inline std::string ok_reply(std::string_view body) {
  return expected_reply("HTTP/1.1 200 OK", "application/json; charset=utf-8", body);
}

// The reply to an insert of a task that was stored: the task as it came, its tid 0.
inline std::string added_task_reply(std::string_view name, std::int64_t points) {
  return ok_reply("{\n    \"tid\": 0,\n    \"name\": \"" + std::string(name) +
                  "\",\n    \"points\": " + std::to_string(points) + "\n}");
}

// A 200 whose JSON body is too long to go out at once: the whole body in one chunk, then
// the last chunk.
inline std::string chunked_ok_reply(std::string_view body) {
  char size[16];
  const auto end = std::to_chars(size, size + sizeof size, body.size(), 16).ptr;
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\nDate: <date>\r\n\r\n" +
         std::string(size, end) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// What a handler that fails answers: a 500 with no body.
inline constexpr std::string_view empty_500_reply =
    "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

// What a write that changed nothing answers.
inline constexpr std::string_view not_modified_reply =
    "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n";

}  // namespace tally::testing
