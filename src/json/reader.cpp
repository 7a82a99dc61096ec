#include "json/reader.hpp"

#include "base/ascii.hpp"

#include <array>

#include "base/utf8.hpp"

namespace tally::json {

std::string_view Document::text(std::size_t i) const {
  const Node& n = nodes_[i];
  if (is_container(n.kind)) return {};
  return std::string_view(text_).substr(n.first, n.second);
}

std::size_t Document::next(std::size_t i) const {
  const Node& n = nodes_[i];
  return is_container(n.kind) ? n.first : i + 1;
}

std::size_t Document::count(std::size_t i) const {
  const Node& n = nodes_[i];
  return is_container(n.kind) ? n.second : 0;
}

void Document::clear() {
  nodes_.clear();
  text_.clear();
  open_.clear();
}

void Document::release() {
  std::vector<Node>().swap(nodes_);
  std::string().swap(text_);
  std::vector<std::size_t>().swap(open_);
}

namespace {

// Bytes that a string copies through unchanged in one run: printable ASCII other than
// the quotation mark and the backslash. Everything else needs a closer look.
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Outcome of one step of the parser; `ok` means go on.
enum class Step : std::uint8_t { ok, partial, error };

}  // namespace

// One read of one buffer. Each step advances pos_ and either goes on, or stops the read
// as partial or error with pos_ where it stopped.
class Parser {
 public:
  Parser(std::string_view in, Document& doc, bool at_end)
      : in_(reinterpret_cast<const unsigned char*>(in.data())),
        size_(in.size()),
        at_end_(at_end),
        nodes_(doc.nodes_),
        text_(doc.text_),
        open_(doc.open_) {}

  ReadResult run();

 private:
  using Node = Document::Node;

  enum class State : std::uint8_t { value, key, after_value };

