/*
 * Parses numbers and URL text, recognises reserved metadata keys, and asks the host about its
 * terminal, system release and byte order. The functions are small and independent, except that
 * parse_unsigned builds on text_to_int and its range flag. Those with an out parameter return
 * false on failure and leave it untouched. The only state kept is the byte order flag, set by a
 * static initialiser at the end.
 */
#include "profile/system.h"

#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "profile/values.h"

// The size must match the list: a larger one would leave null pointers at the end for the
// comparison in is_reserved_metadata_key.
const std::array<const wchar_t*, 18> kReservedMetadataKeys = {
    L"creationdate",     L"duration",        L"lastkeyframetimestamp",
    L"lasttimestamp",    L"presetname",      L"videodevice",
    L"framerate",        L"width",           L"height",
    L"videocodecid",     L"videodatarate",   L"videokeyframe_frequency",
    L"audiodevice",      L"audiosamplerate", L"audiochannels",
    L"audioinputvolume", L"audiocodecid",    L"audiodatarate"};

bool is_reserved_metadata_key(std::wstring key) {
  for (const wchar_t* k : kReservedMetadataKeys)
    if (equals_ignore_ascii_case(k, key)) return true;
  return false;
}

namespace {
bool is_c_space(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
}  // namespace

namespace vtl {

// Reads leading space, one optional sign and digits, then ignores the rest: "12abc" gives 12, and
// text without digits gives 0 with no range flag.
IntText text_to_int(std::wstring_view t) {
  size_t i = 0;
  while (i < t.size() && is_c_space(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  int64_t v = 0;
  bool overflow = false;
  for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
    if (!overflow) {
      v = v * 10 + (t[i] - L'0');
      // Stopping here keeps v small enough that the next multiplication by ten cannot overflow 64
      // bits; the remaining digits are only skipped.
      if (v > int64_t{1} << 32) overflow = true;  // far enough beyond either bound
    }
  }
  if (negative) v = -v;
  IntText r;
  if (overflow || v > std::numeric_limits<int32_t>::max()) {
    r.value = negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    r.out_of_range = true;
  } else if (v < std::numeric_limits<int32_t>::min()) {
    r.value = std::numeric_limits<int32_t>::min();
    r.out_of_range = true;
  } else {
    r.value = static_cast<int32_t>(v);
  }
  return r;
}

double text_to_double(std::wstring_view t) {
  size_t i = 0;
  while (i < t.size() && is_c_space(t[i])) ++i;
  std::string s;
  bool negative = false;
  // The sign is taken by hand because from_chars accepts no plus sign.
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  for (; i < t.size() && t[i] > 0 && t[i] < 0x7F; ++i) s.push_back(static_cast<char>(t[i]));
  double v = 0.0;
  // from_chars reads the longest valid prefix, in the C locale whatever the user's locale is. A
  // number starts with a digit or the point: the words "inf", "infinity" and "nan", which
  // from_chars also takes, are no number here.
  const bool number = !s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '.');
  if (number) std::from_chars(s.data(), s.data() + s.size(), v);
  return negative ? 0.0 - v : v;  // a sign before no number is still 0, not -0
}

void lower_scheme_and_host(std::wstring& url) {
  const size_t scheme_end = url.find(L"://");
  const size_t host_start = scheme_end == std::wstring::npos ? 0 : scheme_end + 3;
  // The search starts after "://" so that its slashes do not end the host. Path and query keep
  // their case.
  const size_t end = std::min(url.find_first_of(L"/?", host_start), url.size());
  for (size_t i = 0; i < end; ++i)
    if (url[i] >= L'A' && url[i] <= L'Z') url[i] = static_cast<wchar_t>(url[i] - L'A' + L'a');
}

}  // namespace vtl

using vtl::IntText;
using vtl::text_to_int;

// The character check admits minus and point, but text_to_int stops at them: "12.7" gives 12, "-0"
// and empty text give 0, and "-5" fails.
bool parse_unsigned(const std::wstring& text, int32_t& out) {
  for (wchar_t c : text)
    if (std::wstring_view(L"-0.123456789").find(c) == std::wstring_view::npos) return false;
  IntText v = text_to_int(text);
  if (v.out_of_range || v.value < 0) return false;
  out = v.value;
  return true;
}

bool console_clear_lines(int32_t n) {
  if (n < 0 || !isatty(STDOUT_FILENO)) return false;
  if (n == 0) return true;
  // Cursor up keeps the column; erase-line blanks the whole line without moving the cursor.
  std::string seq;
  for (int32_t i = 0; i < n; ++i) seq += "\x1b[1A\x1b[2K";
  size_t done = 0;
  // A write may accept only part of the bytes, so the loop continues from where it stopped.
  while (done < seq.size()) {
    ssize_t w = ::write(STDOUT_FILENO, seq.data() + done, seq.size() - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool console_width(int32_t& out) {
  if (!isatty(STDOUT_FILENO)) return false;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  out = ws.ws_col;
  return true;
}

bool os_major_version(int32_t& out) {
  utsname u{};
  if (uname(&u) != 0) return false;
  // Only the leading digits count: "6.1.0" gives 6. The bound in the loop prevents overflow.
  int32_t major = 0;
  const char* p = u.release;
  while (*p >= '0' && *p <= '9' && major < 100000) major = major * 10 + (*p++ - '0');
  if (major < 3) return false;
  out = major;
  return true;
}

bool host_is_big_endian = false;

void init_host_is_big_endian() {
  const uint32_t one = 1;
  // The lowest-addressed byte of 1 is 1 on a little-endian host and 0 on a big-endian one.
  unsigned char first;
  std::memcpy(&first, &one, 1);
  host_is_big_endian = first == 0;
}

namespace {
// The comma expression runs the detection during static initialisation. Initialisers in other
// source files may run earlier and would still see false.
const bool kEndianInitialised = (init_host_is_big_endian(), true);
}  // namespace
