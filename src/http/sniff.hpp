#pragma once
// Content-type guessing for replies that carry a body but no Content-Type field.
#include <cstddef>
#include <string_view>

namespace tally::http {

// How many leading bytes of a body the guess looks at; later bytes never change it.
inline constexpr std::size_t sniff_window = 512;

// Guesses the media type of a body from its first sniff_window bytes, by the rules for
// identifying an unknown type with markup allowed: markup signatures (HTML tags, the XML
// declaration) after leading white space, then PDF, PostScript and byte-order marks, then
// image, audio/video, font and archive signatures and WebAssembly; with no match,
// "text/plain; charset=utf-8" when the window holds no binary control byte, else
// "application/octet-stream". Never fails. The returned view refers to static storage and
// stays valid for the life of the process. Safe to call from any thread.
std::string_view sniff_content_type(std::string_view body);

}  // namespace tally::http
