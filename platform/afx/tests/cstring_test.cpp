// CString's operations as the engine uses them, each a table of cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "afx/afxstr.h"

namespace {

// Forwards its variadic arguments to FormatV, so a table row can hold the finished string. No
// parameter types are declared for the arguments, so each call has to pass exactly the types its
// format names.
CString Fmt(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  CString s;
  s.FormatV(format, args);
  va_end(args);
  return s;
}

// The row owns its result, computed while the table is being built, and borrows the expected text,
// which has to outlive the row.
struct Case {
  CString got;
  const wchar_t* want;
};

// All rows share one EXPECT line, so the index in the message is what identifies the failing row.
// EXPECT_EQ doesn't stop the loop, and later rows still run.
void Check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(cases[i].got.str(), cases[i].want) << "case " << i;
}

}  // namespace

TEST(CString, FormatTakesWideTextForPercentSAndNarrowForCapitalS) {
  // A variadic call applies no conversion operator, so the rows below turn this object into a
  // pointer explicitly, once by GetString and once by cast.
  const CString key = L"rtmp://h/app+cam";
  // Starred fields take their numbers from the arguments first: in the %*d|%.*f row, 4 is the
  // width for 7 and 2 the precision for 3.14159. In %05.1f%%, 12.3 has four characters, so one
  // zero pads it to five before the literal percent sign.
  const Case cases[] = {
      {Fmt(L"%d", 42), L"42"},
      {Fmt(L"%d", -7), L"-7"},
      {Fmt(L"%x", static_cast<unsigned>(-2147467259)), L"80004005"},  // E_FAIL as the log prints it
      {Fmt(L"Failed with error %x:%s", 0x80070002u, L"expr"), L"Failed with error 80070002:expr"},
      {Fmt(L"[%s] and [%s]", key.GetString(), static_cast<const wchar_t*>(key)),
       L"[rtmp://h/app+cam] and [rtmp://h/app+cam]"},
      {Fmt(L"%S|%hs|%ls", "n\xc3\xa4rrow", "h", L"wide"), L"n\u00e4rrow|h|wide"},
      {Fmt(L"%c%C%lc", L'\u00e9', 'a', L'z'), L"\u00e9az"},
      {Fmt(L"%5s|%-4s|%.2s", L"ab", L"c", L"xyz"), L"   ab|c   |xy"},
      {Fmt(L"%*d|%.*f", 4, 7, 2, 3.14159), L"   7|3.14"},
      {Fmt(L"%05.1f%%", 12.345), L"012.3%"},
      {Fmt(L"%I64d %I64u %llx", INT64_MIN, UINT64_MAX, 0xABCull), L"-9223372036854775808 18446744073709551615 abc"},
      {Fmt(L"%ld %lu", -5, 4000000000u), L"-5 4000000000"},  // the platform's long is 32-bit
      {Fmt(L"%zu %Iu", static_cast<size_t>(12), static_cast<size_t>(13)), L"12 13"},
      {Fmt(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
      {Fmt(L"%p", reinterpret_cast<void*>(0xBEEF)), sizeof(void*) == 8 ? L"000000000000BEEF" : L"0000BEEF"},
      {Fmt(L"%.2f %g", 0.5, 1e20), L"0.50 1e+20"},
      {Fmt(L"%n and %q stay", 1), L"%n and %q stay"},  // no argument is taken for them
      {Fmt(L"trailing %"), L"trailing %"},
      {Fmt(nullptr), L""},
  };
  Check(cases, std::size(cases));

  // Format replaces the old "a" with "1", while AppendFormat keeps that and adds "+b".
  CString s = L"a";
  s.Format(L"%d", 1);
  s.AppendFormat(L"+%s", L"b");
  EXPECT_EQ(s.str(), L"1+b");
}

TEST(CString, LeftMidRightClampLikeThePlatformString) {
  const CString s = L"clip.zkt";
  // A negative start becomes 0 without shortening the count: Mid(-2, 3) gives three characters,
  // not one. Starting at the length, 8, or beyond it gives an empty string.
  const Case cases[] = {
      {s.Left(4), L"clip"}, {s.Left(0), L""},          {s.Left(-3), L""},          {s.Left(99), L"clip.zkt"},
      {s.Mid(5), L"zkt"},   {s.Mid(5, 2), L"zk"},      {s.Mid(-2, 3), L"cli"},     {s.Mid(8), L""},
      {s.Mid(20), L""},     {s.Mid(2, 99), L"ip.zkt"}, {s.Mid(3, -1), L""},        {s.Right(3), L"zkt"},
      {s.Right(0), L""},    {s.Right(-1), L""},        {s.Right(50), L"clip.zkt"},
  };
  Check(cases, std::size(cases));
}

TEST(CString, TrimsWhiteSpaceOrOneCharacter) {
  struct T {
    const wchar_t* in;
    // The empty parameter list in this type picks the white-space overloads over those taking a
    // character.
    CString& (CString::*op)();
    const wchar_t* want;
  } cases[] = {{L"  a b \t\r\n", &CString::Trim, L"a b"},
               {L" \t a ", &CString::TrimLeft, L"a "},
               {L" a \n", &CString::TrimRight, L" a"},
               {L" \t\n ", &CString::Trim, L""},
               {L"", &CString::Trim, L""},
               {L"\u00a0x", &CString::Trim, L"\u00a0x"}};
  for (const T& c : cases) {
    CString s = c.in;
    EXPECT_EQ((s.*c.op)().str(), c.want) << static_cast<const wchar_t*>(s);
  }
  // A whole run of the character goes, not just one: both trailing backslashes after Videos are
  // removed, while the one after C: stays.
  struct C {
    const wchar_t* in;
    int side;  // -1 left, 0 both, 1 right
    wchar_t ch;
    const wchar_t* want;
  } chars[] = {{L"C:\\Videos\\\\", 1, L'\\', L"C:\\Videos"},
               {L"\\\\x\\", -1, L'\\', L"x\\"},
               {L"..a..", 0, L'.', L"a"},
               {L"....", 0, L'.', L""},
               {L"abc", 1, L'\\', L"abc"}};
  for (const C& c : chars) {
    CString s = c.in;
    if (c.side < 0) s.TrimLeft(c.ch);
    if (c.side > 0) s.TrimRight(c.ch);
    if (c.side == 0) s.Trim(c.ch);
    EXPECT_EQ(s.str(), c.want) << c.in;
  }
}

TEST(CString, ComparesOrdinallyAndWithoutCaseForAsciiLetters) {
  // Results must be exactly -1, 0 or 1, not just the right sign. "Z" (0x5A) sorts before "a"
  // (0x61) exactly, but after it once case is ignored; U+00C4 and U+00E4 stay different both ways.
  struct T {
    const wchar_t *a, *b;
    int exact, no_case;
  } cases[] = {{L"clip.ZKT", L"clip.zkt", -1, 0},
               {L"abc", L"abd", -1, -1},
               {L"b", L"a", 1, 1},
               {L"ab", L"abc", -1, -1},
               {L"", L"", 0, 0},
               {L"\u00c4", L"\u00e4", -1, -1},
               {L"Z", L"a", -1, 1}};
  for (const T& c : cases) {
    const CString a = c.a;
    EXPECT_EQ(a.Compare(c.b), c.exact) << c.a << " " << c.b;
    EXPECT_EQ(a.CompareNoCase(c.b), c.no_case) << c.a << " " << c.b;
    // The operators have no column of their own and must agree with Compare. The last check puts
    // the raw pointer on the left.
    EXPECT_EQ(a == c.b, c.exact == 0);
    EXPECT_EQ(a != CString(c.b), c.exact != 0);
    EXPECT_EQ(a < c.b, c.exact < 0);
    EXPECT_EQ(c.b > a, c.exact < 0);
  }
  // Null compares equal to an empty string and unequal to one with text.
  EXPECT_EQ(CString().Compare(nullptr), 0);
  EXPECT_TRUE(CString(L"x") != nullptr);
}

TEST(CString, BuildsFindsAndConverts) {
  CString s(L"rtmp://host/app", 4);
  EXPECT_EQ(s.str(), L"rtmp");
  s += L"://";
  s += CString("h\xc3\xb6st");  // narrow text is UTF-8
  s += L'/';
  EXPECT_EQ(s.str(), L"rtmp://h\u00f6st/");
  // The first + needs s as an operand, since two bare literals can't be added.
  EXPECT_EQ((L"[" + s + L"]" + L'!').str(), L"[rtmp://h\u00f6st/]!");
  EXPECT_EQ(CString(L'-', 3).str(), L"---");
  EXPECT_EQ(CString(L'-', -1).str(), L"");
  EXPECT_EQ(CString(static_cast<const wchar_t*>(nullptr)).GetLength(), 0);
  EXPECT_TRUE(CString().IsEmpty());
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(s)), s.str());
  // 4 for rtmp, 3 for ://, 4 for the host and 1 for the slash; the two UTF-8 bytes C3 B6 became
  // one character.
  EXPECT_EQ(s.GetLength(), 12);
  EXPECT_EQ(s[7], L'h');

  const CString path = L"C:\\My Videos\\clip.0.zkt";
  // Positions count from the start of the string even when the search begins later, so Find from 3
  // returns 12. A start of -1 finds nothing, although C stands at 0; unlike in Mid, it isn't moved
  // up to 0.
  struct F {
    int got, want;
  } finds[] = {{path.Find(L'\\'), 2},        {path.Find(L'\\', 3), 12},    {path.Find(L"clip"), 13},
               {path.Find(L"zkm"), -1},      {path.Find(L'.', 99), -1},    {path.Find(L'C', -1), -1},
               {path.ReverseFind(L'.'), 19}, {path.ReverseFind(L'#'), -1}, {path.Find(L""), 0}};
  for (size_t i = 0; i < std::size(finds); ++i) EXPECT_EQ(finds[i].got, finds[i].want) << "find " << i;
  // The extension change of the session start, spelled with these operations.
  CString file = path.Left(path.ReverseFind(L'.')) + L".zkm";
  EXPECT_EQ(file.str(), L"C:\\My Videos\\clip.0.zkm");
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
}
