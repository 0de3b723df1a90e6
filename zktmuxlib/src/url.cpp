#include "zktmux/url.h"

#include <cwchar>

namespace {

template <class Char>
size_t TextLength(const Char* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <class Char>
Char Lower(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

template <class Char>
BasicUrl<Char>::BasicUrl(const Char* text) : BasicUrl(text, TextLength(text)) {}

template <class Char>
BasicUrl<Char>::BasicUrl(const Char* text, size_t length)
    : begin_(text), end_(text ? text + length : text) {
  // Parts are 32-bit lengths: a longer text is considered only up to 4 GB - 1 code units.
  if (text && length > 0xFFFFFFFFu) end_ = text + 0xFFFFFFFFu;
  scheme_ = host_ = port_ = path_ = query_ = Part{begin_, 0};
  if (begin_) Parse();
}

template <class Char>
void BasicUrl<Char>::Parse() {
  auto part = [](const Char* a, const Char* b) { return Part{a, static_cast<uint32_t>(b - a)}; };
  auto find = [this](const Char* from, Char c) {
    const Char* p = from;
    while (p < end_ && *p != c) ++p;
    return p;
  };
  const Char* colon = find(begin_, ':');
  if (colon == end_) return;
  if (end_ - colon < 3 || colon[1] != '/' || colon[2] != '/') return;
  scheme_ = part(begin_, colon);
  const Char* rest = colon + 3;
  if (rest == end_) return;

  static const char kFile[] = "file";
  bool is_file = scheme_.length == 4;
  for (uint32_t i = 0; is_file && i < 4; ++i) is_file = Lower(scheme_.ptr[i]) == static_cast<Char>(kFile[i]);
  if (is_file) {
    const Char* slash = find(rest, '/');
    host_ = part(rest, slash);
    if (slash != end_) path_ = part(slash + 1, end_);
    return;
  }

  const Char* p = rest;
  while (p < end_ && *p != '/' && *p != ':') ++p;
  host_ = part(rest, p);
  if (p == end_) return;
  if (*p == ':') {
    const Char* slash = find(p + 1, '/');
    port_ = part(p + 1, slash);
    if (slash == end_) return;
    p = slash;
  }
  const Char* q = find(p + 1, '?');
  path_ = part(p + 1, q);
  if (q != end_) query_ = part(q + 1, end_);
}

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
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      out.append(s + i, 3);
    } else {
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
