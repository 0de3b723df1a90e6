/*
 * Splits a client URL into host, port and path. The constructor stores the text and Parse picks
 * one of three routes: a file URL becomes a backslash path, a URL with a known scheme is cut at
 * the end of its authority, and other text is kept whole as the path. After each route a last step
 * may still move a leading dotted name from the path to the host.
 */
#include "rtmp/client_url.h"

#include <string_view>

#include "rtmp/url_text.h"

namespace vtl::rtmp {

namespace {

// Texts are UTF-8, which has no double-byte lead bytes: every byte stands alone.
bool IsLeadByte(unsigned char) { return false; }

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Dotted quad of four decimal fields of at most 255 inside a private IPv4 range.
bool IsPrivateDottedQuad(std::string_view s) {
  int fields[4];
  int n = 0;
  size_t i = 0;
  while (n < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked at each digit, so v never passes 2559 before the refusal and a long run of digits
      // cannot overflow it.
      if (++digits > 3 || v > 255) return false;
      ++i;
    }
    fields[n++] = v;
    if (n < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text after the fourth field disqualifies it: 10.0.0.1.example counts as a name, not as an
  // address.
  if (i != s.size()) return false;
  return fields[0] == 10 || (fields[0] == 172 && fields[1] >= 16 && fields[1] <= 31) ||
         (fields[0] == 192 && fields[1] == 168);
}

}  // namespace

ClientUrl::ClientUrl(const char* url) : url_(url ? url : "") { Parse(); }

void ClientUrl::Parse() {
  const char* const begin = url_.data();
  const char* const end = begin + url_.size();
  const char* const colon = url_text::SchemeColon(begin, end);
  const size_t scheme_length = static_cast<size_t>(colon - begin);
  auto scheme_is = [&](const char* name) { return colon != end && url_text::EqualsNoCase(begin, scheme_length, name); };
  host_.clear();
  path_.clear();
  port_ = 80;
  if (scheme_is("file")) {
    std::string_view rest(colon + 3, static_cast<size_t>(end - colon - 3));
    if (rest.size() >= 1 && rest[0] == '/' && !(rest.size() >= 2 && rest[1] == '/')) rest.remove_prefix(1);
    bool bar_done = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rest[i]);
      if (IsLeadByte(c)) {
        path_ += char(c);
        if (i + 1 < rest.size() && static_cast<unsigned char>(rest[i + 1]) >= 0x40) path_ += rest[++i];
      } else if (c == '|' && !bar_done) {
        path_ += ':';
        bar_done = true;
      } else if (c == '/') {
        path_ += '\\';
      } else if (c == '%') {
        const int hi = i + 1 < rest.size() ? url_text::HexDigit(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? url_text::HexDigit(rest[i + 2]) : -1;
        // A broken escape ends the path there: a%zz gives a.
        if (hi < 0 || lo < 0) break;
        path_ += char(hi * 16 + lo);
        i += 2;
      } else {
        path_ += char(c);
      }
    }
  } else {
    static const char* const kSchemes[] = {"http", "https", "rtmp", "rtmpt", "rtmps", "ftp"};
    bool known = false;
    for (const char* s : kSchemes) {
      if (scheme_is(s)) {
        known = true;
        // Without a port in the URL the rtmp family reports -1, while http, https and ftp keep 80.
        if (s[0] == 'r') port_ = -1;
        break;
      }
    }
    if (known) {
      const char* const rest = colon + 3;
      const char* const slash = url_text::AuthorityEnd(rest, end);
      std::string_view auth(rest, static_cast<size_t>(slash - rest));
      size_t host_end = auth.size();
      for (size_t i = 0; i < auth.size(); ++i) {
        // The scan goes on after a match, so the last colon decides: a:1:2 gives host a:1 and port
        // 2. A colon without digits gives port 0.
        if (auth[i] != ':') continue;
        host_end = i;
        size_t j = i + 1;
        bool neg = false;
        if (j < auth.size() && auth[j] == '-') {
          neg = true;
          ++j;
        }
        long v = 0;
        while (j < auth.size() && auth[j] >= '0' && auth[j] <= '9') {
          // Once v has nine significant digits the rest are skipped, which keeps it within
          // 999999999 and so inside an int.
          if (v < 100000000) v = v * 10 + (auth[j] - '0');
          ++j;
        }
        port_ = int(neg ? -v : v);
      }
      host_.assign(auth.substr(0, host_end));
      if (slash != end) path_.assign(slash, end);
    } else {
      path_ = url_;
    }
  }
  // A path of the form //name/rest names a host when the first segment is dotted and is
  // not a private dotted quad.
  if (path_.size() > 2 && IsSep(path_[0]) && IsSep(path_[1])) {
    size_t b = 0;
    while (b < path_.size() && IsSep(path_[b])) ++b;
    size_t e = b;
    while (e < path_.size() && !IsSep(path_[e])) {
      if (IsLeadByte(static_cast<unsigned char>(path_[e])) && e + 1 < path_.size() &&
          static_cast<unsigned char>(path_[e + 1]) >= 0x40)
        ++e;
      ++e;
    }
    const std::string seg = path_.substr(b, e - b);
    if (seg.find('.') != std::string::npos && !IsPrivateDottedQuad(seg)) {
      host_ = seg;
      path_ = path_.substr(e);
    }
  }
}

}  // namespace vtl::rtmp
