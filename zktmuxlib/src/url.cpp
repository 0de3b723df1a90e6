/*
 * Splits a URL into scheme, host, port, path and query without copying: the parts are pointers and
 * lengths into the caller's text, which must outlive them. Construction empties the parts and then
 * runs Parse, which stops at the first missing piece and leaves the rest empty. Parts stay
 * percent-encoded until Decode turns one into a string.
 */
#include "zktmux/url.h"

#include <cwchar>

#include "rtmp/url_text.h"

namespace {

namespace url_text = vtl::rtmp::url_text;

template <class Char>
size_t TextLength(const Char* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

template <class Char>
BasicUrl<Char>::BasicUrl(const Char* text) : BasicUrl(text, TextLength(text)) {}

template <class Char>
BasicUrl<Char>::BasicUrl(const Char* text, size_t length) : begin_(text), end_(text ? text + length : text) {
  // Parts are 32-bit lengths: a longer text is considered only up to 4 GB - 1 code units.
  if (text && length > 0xFFFFFFFFu) end_ = text + 0xFFFFFFFFu;
  scheme_ = host_ = port_ = path_ = query_ = Part{begin_, 0};
  if (begin_) Parse();
}

template <class Char>
void BasicUrl<Char>::Parse() {
  // The cast loses nothing, because the constructor has capped the text at 0xFFFFFFFF code units.
  auto part = [](const Char* a, const Char* b) { return Part{a, static_cast<uint32_t>(b - a)}; };
  auto find = [](const Char* from, const Char* to, Char c) {
    while (from < to && *from != c) ++from;
    return from;
  };
  const Char* colon = url_text::SchemeColon(begin_, end_);
  if (colon == end_) return;
  scheme_ = part(begin_, colon);
  // Skips the colon and the two characters after it, so SchemeColon must return end_ unless both
  // are there.
  const Char* rest = colon + 3;
  if (rest == end_) return;

  const Char* slash = url_text::AuthorityEnd(rest, end_);
  // A file URL has no port or query here: a colon stays in the host and a '?' stays in the path.
  if (url_text::EqualsNoCase(scheme_.ptr, scheme_.length, "file")) {
    host_ = part(rest, slash);
    if (slash != end_) path_ = part(slash + 1, end_);
    return;
  }
  // find returns its end pointer when the character is absent, so port_colon == slash means that
  // no port was given.
  const Char* port_colon = find(rest, slash, ':');
  host_ = part(rest, port_colon);
  if (port_colon != slash) port_ = part(port_colon + 1, slash);
  if (slash == end_) return;
  const Char* q = find(slash + 1, end_, '?');
  path_ = part(slash + 1, q);
  if (q != end_) query_ = part(q + 1, end_);
}

// The member templates are defined in this source file, so other character types would need their
// own line here to link.
template class BasicUrl<char>;
template class BasicUrl<wchar_t>;

std::string Url::Decode(const Part& p) {
  std::string out;
  out.reserve(p.length);
  const char* s = p.ptr;
  const uint32_t n = p.length;
  uint32_t i = 0;
  while (i < n) {
    if (s[i] != '%') {
      out.push_back(s[i++]);
      continue;
    }
    if (n - i < 3) {  // fewer than two characters follow the '%'
      out.append(s + i, n - i);
      break;
    }
    int hi = url_text::HexDigit(s[i + 1]);
    int lo = url_text::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) {
      out.append(s + i, 3);
    } else {
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    i += 3;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Url& url) {
  auto put = [&os](const char* label, const Url::Part& p) {
    os << label << "=\"";
    os.write(p.ptr, p.length);
    os << '"';
  };
  put("scheme", url.scheme_part());
  os << ' ';
  put("host", url.host_part());
  os << ' ';
  put("port", url.port_part());
  os << ' ';
  put("path", url.path_part());
  os << ' ';
  put("query", url.query_part());
  return os;
}
