#include "log/startup.hpp"

#include <fmt/format.h>

#include "log/mode.hpp"
#include "log/text.hpp"

namespace tally::log {

void print_startup_warnings() {
  if (!debug_enabled()) return;
  write_stdout(
      "[TALLY-debug] [WARNING] Creating a front with the request log and fault recovery "
      "stages already attached.\n"
      "\n");
  write_stdout(
      "[TALLY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
      "production.\n"
      " - using env:\texport TALLY_MODE=release\n"
      " - using code:\ttally::log::set_mode(tally::log::Mode::release)\n"
      "\n");
}

std::string route_line(std::string_view method, std::string_view path,
                       std::string_view handler_name, std::size_t handlers) {
  std::string out;
  append_left(out, method, 6);
  out += ' ';
  append_left(out, path, 25);
  fmt::format_to(std::back_inserter(out), " --> {} ({} handlers)", handler_name, handlers);
  return out;
}

void print_listening(std::string_view address) {
  if (!debug_enabled()) return;
  std::string text = "Listening and serving HTTP on ";
  text += address;
  debug(text);
}

void print_listen_failure(std::string_view error) {
  // The debug tag only where the other debug lines appear; in release and test mode the
  // line carries the request log's tag, so that it is not taken for debug output.
  std::string line = debug_enabled() ? "[TALLY-debug] [ERROR] " : "[TALLY] [ERROR] ";
  line += error;
  line += '\n';
  write_stderr(line);
}

}  // namespace tally::log
