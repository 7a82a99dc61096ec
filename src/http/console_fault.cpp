#include "http/console_fault.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/console_log.hpp"
#include "http/console_text.hpp"

namespace tally::http::console {
namespace {

constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view recovery_tag = "[Recovery] ";
constexpr std::string_view recovery_phrase = " failure recovered:";

// ---- request dump ----------------------------------------------------------------

// Words that mark a name as carrying credentials or session state. A header field or
// query parameter whose name holds one of them, in any letter case, has its value shown
// as "*": the report goes to a log that more people read than should see a password.
constexpr std::string_view secret_words[] = {"auth", "cookie", "token", "key",
                                             "secret", "session", "pass"};

bool names_a_secret(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return std::any_of(std::begin(secret_words), std::end(secret_words),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's name as an application reading the query would see it: "%XX"
// escapes decoded once, a malformed escape left as it stands.
std::string decoded_name(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const bool escape = raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                        hex_digit(raw[i + 2]) >= 0;
    if (!escape) {
      out += raw[i];
      continue;
    }
    out += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
    i += 2;
  }
  return out;
}

// Appends one query parameter, its value replaced by "*" when its name names a secret.
// A parameter without "=" has no value to hide and is kept as it is.
void append_query_parameter(std::string& out, std::string_view parameter) {
  const std::size_t equals = parameter.find('=');
  if (equals == std::string_view::npos || !names_a_secret(decoded_name(parameter.substr(0, equals)))) {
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

// ---- function names ----------------------------------------------------------------

// Drops what GCC's demangler puts after a parameter list: cv and ref qualifiers, and
// the " [clone .cold]" marks of split or specialised copies.
std::string_view strip_trailers(std::string_view s) {
  constexpr std::string_view qualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
  for (bool changed = true; changed;) {
    changed = false;
    if (s.ends_with(']')) {
      if (auto at = s.rfind(" [clone "); at != std::string_view::npos) {
        s = s.substr(0, at);
        changed = true;
      }
    }
    for (auto q : qualifiers) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  return s;
}

// Cuts the final parenthesised parameter list, if any.
std::string_view strip_parameters(std::string_view s) {
  if (!s.ends_with(')')) return s;
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) return s.substr(0, i);
  }
  return s;
}

// Cuts a final template argument list ("list_table<task, ...>" → "list_table"), but not
// the symbol of an operator such as "operator>" or "operator>>".
std::string_view strip_template_arguments(std::string_view s) {
  if (!s.ends_with('>') || s.ends_with("operator>") || s.ends_with("operator>>") ||
      s.ends_with("operator->")) {
    return s;
  }
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == '>') ++depth;
    if (s[i] == '<' && --depth == 0) return s.substr(0, i);
  }
  return s;
}

bool is_operator_char(char c) {
  return std::string_view("<>=!+-*/%^&|~,()[] ").find(c) != std::string_view::npos;
}

// Where the unqualified name starts: after the last "::" or blank (the return type of a
// template function) that stands outside every bracket pair.
std::size_t unqualified_start(std::string_view s) {
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ')) {
      i += 8;  // an operator's symbol is not a bracket: "operator()", "operator<<"
      while (i < s.size() && is_operator_char(s[i])) ++i;
      --i;
      continue;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      depth = std::max(depth - 1, 0);
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return start;
}

// ---- symbol lookup and source files ----------------------------------------------------

struct FrameInfo {
  std::string file;  // empty when unknown
  int line = 0;
  std::string function;  // demangled; empty when unknown
};

void ignore_error(void*, const char*, int) {}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

int on_pc_info(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& frames = *static_cast<std::vector<FrameInfo>*>(data);
  frames.push_back({file ? file : "", file ? line : 0, demangle(function)});
  return 0;
}

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) static_cast<std::string*>(data)->assign(demangle(symbol));
}

