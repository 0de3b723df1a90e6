// Text conversion. In-process text is wchar_t (UTF-32 on this platform); narrow text is UTF-8,
// and the "ANSI code page" of Win32-shaped code is UTF-8 too. Bytes that leave the process as
// UTF-16 are encoded little-endian explicitly. Invalid input never fails: each bad sequence
// becomes U+FFFD (or "?" where the target has no room for it).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "win/types.h"

namespace vtl::win {

std::string ToUtf8(std::wstring_view text);
// Malformed UTF-8 reads as DecodeUtf8 reads it: one U+FFFD per bad byte.
std::wstring FromUtf8(std::string_view text);
// The one UTF-8 decoder of the program: the character at the start of `bytes` (not empty) into
// `c`. A malformed sequence gives one U+FFFD per bad byte and loses nothing around it: a byte
// that cannot start a character takes one byte, and so does the lead of a sequence that breaks
// off (decoding goes on at the byte after it). Overlong forms, surrogates and values above
// U+10FFFF break off at their second byte. Answers the bytes taken; 0 when the character is cut
// off by the end of `bytes` and `more` says more bytes may follow (a stream read in parts).
size_t DecodeUtf8(std::string_view bytes, bool more, char32_t* c);
// The longest start of UTF-8 text that fits in max_bytes without cutting a character in two.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);
// UTF-16LE bytes without a byte-order mark.
std::string EncodeUtf16LE(std::wstring_view text);
// Decodes UTF-16LE bytes; an odd trailing byte and unpaired surrogates become U+FFFD.
std::wstring DecodeUtf16LE(std::string_view bytes);

// printf-style formatting in the C locale whatever locale the process has set for its text:
// numbers written into files and logs, and the texts laid out with a fixed format, always carry
// '.' as the decimal separator and no digit grouping, so that they read back the same
// everywhere. Any length; an invalid format gives the empty text.
std::wstring FormatC(const wchar_t* format, ...);
std::wstring VFormatC(const wchar_t* format, va_list args);
std::string VFormatC(const char* format, va_list args);

// True for the characters a terminal acts on rather than shows: C0 controls other than tab,
// line feed and carriage return, DEL and the C1 controls.
inline bool IsTerminalControl(wchar_t c) {
  return (c >= 0 && c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || (c >= 0x7F && c <= 0x9F);
}
// The text with each such character written as \xNN: text from a profile or a peer printed on a
// terminal cannot move its cursor or rewrite its screen, and a NUL cannot cut it short.
std::wstring EscapeControls(std::wstring_view text);

}  // namespace vtl::win

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Win32 shapes: src_len -1 means NUL-terminated (the NUL is converted and counted); dst_len 0
// asks for the needed length. Returns 0 with ERROR_INSUFFICIENT_BUFFER when dst is too small,
// ERROR_INVALID_PARAMETER for bad arguments or a code page other than CP_ACP/CP_UTF8.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst, int dst_len);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst, int dst_len,
                        LPCSTR default_char, LPBOOL used_default_char);
