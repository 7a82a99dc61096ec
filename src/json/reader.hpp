#pragma once
// The JSON reader: parses the first JSON value (RFC 8259) of a byte buffer into a flat
// Document. It keeps no state between calls, so a caller that gets `partial` reads more
// of the body and calls again with the longer buffer. Nesting is tracked on an explicit
// stack, never by recursion, so deep input cannot exhaust a small thread stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tally::json {

// Arrays and objects nested this deep (the outermost counted) are read; one more level
// is malformed.
inline constexpr std::size_t max_depth = 10'000;

enum class NodeKind : std::uint8_t {
  null_value,
  false_value,
  true_value,
  number,
  string,
  array,
  object
};

// A parsed value in preorder: a container's node is followed by its whole subtree. An
// array's children are its elements; an object's children alternate key (a string node)
// and value, in body order. Strings hold their decoded UTF-8 text (escapes resolved,
// invalid bytes and stray surrogates replaced by U+FFFD); numbers hold their text as
// written, already checked against the grammar.
//
// A Document may be reused: each read clears it but keeps its capacity, so a caller that
// keeps one Document per connection reads without allocating once it has warmed up.
class Document {
 public:
  // True when no value has been read (nothing read yet, or the last read was not complete).
  bool empty() const { return nodes_.empty(); }
  // Number of nodes; node 0 is the top-level value.
  std::size_t size() const { return nodes_.size(); }
  // The bytes of memory the document holds, used or kept for reuse.
  std::size_t footprint() const {
    return nodes_.capacity() * sizeof(Node) + text_.capacity() +
           open_.capacity() * sizeof(std::size_t);
  }

  // REQUIRES for all of the below: i < size().
  NodeKind kind(std::size_t i) const { return nodes_[i].kind; }
  // Decoded text of a string node or the text of a number node; empty for other kinds.
  std::string_view text(std::size_t i) const;
  // Index just past the subtree rooted at i: the next sibling, or the end of the parent.
  std::size_t next(std::size_t i) const;
  // Elements of an array or members of an object; 0 for other kinds.
  std::size_t count(std::size_t i) const;

  void clear();
  // Clears the document and gives all its memory back.
  void release();

 private:
  friend class Parser;

  // Scalars use first/second as the offset and length of their text in text_;
  // containers use them as the index past their subtree and their child count.
  struct Node {
    NodeKind kind;
    std::size_t first;
    std::size_t second;
  };

  static bool is_container(NodeKind k) { return k == NodeKind::array || k == NodeKind::object; }

  std::vector<Node> nodes_;
  std::string text_;
  std::vector<std::size_t> open_;  // indices of the containers not yet closed
};

enum class ReadStatus : std::uint8_t {
  complete,  // a whole value was read; end is the offset just past it
  partial,   // the bytes ended before the value did, with no error seen up to there
  error,     // malformed; end is the offset at which it was detected
};

struct ReadResult {
  ReadStatus status;
  std::size_t end;
};

// Reads the first JSON value of `bytes` into `out` (cleared first), after skipping
// leading white space (space, tab, CR, LF). Nothing after the value is examined.
//
// A scalar ends at the first byte that cannot continue it. A top-level number that runs
// to the end of the buffer could still be continued by more bytes, so it is `partial`
// unless `at_end` says the buffer is the whole body. Input that is empty, only white
// space or cut off is `partial` whatever `at_end` says; a caller at the end of the body
// treats that as a failure.
//
// On `complete`, `out` holds the value. On `partial` or `error`, `out` is empty.
ReadResult read_first_value(std::string_view bytes, Document& out, bool at_end);

}  // namespace tally::json
