// Small helpers shared by the profile readers, the metadata editor, the session table and the
// console status display.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The stream-metadata keys the engine writes itself; user metadata may not use them.
extern const std::array<const wchar_t*, 18> kReservedMetadataKeys;
bool is_reserved_metadata_key(std::wstring key);

// True and the value when every character is one of "-0.123456789" and the leading integer is
// non-negative and fits in 32 bits; the empty text gives 0. Otherwise false, `out` untouched.
bool parse_unsigned(const std::wstring& text, int32_t& out);

namespace vtl {

// The platform's text-to-integer conversion: leading white space, an optional sign, then decimal
// digits up to the first other character; no digits gives 0. Values beyond the 32-bit range
// saturate and set `out_of_range`.
struct IntText {
  int32_t value = 0;
  bool out_of_range = false;
};
IntText text_to_int(std::wstring_view text);
// Leading white space skipped, then a decimal number with '.' as separator (any locale) and an
// optional exponent; reading stops at the first character that cannot continue it; none gives 0.
double text_to_double(std::wstring_view text);

// A server URL compares without case in its scheme and host only: RTMP servers match the
// application and stream path as written, so the path keeps its case. Session identifiers
// and launch keys are built from URLs in this form.
void lower_scheme_and_host(std::wstring& url);

}  // namespace vtl

// Blanks the n whole lines above the cursor's line and moves the cursor up n lines, keeping its
// column. With n = 0 only tests that standard output is a terminal.
bool console_clear_lines(int32_t n);
bool console_width(int32_t& out);
bool os_major_version(int32_t& out);

// Set during static initialisation: whether the most significant byte of a 32-bit integer comes
// first in memory.
extern bool host_is_big_endian;
void init_host_is_big_endian();
