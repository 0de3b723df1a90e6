/*
 * Checks how URL text is split into scheme, host, port, path and query. One table feeds both the
 * narrow and the wide class, and further tests cover printing, length-bounded text and null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "zktmux/url.h"

namespace {

// Text without "://" yields no parts at all. With the file scheme a colon stays in the host and
// "?" stays in the path. Escapes are decoded by path() and query(), while broken ones such as
// "%zz" or a trailing "%2" are kept as written.
TEST(Url, Parts) {
  struct {
    const char* text;
    const char *scheme, *host, *port, *path, *query;
  } cases[] = {
      {"rtmp://server:1935/live/app?x=1", "rtmp", "server", "1935", "live/app", "x=1"},
      {"rtmp://server/live", "rtmp", "server", "", "live", ""},
      {"rtmp://server", "rtmp", "server", "", "", ""},
      {"rtmp://server:1935", "rtmp", "server", "1935", "", ""},
      {"rtmp://server:1935/", "rtmp", "server", "1935", "", ""},
      {"rtmp://server/?q", "rtmp", "server", "", "", "q"},
      {"FILE://c:/dir/name.txt", "FILE", "c:", "", "dir/name.txt", ""},
      {"file://host", "file", "host", "", "", ""},
      {"file://h/a?b:1", "file", "h", "", "a?b:1", ""},
      {"server/live", "", "", "", "", ""},
      {"rtmp:/server/live", "", "", "", "", ""},
      {"rtmp://", "rtmp", "", "", "", ""},
      {"", "", "", "", "", ""},
      {"http://a/b%20c?d%3De", "http", "a", "", "b c", "d=e"},
      {"x://a/a%2", "x", "a", "", "a%2", ""},
      {"x://a/a%zz1", "x", "a", "", "a%zz1", ""},
      {"x://a/a%", "x", "a", "", "a%", ""},
      {"x://a/%4a%4A", "x", "a", "", "JJ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Url u(c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
    // Widening character by character is correct because the table holds ASCII text alone.
    std::wstring wide(c.text, c.text + std::strlen(c.text));
    WideUrl w(wide.c_str());
    EXPECT_EQ(w.scheme_length(), std::strlen(c.scheme));
    EXPECT_EQ(w.scheme(), std::wstring(c.scheme, c.scheme + std::strlen(c.scheme)));
    // Compared with the narrow class rather than with c.path, which is decoded: "b%20c" has 5
    // characters as written but 3 once decoded.
    EXPECT_EQ(w.path_length(), u.path_part().length);
  }
}

TEST(Url, PrintsPartsAsWritten) {
  std::ostringstream os;
  os << Url("rtmp://server/live");
  EXPECT_EQ(os.str(), "scheme=\"rtmp\" host=\"server\" port=\"\" path=\"live\" query=\"\"");
  std::ostringstream os2;
  os2 << Url("rtmp://h:1/a%20b?c");
  EXPECT_EQ(os2.str(), "scheme=\"rtmp\" host=\"h\" port=\"1\" path=\"a%20b\" query=\"c\"");
}

TEST(Url, LengthBoundedTextIsNotReadPastItsEnd) {
  const char text[] = "rtmp://server:1935/live";
  // The next character in the array is the colon before 1935, so reading past the bound would show
  // up as a port.
  Url u(text, 13);  // "rtmp://server"
  EXPECT_EQ(u.host(), "server");
  EXPECT_EQ(u.port_length(), 0u);
  Url null_text(nullptr);
  EXPECT_EQ(null_text.scheme(), "");
}

}  // namespace
