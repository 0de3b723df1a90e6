// CString: the wide text type of the engine and its dialogs, with the operations they use.
// Positions and lengths are in wide characters and clamp as the platform's own string does:
// Left(-1) is empty, Mid(99) of a shorter string is empty, never an error.
//
// Format follows the platform's rules for wide formats, not the C library's: %s and %c take
// wide text, %S, %hs and %C narrow (UTF-8) text, %ls and %lc wide; %I64d, %I64u, %I64x take
// 64-bit numbers. Numbers are written in the C locale whatever the process's locale. A
// conversion it does not know is copied as it stands, and %n is refused the same way.
#pragma once

#include <compare>
#include <cstdarg>
#include <string>
#include <string_view>

class CString {
 public:
  CString() = default;
  CString(const wchar_t* text) : s_(text ? text : L"") {}  // NOLINT: converts as the platform's does
  CString(const wchar_t* text, int length);
  CString(wchar_t ch, int repeat = 1) : s_(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}
  CString(std::wstring text) : s_(std::move(text)) {}  // NOLINT
  CString(const char* utf8);                           // NOLINT

  operator const wchar_t*() const { return s_.c_str(); }  // NOLINT
  const wchar_t* GetString() const { return s_.c_str(); }
  const std::wstring& str() const { return s_; }

  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  wchar_t GetAt(int i) const { return s_.at(static_cast<size_t>(i)); }
  wchar_t operator[](int i) const { return GetAt(i); }
  void SetAt(int i, wchar_t ch) { s_.at(static_cast<size_t>(i)) = ch; }

  CString& operator+=(const CString& s) {
    s_ += s.s_;
    return *this;
  }
  CString& operator+=(const wchar_t* s) {
    if (s) s_ += s;
    return *this;
  }
  CString& operator+=(wchar_t ch) {
    s_ += ch;
    return *this;
  }
  friend CString operator+(CString a, const CString& b) { return a += b; }
  friend CString operator+(CString a, const wchar_t* b) { return a += b; }
  friend CString operator+(const wchar_t* a, const CString& b) { return CString(a) += b; }
  friend CString operator+(CString a, wchar_t b) { return a += b; }
  friend CString operator+(wchar_t a, const CString& b) { return CString(a) += b; }

  // Ordinal comparison; the no-case one folds ASCII letters only.
  int Compare(const wchar_t* other) const;
  int CompareNoCase(const wchar_t* other) const;
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, const wchar_t* b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const CString& a, const CString& b) { return a.Compare(b) <=> 0; }
  friend std::strong_ordering operator<=>(const CString& a, const wchar_t* b) { return a.Compare(b) <=> 0; }

  void Format(const wchar_t* format, ...);
  void AppendFormat(const wchar_t* format, ...);
  void FormatV(const wchar_t* format, va_list args);
  void AppendFormatV(const wchar_t* format, va_list args);

  CString Left(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Right(int count) const;

  // White space (space, tab, CR, LF, VT, FF), or every leading/trailing `ch`.
  CString& Trim();
  CString& TrimLeft();
  CString& TrimRight();
  CString& Trim(wchar_t ch);
  CString& TrimLeft(wchar_t ch);
  CString& TrimRight(wchar_t ch);

  // Position of the first match at or after `start`, of the last `ch`; -1 when none.
  int Find(wchar_t ch, int start = 0) const;
  int Find(const wchar_t* sub, int start = 0) const;
  int ReverseFind(wchar_t ch) const;

 private:
  std::wstring s_;
};