class SymbolTable {
 public:
  // REQUIRES: mu_ held by the caller of every member below.
  std::vector<FrameInfo> resolve(const void* address) {
    std::vector<FrameInfo> frames;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    if (state() == nullptr || pc == 0) return {FrameInfo{}};
    // A return address points past the call; the call itself is one byte earlier.
    backtrace_pcinfo(state(), pc - 1, on_pc_info, ignore_error, &frames);
    if (frames.empty()) frames.push_back({});
    if (frames.back().function.empty()) {
      backtrace_syminfo(state(), pc - 1, on_symbol, ignore_error, &frames.back().function);
    }
    return frames;
  }

  // The file's lines, or nullptr when it cannot be read.
  const std::vector<std::string>* lines_of(const std::string& path) {
    auto [it, fresh] = files_.try_emplace(path);
    if (fresh) it->second = read_lines(path);
    return it->second ? &*it->second : nullptr;
  }

  std::mutex mu_;

 private:
  backtrace_state* state() {
    // Made once and kept: libbacktrace never frees a state, and making one reads the
    // executable's debug information again.
    if (state_ == nullptr) state_ = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    return state_;
  }

  static std::optional<std::vector<std::string>> read_lines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text, start, end - start);
      start = end + 1;
    }
    return lines;
  }

  backtrace_state* state_ = nullptr;
  std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

SymbolTable& symbols() {
  static SymbolTable table;
  return table;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view space = " \t\r\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The frames a Failure's stack starts with that belong to its own construction.
bool is_capture_frame(const FrameInfo& f) {
  std::string_view name = f.function;
  return name.starts_with("tally::Failure::Failure(") || name.starts_with("boost::stacktrace::");
}

void append_frame(std::string& out, SymbolTable& table, const FrameInfo& f, const void* address) {
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (f.file.empty()) {
    fmt::format_to(std::back_inserter(out), "???:0 (0x{:x})\n", pc);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}:{} (0x{:x})\n", f.file, f.line, pc);
  const std::vector<std::string>* lines = table.lines_of(f.file);
  if (lines == nullptr) return;
  const bool inside = f.line >= 1 && static_cast<std::size_t>(f.line) <= lines->size();
  const std::string_view source = inside ? trim_space((*lines)[f.line - 1]) : "???";
  fmt::format_to(std::back_inserter(out), "\t{}: {}\n", short_function_name(f.function), source);
}

void append_heading(std::string& out, std::chrono::system_clock::time_point now) {
  out += recovery_tag;
  append_log_stamp(out, now);
  out += recovery_phrase;
}

std::mutex report_mu;

}  // namespace

std::string short_function_name(std::string_view demangled) {
  std::string_view s = strip_parameters(strip_trailers(demangled));
  s.remove_prefix(unqualified_start(s));
  s = strip_template_arguments(s);
  return s.empty() ? "???" : std::string(s);
}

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

std::string stack_listing(const boost::stacktrace::stacktrace& stack) {
  SymbolTable& table = symbols();
  std::lock_guard lock(table.mu_);
  std::string out;
  bool leading = true;
  for (const boost::stacktrace::frame& frame : stack) {
    for (const FrameInfo& f : table.resolve(frame.address())) {
      if (leading && is_capture_frame(f)) continue;
      leading = false;
      append_frame(out, table, f, frame.address());
    }
  }
  return out;
}

std::string format_fault_report(const tally::Failure& failure, const Request& request,
                                bool client_gone, Mode mode,
                                std::chrono::system_clock::time_point now) {
  std::string out = "\n\n";
  out += red;
  append_server_stamp(out, now);
  out += ' ';
  if (client_gone) {
    out += failure.text();
    out += '\n';
    out += request_dump(request);
  } else {
    append_heading(out, now);
    out += '\n';
    if (mode == Mode::debug) {
      out += request_dump(request);
      out += '\n';
    }
    out += failure.text();
    out += '\n';
    out += stack_listing(failure.stack());
  }
  out += colour_reset;
  out += '\n';
  return out;
}

void write_fault_report(const tally::Failure& failure, const Request& request, bool client_gone) {
  const std::string report =
      format_fault_report(failure, request, client_gone, mode(), std::chrono::system_clock::now());
  std::lock_guard lock(report_mu);
  write_stderr(report);
}

}  // namespace tally::http::console
