/*
 * Converts text between wide strings, in which one wchar_t holds a whole code point, and UTF-8 or
 * UTF-16LE bytes, and formats text under the C locale. Malformed text does not stop a conversion:
 * the bad part becomes U+FFFD. MultiByteToWideChar and WideCharToMultiByte check their arguments
 * with BadArgs, convert the whole input through FromUtf8 or ToUtf8, and only then compare the
 * result with the caller's buffer. FormatC hands its arguments to the wide VFormatC, which, like
 * the narrow one, holds a CLocaleScope while it formats.
 */
#include "win/text.h"

#include <locale.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace vtl::win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF); }

// Surrogates and values above U+10FFFF are replaced first, so what is appended is well-formed
// UTF-8. U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C locale as a locale object, made once; uselocale switches only the calling thread.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

class CLocaleScope {
 public:
  // If the C locale could not be made, previous_ stays null and neither this nor the destructor
  // changes the thread's locale.
  CLocaleScope() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(nullptr)) {}
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  // A copy would restore the old locale a second time, perhaps in the middle of another scope.
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf8(out, static_cast<char32_t>(w));
  return out;
}

// text[n] is the first byte left out; while it is a continuation byte the cut lies inside a
// character and moves back. For C3 A9 with max_bytes 1 the result is empty. The view returned
// shares the caller's bytes.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Returns the number of bytes used. Zero means empty input or, when more is true, a sequence that
// is good so far but cut short: the caller keeps those bytes and calls again with the rest.
size_t DecodeUtf8(std::string_view bytes, bool more, char32_t* c) {
  if (bytes.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned char lead = b[0];
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  // C0 and C1 could start only overlong forms, and F5 and up only values past U+10FFFF, so they
  // count as bad leads, as does a stray continuation byte.
  const size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  *c = kReplacement;
  if (len == 0) return 1;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // goes 0x2, 0x82, 0x20AC.
  char32_t v = lead & (0x7Fu >> len);
  size_t k = 1;
  for (; k < len && k < n; ++k) {
    const unsigned char t = b[k];
    // The second byte's range also rules out overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (k == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (t < lo || t > hi) break;
    v = (v << 6) | (t & 0x3F);
  }
  // k reaching n means the bytes ran out; a bad byte leaves the loop with k below n and is an
  // error even when more is true.
  if (k < len && k >= n && more) return 0;
  if (k < len) return 1;  // resynchronise on the byte after the lead
  *c = v;
  return len;
}

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  char32_t c = 0;
  for (size_t i = 0; i < text.size();) {
    // With more false and bytes left, at least one byte is used, so the loop ends.
    i += DecodeUtf8(text.substr(i), false, &c);
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::string EncodeUtf16LE(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&out](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    if (!IsScalar(c)) c = kReplacement;
    if (c < 0x10000) {
      put(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00, written as 3D D8 00 DE.
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 | (c >> 10)));
      put(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::wstring EscapeControls(std::wstring_view text) {
  std::wstring shown;
  shown.reserve(text.size());
  static const wchar_t kHex[] = L"0123456789abcdef";
  for (wchar_t c : text) {
    if (!IsTerminalControl(c)) {
      shown += c;
      continue;
    }
    const unsigned v = static_cast<char32_t>(c);
    shown += L"\\x";
    shown += kHex[(v >> 4) & 0xF];
    shown += kHex[v & 0xF];
  }
  return shown;
}

std::wstring DecodeUtf16LE(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  const size_t units = bytes.size() / 2;
  auto unit = [&bytes](size_t i) {
    // Without the unsigned char casts a byte above 0x7F could sign-extend and spoil the other
    // half.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A high surrogate is joined only with a low one right after it; a lone half becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += static_cast<wchar_t>(kReplacement);
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  if (bytes.size() % 2) out += static_cast<wchar_t>(kReplacement);
  return out;
}

}  // namespace vtl::win

namespace {
bool BadArgs(UINT code_page, const void* src, int src_len, const void* dst, int dst_len) {
  // A source length of -1 means a terminated string. A null dst is accepted only with dst_len 0,
  // the call that asks for the size.
  if ((code_page != CP_ACP && code_page != CP_UTF8) || !src || src_len < -1 || src_len == 0 || dst_len < 0 ||
      (dst_len > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}
}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR src, int src_len, LPWSTR dst, int dst_len) {
  if (BadArgs(code_page, src, src_len, dst, dst_len)) return 0;
  // With -1 the terminator is converted and counted too, so "ab" gives 3. An explicit length adds
  // none.
  size_t n = src_len == -1 ? std::char_traits<char>::length(src) + 1 : static_cast<size_t>(src_len);
  std::wstring w = vtl::win::FromUtf8(std::string_view(src, n));
  if (dst_len == 0) return static_cast<int>(w.size());
  if (w.size() > static_cast<size_t>(dst_len)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(w.begin(), w.end(), dst);
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR src, int src_len, LPSTR dst, int dst_len, LPCSTR,
                        LPBOOL used_default_char) {
  if (BadArgs(code_page, src, src_len, dst, dst_len)) return 0;
  if (used_default_char) *used_default_char = FALSE;
  size_t n = src_len == -1 ? std::char_traits<wchar_t>::length(src) + 1 : static_cast<size_t>(src_len);
  std::string s = vtl::win::ToUtf8(std::wstring_view(src, n));
  if (dst_len == 0) return static_cast<int>(s.size());
  if (s.size() > static_cast<size_t>(dst_len)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(s.begin(), s.end(), dst);
  return static_cast<int>(s.size());
}

namespace vtl::win {

std::wstring VFormatC(const wchar_t* format, va_list args) {
  CLocaleScope c;
  // vswprintf says only "too small" (or a bad format): grow up to a bound.
  for (size_t size = 256; size <= (size_t{1} << 20); size *= 4) {
    std::vector<wchar_t> text(size);
    va_list copy;
    // Each attempt uses up its va_list, so args itself must stay fresh for the next, larger size.
    va_copy(copy, args);
    const int n = std::vswprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n >= 0) return std::wstring(text.data(), static_cast<size_t>(n));
  }
  return {};
}

std::string VFormatC(const char* format, va_list args) {
  CLocaleScope c;
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. The second needs one extra byte for the terminator, which resize
  // then drops.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::wstring FormatC(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = VFormatC(format, args);
  va_end(args);
  return text;
}

}  // namespace vtl::win
