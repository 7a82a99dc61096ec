#pragma once
// Incremental decoder for the chunked transfer coding of a request body. Chunk
// extensions and trailer fields are accepted and discarded. Not thread-safe: one decoder
// per body, fed only by whoever reads that connection, one at a time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/parser.hpp"

namespace tally::http {

class ChunkedDecoder {
 public:
  // Longest chunk-size line (size, extensions, line end) and trailer field line.
  static constexpr std::size_t max_line_bytes = 4096;
  // Longest trailer section, all trailer lines together.
  static constexpr std::size_t max_trailer_bytes = 1048576;

  struct Step {
    ParseStatus status;    // complete: the final chunk and trailers are consumed;
                           // partial: all input used, need more; error: malformed
    std::size_t consumed;  // input bytes used
    std::size_t produced;  // body bytes written to out
  };

  // Decodes as much of in as possible into out (at most cap bytes); state is kept in the
  // decoder between calls (this one object is the only state). Returns partial also when
  // out is full with input left over (consumed < in.size()): call again with the rest.
  // On complete, consumed stops right after the final empty line, so bytes of a
  // following pipelined request are not used. After complete or error, further calls
  // return the same status and use nothing.
  Step decode(std::string_view in, char* out, std::size_t cap);

  // True once the last chunk and the trailer section have been consumed.
  bool done() const { return state_ == State::done; }
  // True once decode() has reported an error.
  bool failed() const { return state_ == State::failed; }
  // The bytes looked at over all calls for this body: each framing byte as its state is
  // stepped, each data byte as it is copied; so that a check can hold the decoder's work
  // to the bytes it was given, however they were split across calls.
  std::uint64_t examined() const { return examined_; }
  // Starts over for a new body.
  void reset() { *this = ChunkedDecoder{}; }

 private:
  enum class State {
    size,          // hex digits of a chunk size
    ext,           // after the digits: chunk extensions up to the line end
    size_lf,       // CR seen at the end of a size line, LF must follow
    data,          // chunk data
    data_cr,       // right after the data: CR or LF must follow
    data_lf,       // CR seen after the data, LF must follow
    trailer,       // start of a trailer line, or of the final empty line
    trailer_line,  // inside a trailer field line
    trailer_lf,    // CR seen at the end of a trailer line, LF must follow
    final_lf,      // CR of the final empty line seen, LF must follow
    done,
    failed,
  };
  // Where we are in the chunk-extension grammar of a size line.
  enum class Ext {
    after_size,     // right after the digits
    before_semi,    // blanks that must lead to ";"
    name_start,     // after ";": blanks, then a name
    name,           // inside an extension name
    after_name,     // blanks after a name: "=" or ";" must follow
    value_start,    // after "=": blanks, then a token or a quoted string
    token_value,    // inside a token value
    quoted,         // inside a quoted-string value
    quoted_escape,  // after a backslash in a quoted string
    value_end,      // right after the closing quote
  };

  bool step(unsigned char c);
  bool on_size(unsigned char c);
  bool on_ext(unsigned char c);
  bool on_line_end(unsigned char c);
  bool on_trailer(unsigned char c);
  void start_size_line();
  void end_size_line();

  State state_ = State::size;
  Ext ext_ = Ext::after_size;
  std::uint64_t remaining_ = 0;    // the size while reading it, then data bytes left
  std::size_t digits_ = 0;         // hex digits of the size so far
  std::size_t line_bytes_ = 0;     // bytes of the current size or trailer line
  std::size_t trailer_bytes_ = 0;  // bytes of the trailer section so far
  bool seen_colon_ = false;        // the current trailer line is past its name
  std::uint64_t examined_ = 0;
};

}  // namespace tally::http