  bool at_eof() const { return pos_ >= size_; }
  void skip_ws() {
    while (pos_ < size_) {
      const unsigned char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  Step value(State& next);
  Step open_container(NodeKind kind, State& next);
  Step close_container();
  Step key(State& next);
  Step after_value(State& next);
  Step literal(std::string_view word, NodeKind kind);
  Step number();
  Step add_number(std::size_t start);
  Step string();
  Step escape();
  Step unicode_escape();
  Step read_hex4(std::size_t at, std::uint32_t& unit) const;

  void add_scalar(NodeKind kind, std::size_t text_begin) {
    count_in_array();
    nodes_.push_back(Node{kind, text_begin, text_.size() - text_begin});
  }
  // Object members are counted at their key, array elements at the element.
  void count_in_array() {
    if (open_.empty()) return;
    Node& parent = nodes_[open_.back()];
    if (parent.kind == NodeKind::array) ++parent.second;
  }

  const unsigned char* in_;
  std::size_t size_;
  bool at_end_;
  std::size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::string& text_;
  std::vector<std::size_t>& open_;
};

ReadResult Parser::run() {
  skip_ws();
  State state = State::value;
  for (;;) {
    Step s = Step::ok;
    switch (state) {
      case State::value: s = value(state); break;
      case State::key: s = key(state); break;
      case State::after_value:
        if (open_.empty()) return {ReadStatus::complete, pos_};
        s = after_value(state);
        break;
    }
    if (s == Step::partial) return {ReadStatus::partial, pos_};
    if (s == Step::error) return {ReadStatus::error, pos_};
  }
}

// REQUIRES: white space before the value has been skipped.
Step Parser::value(State& next) {
  if (at_eof()) return Step::partial;
  next = State::after_value;
  switch (in_[pos_]) {
    case '{': return open_container(NodeKind::object, next);
    case '[': return open_container(NodeKind::array, next);
    case '"': return string();
    case 't': return literal("true", NodeKind::true_value);
    case 'f': return literal("false", NodeKind::false_value);
    case 'n': return literal("null", NodeKind::null_value);
    default:
      if (in_[pos_] == '-' || is_digit(in_[pos_])) return number();
      return Step::error;
  }
}

Step Parser::open_container(NodeKind kind, State& next) {
  if (open_.size() >= max_depth) return Step::error;
  count_in_array();
  open_.push_back(nodes_.size());
  nodes_.push_back(Node{kind, 0, 0});
  ++pos_;
  skip_ws();
  if (at_eof()) return Step::partial;
  const unsigned char closer = kind == NodeKind::object ? '}' : ']';
  if (in_[pos_] == closer) {
    next = State::after_value;
    return close_container();
  }
  next = kind == NodeKind::object ? State::key : State::value;
  return Step::ok;
}

// REQUIRES: pos_ is at the closing bracket of the innermost open container.
Step Parser::close_container() {
  nodes_[open_.back()].first = nodes_.size();
  open_.pop_back();
  ++pos_;
  return Step::ok;
}

// A member's key and its colon; white space before the key has been skipped.
Step Parser::key(State& next) {
  if (at_eof()) return Step::partial;
  if (in_[pos_] != '"') return Step::error;
  ++nodes_[open_.back()].second;
  // The key is a string node of its own, which count_in_array leaves alone because the
  // innermost container is an object.
  if (Step s = string(); s != Step::ok) return s;
  skip_ws();
  if (at_eof()) return Step::partial;
  if (in_[pos_] != ':') return Step::error;
  ++pos_;
  skip_ws();
  next = State::value;
  return Step::ok;
}

// Between a value and whatever follows it inside the innermost open container.
Step Parser::after_value(State& next) {
  skip_ws();
  if (at_eof()) return Step::partial;
  const bool in_object = nodes_[open_.back()].kind == NodeKind::object;
  const unsigned char c = in_[pos_];
  if (c == ',') {
    ++pos_;
    skip_ws();
    next = in_object ? State::key : State::value;
    return Step::ok;
  }
  const unsigned char closing = in_object ? '}' : ']';
  if (c == closing) return close_container();
  return Step::error;
}

Step Parser::literal(std::string_view word, NodeKind kind) {
  for (const char expected : word) {
    if (at_eof()) return Step::partial;
    if (in_[pos_] != static_cast<unsigned char>(expected)) return Step::error;
    ++pos_;
  }
  add_scalar(kind, text_.size());
  return Step::ok;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
// A digit straight after a leading zero is malformed rather than the start of whatever
// follows the number, so 01 and -01 are refused wherever they appear.
Step Parser::number() {
  const std::size_t start = pos_;
  auto digits = [this] {
    while (!at_eof() && is_digit(in_[pos_])) ++pos_;
  };
  // Reached the end of the buffer where the number could be complete: only a top-level
  // number at the end of the body is; anywhere else more bytes must follow.
  auto ran_out = [this, start] {
    if (!open_.empty() || !at_end_) return Step::partial;
    return add_number(start);
  };
  if (in_[pos_] == '-') ++pos_;
  if (at_eof()) return Step::partial;
  if (in_[pos_] == '0') {
    ++pos_;
    if (!at_eof() && is_digit(in_[pos_])) return Step::error;
  } else if (is_digit(in_[pos_])) {
    digits();
  } else {
    return Step::error;
  }
  if (at_eof()) return ran_out();
  if (in_[pos_] == '.') {
    ++pos_;
    if (at_eof()) return Step::partial;
    if (!is_digit(in_[pos_])) return Step::error;
    digits();
    if (at_eof()) return ran_out();
  }
  if (in_[pos_] == 'e' || in_[pos_] == 'E') {
    ++pos_;
    if (!at_eof() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (at_eof()) return Step::partial;
    if (!is_digit(in_[pos_])) return Step::error;
    digits();
    if (at_eof()) return ran_out();
  }
  return add_number(start);
}

Step Parser::add_number(std::size_t start) {
  const std::size_t begin = text_.size();
  text_.append(reinterpret_cast<const char*>(in_ + start), pos_ - start);
  add_scalar(NodeKind::number, begin);
  return Step::ok;
}

// REQUIRES: pos_ is at the opening quotation mark.
Step Parser::string() {
  ++pos_;
  const std::size_t begin = text_.size();
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < size_ && plain_string_bytes[in_[pos_]]) ++pos_;
    text_.append(reinterpret_cast<const char*>(in_ + run), pos_ - run);
    if (at_eof()) return Step::partial;
    const unsigned char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      add_scalar(NodeKind::string, begin);
      return Step::ok;
    }
    if (c == '\\') {
      if (Step s = escape(); s != Step::ok) return s;
      continue;
    }
    if (c < 0x20) return Step::error;
    const int length = utf8::sequence_length(in_ + pos_, size_ - pos_);
    // A sequence cut by the end of the buffer may be completed by the next read.
    if (length == utf8::truncated) return Step::partial;
    if (length == 0) {
      text_.append(utf8::replacement);
      ++pos_;
    } else {
      text_.append(reinterpret_cast<const char*>(in_ + pos_), static_cast<std::size_t>(length));
      pos_ += static_cast<std::size_t>(length);
    }
  }
}

// REQUIRES: pos_ is at the backslash.
Step Parser::escape() {
  ++pos_;
  if (at_eof()) return Step::partial;
  char decoded = 0;
  switch (in_[pos_]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return unicode_escape();
    default: return Step::error;
  }
  text_.push_back(decoded);
  ++pos_;
  return Step::ok;
}

Step Parser::read_hex4(std::size_t at, std::uint32_t& unit) const {
  unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (i >= size_) return Step::partial;
    const int h = hex_value(in_[i]);
    if (h < 0) return Step::error;
    unit = unit << 4 | static_cast<std::uint32_t>(h);
  }
  return Step::ok;
}

// \uXXXX, with pos_ at the u. A high surrogate combines only with a low surrogate escape
// straight after it; any other surrogate becomes U+FFFD and what follows it is read as
// usual, so a following escape is not consumed here.
Step Parser::unicode_escape() {
  std::uint32_t unit = 0;
  if (Step s = read_hex4(pos_ + 1, unit); s != Step::ok) {
    if (s == Step::error) pos_ += 1;
    return s;
  }
  pos_ += 5;
  if (is_low_surrogate(unit)) {
    text_.append(utf8::replacement);
    return Step::ok;
  }
  if (!is_high_surrogate(unit)) {
    utf8::append(unit, text_);
    return Step::ok;
  }
  if (at_eof()) return Step::partial;
  if (in_[pos_] != '\\') {
    text_.append(utf8::replacement);
    return Step::ok;
  }
  if (pos_ + 1 >= size_) return Step::partial;
  std::uint32_t low = 0;
  if (in_[pos_ + 1] == 'u') {
    if (Step s = read_hex4(pos_ + 2, low); s != Step::ok) return s;
  }
  if (!is_low_surrogate(low)) {
    text_.append(utf8::replacement);
    return Step::ok;
  }
  utf8::append(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), text_);
  pos_ += 6;
  return Step::ok;
}

ReadResult read_first_value(std::string_view bytes, Document& out, bool at_end) {
  out.clear();
  ReadResult result = Parser(bytes, out, at_end).run();
  if (result.status != ReadStatus::complete) out.clear();
  return result;
}

}  // namespace tally::json
