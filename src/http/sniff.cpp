#include "http/sniff.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cstdint>

namespace tally::http {
namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view xml_type = "text/xml; charset=utf-8";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view binary_type = "application/octet-stream";

using namespace std::string_view_literals;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The white space that may precede markup: tab, line feed, form feed, carriage return
// and blank. Vertical tab is deliberately absent.
bool is_sniff_space(std::uint8_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_sniff_space(byte_at(s, i))) ++i;
  return s.substr(i);
}

// A tag name only counts when a blank or ">" ends it, so "<bread" is not "<b".
bool matches_html_tag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (ascii_lower(data[i]) != ascii_lower(tag[i])) return false;
  }
  const std::uint8_t end = byte_at(data, tag.size());
  return end == ' ' || end == '>';
}

constexpr std::array html_tags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// A byte signature: data matches when (data[i] & mask[i]) == pattern[i] for every i.
// An empty mask means all bits count.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    const std::uint8_t mask = sig.mask.empty() ? 0xFF : byte_at(sig.mask, i);
    if ((byte_at(data, i) & mask) != byte_at(sig.pattern, i)) return false;
  }
  return true;
}

// The RIFF containers and AIFF carry a length in bytes 4-7, which the masks ignore.
constexpr std::string_view riff_mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Tried on the raw window in this order, before the audio/video box parsers.
// clang-format off
constexpr std::array leading_signatures = {
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, ""sv, text_type},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // Audio and video with a fixed signature.
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, riff_mask, "audio/aiff"sv},
    Signature{"ID3"sv, ""sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, ""sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, riff_mask, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, riff_mask, "audio/wave"sv},
};
// clang-format on

// clang-format off
constexpr std::array trailing_signatures = {
    // Fonts. Embedded OpenType is known only by the "LP" magic at bytes 34-35.
    Signature{std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                               "\0\0\0\0\0\0LP", 36),
              std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                               "\0\0\0\0\0\0\xFF\xFF", 36),
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    Signature{"OTTO"sv, ""sv, "font/otf"sv},
    Signature{"ttcf"sv, ""sv, "font/collection"sv},
    Signature{"wOFF"sv, ""sv, "font/woff"sv},
    Signature{"wOF2"sv, ""sv, "font/woff2"sv},
    // Archives.
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"\x00" "asm"sv, ""sv, "application/wasm"sv},
};
// clang-format on

std::uint32_t read_be32(std::string_view s, std::size_t at) {
  return (std::uint32_t{byte_at(s, at)} << 24) | (std::uint32_t{byte_at(s, at + 1)} << 16) |
         (std::uint32_t{byte_at(s, at + 2)} << 8) | std::uint32_t{byte_at(s, at + 3)};
}

// An ISO base media file opens with an "ftyp" box whose major brand or one of whose
// compatible brands (from byte 16 on, in steps of 4) starts with "mp4". The box must fit
// in the window and have a size that is a multiple of 4.
bool is_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box_size = read_be32(data, 0);
  if (box_size > data.size() || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The EBML header magic; the document type is not inspected.
bool is_webm(std::string_view data) { return data.starts_with("\x1A\x45\xDF\xA3"sv); }

// The bytes that never occur in text: C0 controls other than tab, line feed, form feed,
// carriage return and escape.
bool is_binary_byte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool has_binary_byte(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (is_binary_byte(byte_at(data, i))) return true;
  }
  return false;
}

}  // namespace

std::string_view sniff_content_type(std::string_view body) {
  const std::string_view data = body.substr(0, sniff_window);

  const std::string_view markup = skip_space(data);
  for (const std::string_view tag : html_tags) {
    if (matches_html_tag(markup, tag)) return html_type;
  }
  if (markup.starts_with("<?xml")) return xml_type;

  for (const Signature& sig : leading_signatures) {
    if (matches(data, sig)) return sig.type;
  }
  if (is_mp4(data)) return "video/mp4";
  if (is_webm(data)) return "video/webm";
  for (const Signature& sig : trailing_signatures) {
    if (matches(data, sig)) return sig.type;
  }
  return has_binary_byte(data) ? binary_type : text_type;
}

}  // namespace tally::http
