// CString (afx/afxstr.h): the window layer's string, its printf-style formatting in the C locale,
// comparisons, searches, trimming and conversions.
#include <locale.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>

#include "afx/afxstr.h"
#include "win/text.h"

namespace {

// The set is fixed to these six characters and ignores the locale, so a no-break space survives
// Trim.
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }
// Folds A to Z and leaves other letters alone, so CompareNoCase treats L'Ä' and L'ä' as different.
wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Writes one conversion with the C library in the C locale. `spec` is a complete conversion
// whose argument types the C library reads as the caller passed them.
template <class... A>
void Put(std::wstring& out, const std::wstring& spec, A... args) {
  // The locale is created once and kept. uselocale switches the calling thread alone, so other
  // threads keep theirs while a decimal point is written here as '.'. If newlocale fails, the text
  // is written in the current locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const locale_t previous = c_locale ? uselocale(c_locale) : nullptr;
  std::wstring buf(64, L'\0');
  for (;;) {
    // swprintf reports a short buffer as a negative number, not as the size it needs, so the loop
    // retries at 64, 256, 1024 and so on up to 2^24 characters. Retrying works because args are
    // plain values; a va_list would be used up by the first attempt.
    const int n = std::swprintf(buf.data(), buf.size(), spec.c_str(), args...);
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
      out.append(buf.data(), static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 24)) break;  // a field this wide is a caller's mistake: write nothing
    buf.resize(buf.size() * 4);
  }
  if (previous) uselocale(previous);
}

// The length modifier of one conversion, in the platform's spelling.
enum class Length { kNone, kShort, kChar, kLong, kLongLong, kSize, kIntMax, kPtrDiff, kLongDouble };

// Rebuilds a known conversion as a spec for the C library, takes its argument from args with the
// matching type and lets Put write it. The types must follow what the caller passed, since a wrong
// va_arg can spoil the arguments after it. A null format writes nothing.
void FormatInto(std::wstring& out, const wchar_t* format, va_list args) {
  if (!format) return;
  const wchar_t* p = format;
  while (*p) {
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    const wchar_t* start = p++;
    if (*p == L'%') {
      out += L'%';
      ++p;
      continue;
    }
    // %[flags][width][.precision][length]conversion; * takes an int argument.
    std::wstring spec = L"%";
    while (*p && std::wcschr(L"-+ #0", *p)) spec += *p++;
    // A star is replaced by the digits of its argument, so Put passes just the value: "%*d" with 6
    // becomes "%6d", and a width of -6 becomes "%-6d", which aligns left as C asks.
    auto number = [&] {
      if (*p == L'*') {
        spec += std::to_wstring(va_arg(args, int));
        ++p;
        return;
      }
      while (*p >= L'0' && *p <= L'9') spec += *p++;
    };
    number();
    if (*p == L'.') {
      spec += *p++;
      number();
    }
    Length len = Length::kNone;
    if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
      len = Length::kLongLong, p += 3;
    } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
      p += 3;
    } else if (*p == L'I' || *p == L'z') {
      len = Length::kSize, ++p;
    } else if (p[0] == L'h' && p[1] == L'h') {
      len = Length::kChar, p += 2;
    } else if (*p == L'h') {
      len = Length::kShort, ++p;
    } else if (p[0] == L'l' && p[1] == L'l') {
      len = Length::kLongLong, p += 2;
    } else if (*p == L'l' || *p == L'w') {
      len = Length::kLong, ++p;
    } else if (*p == L'j') {
      len = Length::kIntMax, ++p;
    } else if (*p == L't') {
      len = Length::kPtrDiff, ++p;
    } else if (*p == L'L') {
      len = Length::kLongDouble, ++p;
    }
    const wchar_t conv = *p;
    // The format ended inside a conversion: "abc %5" puts out "%5" as written.
    if (!conv) {
      out.append(start);
      return;
    }
    ++p;
    switch (conv) {
      case L'd':
      case L'i':
      case L'o':
      case L'u':
      case L'x':
      case L'X': {
        const bool is_signed = conv == L'd' || conv == L'i';
        if (len == Length::kLongLong || len == Length::kIntMax) {
          spec += std::wstring(L"ll") + conv;
          if (is_signed)
            Put(out, spec, va_arg(args, long long));
          else
            Put(out, spec, va_arg(args, unsigned long long));
        } else if (len == Length::kLong || len == Length::kSize || len == Length::kPtrDiff) {
          // On this platform long is 64-bit; the platform's own long is 32-bit (LONG is int).
          spec += std::wstring(len == Length::kLong ? L"" : L"l") + conv;
          // "%ld" thus becomes "%d" and takes 32 bits, while "%zd", "%Id" and "%td" become "%ld"
          // and take 64.
          if (len == Length::kLong) {
            if (is_signed)
              Put(out, spec, va_arg(args, int));
            else
              Put(out, spec, va_arg(args, unsigned));
          } else {
            if (is_signed)
              Put(out, spec, va_arg(args, long));
            else
              Put(out, spec, va_arg(args, unsigned long));
          }
        } else {
          // Short and char arguments arrive promoted to int; the h or hh makes the C library cut
          // them back, so "%hhx" with 0x1FF prints ff.
          spec += std::wstring(len == Length::kShort ? L"h" : len == Length::kChar ? L"hh" : L"") + conv;
          if (is_signed)
            Put(out, spec, va_arg(args, int));
          else
            Put(out, spec, va_arg(args, unsigned));
        }
        break;
      }
      case L'e':
      case L'E':
      case L'f':
      case L'F':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        if (len == Length::kLongDouble) {
          Put(out, spec + L'L' + conv, va_arg(args, long double));
        } else {
          Put(out, spec + conv, va_arg(args, double));
        }
        break;
      case L'c':
      case L'C': {
        // In a wide format %c is wide and %C narrow; h makes %c narrow and l makes %C wide. %s and
        // %S below follow the same rule.
        const bool narrow = conv == L'C' ? len != Length::kLong : len == Length::kShort;
        const int v = va_arg(args, int);
        // The step through unsigned char keeps a negative char from being sign-extended: the byte
        // 0xE9 becomes U+00E9.
        const wchar_t ch = narrow ? static_cast<wchar_t>(static_cast<unsigned char>(v)) : static_cast<wchar_t>(v);
        Put(out, spec + L"lc", static_cast<wint_t>(ch));
        break;
      }
      case L's':
      case L'S': {
        const bool narrow = conv == L'S' ? len != Length::kLong : len == Length::kShort;
        std::wstring text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          text = s ? vtl::win::FromUtf8(s) : L"(null)";
        } else {
          const wchar_t* s = va_arg(args, const wchar_t*);
          text = s ? s : L"(null)";
        }
        // The precision cuts the converted text, so "%.3hs" counts wide characters, not bytes. The
        // argument must be null-terminated even when a precision shortens it.
        Put(out, spec + L"ls", text.c_str());
        break;
      }
      case L'p': {
        // Upper-case hexadecimal, as wide as a pointer, without prefix.
        const auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // Flags and width from the format are dropped here, as spec is not used: with 8-byte
        // pointers 0x1234 gives 0000000000001234.
        Put(out, L"%0" + std::to_wstring(sizeof(void*) * 2) + L"llX", static_cast<unsigned long long>(v));
        break;
      }
      default:  // %n and anything unknown: copied as written, no argument taken
        out.append(start, p);
        break;
    }
  }
}

}  // namespace

