// The text rules every URL reader here shares, over narrow or wide text: a URL with a scheme
// starts "scheme://", the scheme being the text before the first ':'; its authority (host and
// port) runs from there to the next '/'; schemes compare without regard to ASCII case; an
// escape is '%' and two hex digits. What a reader does with the parts is its own.
#pragma once

#include <cstddef>

namespace vtl::rtmp::url_text {

// The first ':' of [begin, end) when "//" follows it, else end.
template <class Char>
const Char* SchemeColon(const Char* begin, const Char* end) {
  const Char* p = begin;
  while (p < end && *p != ':') ++p;
  if (p == end || end - p < 3 || p[1] != '/' || p[2] != '/') return end;
  return p;
}

// Where the authority that starts at `from` ends: the next '/', else end.
template <class Char>
const Char* AuthorityEnd(const Char* from, const Char* end) {
  while (from < end && *from != '/') ++from;
  return from;
}

// Whether [text, text + length) spells `lower` (lower-case ASCII) in any ASCII case.
template <class Char>
bool EqualsNoCase(const Char* text, size_t length, const char* lower) {
  size_t i = 0;
  for (; i < length; ++i) {
    Char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c + ('a' - 'A'));
    if (lower[i] == 0 || c != static_cast<Char>(lower[i])) return false;
  }
  return lower[i] == 0;
}

// The value of one hex digit; -1 for anything else.
template <class Char>
int HexDigit(Char c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace vtl::rtmp::url_text
