/*
 * Writes small ZKT files to temporary paths, one sound and the others each broken in one place,
 * and checks how many tags the reader yields and which error it leaves.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "../tools/zkt_reader.h"

using rtmp_tools::ZktReader;
using rtmp_tools::ZktTag;

namespace {

// The explicit length 13 keeps the zero bytes, which would otherwise end the string: nine header
// bytes and the zero size before the first tag.
std::string Header() { return std::string("ZKT\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13); }
// The time stamp's top byte follows its low three, so 0x01020304 is stored as 02 03 04 01. The
// trailing size is 11 plus the body, 14 for "abc"; a prev_delta other than 0 makes it wrong.
std::string Tag(uint8_t type, uint32_t ts, const std::string& body, uint32_t prev_delta = 0) {
  std::string t;
  t += char(type);
  const uint32_t n = uint32_t(body.size());
  t += char(n >> 16);
  t += char(n >> 8);
  t += char(n);
  t += char(ts >> 16);
  t += char(ts >> 8);
  t += char(ts);
  t += char(ts >> 24);
  t += std::string(3, '\0');
  t += body;
  const uint32_t p = 11 + n + prev_delta;
  t += char(p >> 24);
  t += char(p >> 16);
  t += char(p >> 8);
  t += char(p);
  return t;
}

}  // namespace

TEST(ZktReader, ReadsTagsAndRefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t tags;
    const char* error;  // substring, "" for a clean end
  } cases[] = {
      {"good", Header() + Tag(9, 0x01020304, "abc") + Tag(8, 5, ""), 2, ""},
      {"wrong signature", "FLV" + Header().substr(3) + Tag(9, 0, "a"), 0, "not a ZKT file"},
      {"short header", "ZKT\x01", 0, "shorter than its header"},
      {"truncated tag header", Header() + Tag(9, 0, "a") + "\x09\x00", 1, "truncated tag header"},
      {"truncated body", Header() + Tag(9, 0, "abcdef").substr(0, 14), 0, "truncated tag body"},
      {"previous size mismatch", Header() + Tag(9, 0, "abc", 1), 0, "previous tag size mismatch"},
  };
  for (const auto& c : cases) {
    char path[] = "/tmp/vtl-zkt-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    close(fd);
    ZktReader r;
    std::string err;
    size_t n = 0;
    ZktTag t;
    if (r.Open(path, &err)) {
      while (r.Next(&t, &err)) {
        if (n == 0 && std::string(c.name) == "good") {
          EXPECT_EQ(t.type, 9);
          EXPECT_EQ(t.timestamp, 0x01020304u);
          EXPECT_EQ(std::string(t.body.begin(), t.body.end()), "abc");
        }
        // A tag whose trailing size is wrong must not get here: the reader has to check it before
        // handing the tag over.
        ++n;
      }
    }
    EXPECT_EQ(n, c.tags) << c.name;
    // Next returns false both at the end of the file and on an error; only an empty err tells a
    // clean end.
    if (*c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
    unlink(path);
  }
}