// Copies exactly length characters, embedded nulls included, so text needs no terminator. Null
// text or a length of zero or less gives an empty string.
CString::CString(const wchar_t* text, int length) {
  if (text && length > 0) s_.assign(text, static_cast<size_t>(length));
}

CString::CString(const char* utf8) {
  if (utf8) s_ = vtl::win::FromUtf8(utf8);
}

int CString::Compare(const wchar_t* other) const {
  const int c = s_.compare(other ? other : L"");
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Null counts as empty. When one string is the start of the other, the shorter sorts first: "abc"
// against "ABCD" gives -1. Folding goes to lower case, so L'_' sorts before the letters.
int CString::CompareNoCase(const wchar_t* other) const {
  const std::wstring_view b = other ? other : L"";
  const size_t n = std::min(s_.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = FoldAscii(s_[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return s_.size() == b.size() ? 0 : s_.size() < b.size() ? -1 : 1;
}

void CString::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CString::AppendFormat(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(format, args);
  va_end(args);
}

// The result is built apart and moved in last, so an argument may point at this string's own text,
// as in s.Format(L"%s!", s.GetString()). The copy leaves the caller's args unread.
void CString::FormatV(const wchar_t* format, va_list args) {
  std::wstring out;
  va_list copy;
  va_copy(copy, args);
  FormatInto(out, format, copy);
  va_end(copy);
  s_ = std::move(out);
}

void CString::AppendFormatV(const wchar_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  FormatInto(s_, format, copy);
  va_end(copy);
}

CString CString::Left(int count) const { return Mid(0, count); }

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

// first is clamped before count, so len - first cannot be negative and substr cannot throw:
// "hello" with (3, 10) gives "lo", with (-2, 3) "hel". Left relies on this for counts out of
// range.
CString CString::Mid(int first, int count) const {
  const int len = GetLength();
  first = std::clamp(first, 0, len);
  count = std::clamp(count, 0, len - first);
  return CString(s_.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
  count = std::clamp(count, 0, GetLength());
  return CString(s_.substr(s_.size() - static_cast<size_t>(count)));
}

CString& CString::Trim() { return TrimRight().TrimLeft(); }

CString& CString::TrimLeft() {
  s_.erase(s_.begin(), std::find_if(s_.begin(), s_.end(), [](wchar_t c) { return !IsSpace(c); }));
  return *this;
}

CString& CString::TrimRight() {
  // base() of the reverse position lies just past the last character to keep; for a string of
  // blanks it is begin(), and everything goes.
  s_.erase(std::find_if(s_.rbegin(), s_.rend(), [](wchar_t c) { return !IsSpace(c); }).base(), s_.end());
  return *this;
}

CString& CString::Trim(wchar_t ch) { return TrimRight(ch).TrimLeft(ch); }

CString& CString::TrimLeft(wchar_t ch) {
  s_.erase(0, std::min(s_.find_first_not_of(ch), s_.size()));
  return *this;
}

CString& CString::TrimRight(wchar_t ch) {
  const size_t last = s_.find_last_not_of(ch);
  // For "xx--" and L'-' last is 1 and the erase starts at 2; if the string holds nothing but ch,
  // it starts at 0.
  s_.erase(last == std::wstring::npos ? 0 : last + 1);
  return *this;
}

int CString::Find(wchar_t ch, int start) const {
  if (start < 0 || start > GetLength()) return -1;
  const size_t at = s_.find(ch, static_cast<size_t>(start));
  return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

// The index returned counts from the beginning of the string, not from start. A start equal to the
// length is allowed, and an empty sub is found at start itself.
int CString::Find(const wchar_t* sub, int start) const {
  if (!sub || start < 0 || start > GetLength()) return -1;
  const size_t at = s_.find(sub, static_cast<size_t>(start));
  return at == std::wstring::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(wchar_t ch) const {
  const size_t at = s_.rfind(ch);
  return at == std::wstring::npos ? -1 : static_cast<int>(at);
}
