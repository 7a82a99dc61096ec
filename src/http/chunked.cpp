#include "http/chunked.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tally::http {
namespace {

constexpr std::uint64_t max_chunk_size =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// qdtext of RFC 9110 §5.6.4: the field-value bytes except DQUOTE and backslash.
bool is_qdtext(unsigned char c) { return is_field_value_char(c) && c != '"' && c != '\\'; }

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, char* out, std::size_t cap) {
  std::size_t used = 0;
  std::size_t produced = 0;
  while (used < in.size() && state_ != State::done && state_ != State::failed) {
    if (state_ == State::data) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, std::min(in.size() - used, cap - produced)));
      if (n == 0) break;  // out is full
      std::memcpy(out + produced, in.data() + used, n);
      examined_ += n;
      used += n;
      produced += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    ++examined_;
    if (!step(static_cast<unsigned char>(in[used]))) {
      state_ = State::failed;
      return Step{ParseStatus::error, used, produced};
    }
    ++used;
  }
  if (state_ == State::done) return Step{ParseStatus::complete, used, produced};
  if (state_ == State::failed) return Step{ParseStatus::error, used, produced};
  return Step{ParseStatus::partial, used, produced};
}

bool ChunkedDecoder::step(unsigned char c) {
  // Every byte outside chunk data belongs to a size line or the trailer section; both
  // are bounded so that a peer cannot make us scan without end.
  const bool in_trailer = state_ == State::trailer || state_ == State::trailer_line ||
                          state_ == State::trailer_lf || state_ == State::final_lf;
  if (++line_bytes_ > max_line_bytes) return false;
  if (in_trailer && ++trailer_bytes_ > max_trailer_bytes) return false;

  switch (state_) {
    case State::size: return on_size(c);
    case State::ext: return on_ext(c);
    case State::size_lf:
      if (c != '\n') return false;
      end_size_line();
      return true;
    case State::data_cr:
      if (c == '\r') {
        state_ = State::data_lf;
        return true;
      }
      if (c != '\n') return false;  // the chunk ran longer than its size
      start_size_line();
      return true;
    case State::data_lf:
      if (c != '\n') return false;
      start_size_line();
      return true;
    case State::trailer:
    case State::trailer_line:
    case State::trailer_lf:
    case State::final_lf: return on_trailer(c);
    case State::data:
    case State::done:
    case State::failed: break;
  }
  return false;
}

// chunk-size = 1*HEXDIG (RFC 9112 §7.1): no sign, no "0x", no leading blanks.
bool ChunkedDecoder::on_size(unsigned char c) {
  const int digit = hex_value(c);
  if (digit >= 0) {
    if (remaining_ > (max_chunk_size - static_cast<std::uint64_t>(digit)) / 16) return false;
    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
    ++digits_;
    return true;
  }
  if (digits_ == 0) return false;
  state_ = State::ext;
  ext_ = Ext::after_size;
  return on_ext(c);
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// (RFC 9112 §7.1.1). Blanks are only allowed where more of the extension follows, so a
// line end may come only right after the size, a name or a value.
bool ChunkedDecoder::on_ext(unsigned char c) {
  switch (ext_) {
    case Ext::after_size:
    case Ext::value_end:
      if (c == ';') ext_ = Ext::name_start;
      else if (is_blank(static_cast<char>(c))) ext_ = Ext::before_semi;
      else return on_line_end(c);
      return true;
    case Ext::before_semi:
      if (c == ';') ext_ = Ext::name_start;
      return c == ';' || is_blank(static_cast<char>(c));
    case Ext::name_start:
      if (is_tchar(c)) ext_ = Ext::name;
      return is_tchar(c) || is_blank(static_cast<char>(c));
    case Ext::name:
      if (is_tchar(c)) return true;
      if (c == '=') ext_ = Ext::value_start;
      else if (c == ';') ext_ = Ext::name_start;
      else if (is_blank(static_cast<char>(c))) ext_ = Ext::after_name;
      else return on_line_end(c);
      return true;
    case Ext::after_name:
      if (c == '=') ext_ = Ext::value_start;
      else if (c == ';') ext_ = Ext::name_start;
      else return is_blank(static_cast<char>(c));
      return true;
    case Ext::value_start:
      if (c == '"') ext_ = Ext::quoted;
      else if (is_tchar(c)) ext_ = Ext::token_value;
      else return is_blank(static_cast<char>(c));
      return true;
    case Ext::token_value:
      if (is_tchar(c)) return true;
      ext_ = Ext::value_end;
      return on_ext(c);
    case Ext::quoted:
      if (c == '"') ext_ = Ext::value_end;
      else if (c == '\\') ext_ = Ext::quoted_escape;
      else return is_qdtext(c);
      return true;
    case Ext::quoted_escape: ext_ = Ext::quoted; return is_field_value_char(c);
  }
  return false;
}

// CRLF ends a size line; a bare LF is accepted as in the head, a bare CR is not.
bool ChunkedDecoder::on_line_end(unsigned char c) {
  if (c == '\r') {
    state_ = State::size_lf;
    return true;
  }
  if (c != '\n') return false;
  end_size_line();
  return true;
}

// trailer-section = *( field-line CRLF ), then CRLF (RFC 9112 §7.1.2). The fields are
// checked like head fields and then dropped: nothing of ours reads trailers.
bool ChunkedDecoder::on_trailer(unsigned char c) {
  switch (state_) {
    case State::trailer:
      if (c == '\r') {
        state_ = State::final_lf;
        return true;
      }
      if (c == '\n') {
        state_ = State::done;
        return true;
      }
      // A leading blank would be obsolete line folding; a leading ":" an empty name.
      if (!is_tchar(c)) return false;
      state_ = State::trailer_line;
      seen_colon_ = false;
      return true;
    case State::trailer_line:
      if (!seen_colon_) {
        if (c == ':') seen_colon_ = true;
        return c == ':' || is_tchar(c);
      }
      if (c == '\r') {
        state_ = State::trailer_lf;
        return true;
      }
      if (c == '\n') {
        state_ = State::trailer;
        line_bytes_ = 0;
        return true;
      }
      return is_field_value_char(c);
    case State::trailer_lf:
      if (c != '\n') return false;
      state_ = State::trailer;
      line_bytes_ = 0;
      return true;
    case State::final_lf:
      if (c != '\n') return false;
      state_ = State::done;
      return true;
    default: return false;
  }
}

void ChunkedDecoder::start_size_line() {
  state_ = State::size;
  ext_ = Ext::after_size;
  remaining_ = 0;
  digits_ = 0;
  line_bytes_ = 0;
}

void ChunkedDecoder::end_size_line() {
  line_bytes_ = 0;
  // A size of zero is the last chunk; the trailer section follows.
  state_ = remaining_ == 0 ? State::trailer : State::data;
}

}  // namespace tally::http
