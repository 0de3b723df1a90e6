/*
 * Runs ClientUrl over a table of URL strings and checks the host, port and path it yields,
 * malformed input included.
 */
#include <gtest/gtest.h>

#include "rtmp/client_url.h"

using vtl::rtmp::ClientUrl;

TEST(ClientUrl, SplitsEveryForm) {
  struct Case {
    const char* url;
    // The last colon starts the port, so "h:1:2" gives host "h:1" and port 2. Empty where the text
    // is kept as a path.
    const char* host;
    // -1 when an rtmp or rtmps URL names no port; a non-numeric port such as "x" reads as 0.
    int port;
    const char* path;
  } cases[] = {
      {"rtmp://h/live/x", "h", -1, "/live/x"},
      {"rtmp://h:1936/live/x", "h", 1936, "/live/x"},
      {"RTMPT://h:1:2/app", "h:1", 2, "/app"},
      {"rtmps://example.org", "example.org", -1, ""},
      {"http://web.example.com/a/b", "web.example.com", 80, "/a/b"},
      {"https://h:8443/", "h", 8443, "/"},
      {"ftp://f:x/p", "f", 0, "/p"},
      {"rtmp://h:-5/a", "h", -5, "/a"},
      {"file:///C|/My%20Dir/f.txt", "", 80, "C:\\My Dir\\f.txt"},
      {"file:///C|/bad%2", "", 80, "C:\\bad"},
      {"//media.example.com/app/inst", "media.example.com", 80, "/app/inst"},
      {"//192.168.1.2/share", "", 80, "//192.168.1.2/share"},
      {"\\\\10.1.2.3\\x", "", 80, "\\\\10.1.2.3\\x"},
      {"//8.8.8.8/x", "8.8.8.8", 80, "/x"},
      {"//nodots/x", "", 80, "//nodots/x"},
      {"rtmp://h//other.example.net/app", "other.example.net", -1, "/app"},
      {"plain text", "", 80, "plain text"},
      {"", "", 80, ""},
  };
  for (const auto& c : cases) {
    ClientUrl u(c.url);
    EXPECT_EQ(u.host(), c.host) << c.url;
    EXPECT_EQ(u.port(), c.port) << c.url;
    EXPECT_EQ(u.path(), c.path) << c.url;
  }
  // A null URL must construct and leave the path empty, as "" does.
  ClientUrl n(nullptr);
  EXPECT_EQ(n.path(), "");
}
