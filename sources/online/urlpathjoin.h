// UrlPathJoin: builds a request path from a base address and segments.
//
// Every piece is copied byte for byte and followed by one "/": ("base",
// "collection", "c1") gives "base/collection/c1/". Nothing is trimmed, merged
// or encoded; an empty piece gives an empty segment ("a", "", "b" -> "a//b/").
// Pieces that come from outside text must be percent-encoded by the caller
// (WebUtils::UrlEncode) before they are joined. No state: any thread.
#pragma once

#include <string>

namespace detail {

inline void AppendUrlPiece(std::string& out, const std::string& piece) {
  out += piece;  // all bytes by length, embedded zeros included
  out += '/';
}

inline void AppendUrlPiece(std::string& out, const char* piece) {
  out += piece;  // up to the terminator
  out += '/';
}

}  // namespace detail

// Pieces are std::string or zero-terminated character strings, in any mix.
// No pieces give the empty string.
template <typename... Pieces>
std::string UrlPathJoin(const Pieces&... pieces) {
  std::string result;
  (detail::AppendUrlPiece(result, pieces), ...);
  return result;
}
