/*
 * Runs the ZKT reader over a small file built in memory, first whole and then damaged, and checks
 * both the tags it yields and the error text it leaves. SmallFile supplies the bytes for most
 * tests, and CountTags reduces a read to a tag count plus an error. The header has to be read
 * before the first tag. Next returns false at the end as well as on an error, so the tests tell
 * the two apart by whether the error string is empty. File mapping and the AMF0 text form are
 * tested separately.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "zktmux_testing/media_fixtures.h"
#include "test_util.h"
#include "zktmux/zkt_format.h"
#include "zktmux/zkt_reader.h"

using namespace vtl::zktmux::zkt;

namespace {

std::vector<uint8_t> SmallFile() {
  std::vector<uint8_t> f;
  auto h = FileHeader(true, true);
  f.insert(f.end(), h.begin(), h.end());
  // Appends one tag: an 11-byte header, the body, then the size of both as four big-endian bytes.
  // The 4-byte audio body below gives 11 + 4 = 15, stored as 00 00 00 0F.
  auto add = [&f](BYTE type, uint32_t time, const std::vector<uint8_t>& body) {
    BYTE th[kTagHeaderSize];
    TagHeader(th, type, static_cast<uint32_t>(body.size()), time);
    f.insert(f.end(), th, th + 11);
    f.insert(f.end(), body.begin(), body.end());
    uint32_t prev = static_cast<uint32_t>(11 + body.size());
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(prev >> s));
  };
  ZktScriptObject* md = nullptr;
  ZktScriptObject::Create(&md);
  md->SetNumber("duration", 1.5);
  md->SetString("creationdate", "Wed Jan 02 02:03:55 1980\n");
  std::string body = OnMetaDataBody(*md);
  md->Release();
  add(kTagScript, 0, std::vector<uint8_t>(body.begin(), body.end()));
  add(kTagAudio, 0, HexBytes("AF 00 1210"));
  // 0x01020304 is 16909060, more than 24 bits can hold, so the time only survives if its top byte
  // is stored and read back too. The next tag goes back to 40, so the reader must not insist on
  // rising times.
  add(kTagVideo, 0x01020304, HexBytes("17 01 000000 00000002 6588"));
  add(kTagVideo, 40, HexBytes("14 08 AABB"));
  return f;
}

// Tags read after the header until the end or the first error (with `trailers`, a bad
// previous-tag size is one); -1 when the header is refused.
int CountTags(const uint8_t* data, size_t size, std::string* err, bool trailers = false) {
  ZktReader r(data, size);
  FileHeaderInfo h;
  if (!r.ReadHeader(&h, err)) return -1;
  TagInfo t;
  int n = 0;
  while (r.Next(&t, err) && (!trailers || CheckTrailer(t, err))) ++n;
  // A tag counts only after its trailer has passed, so with `trailers` a wrong size behind the
  // fourth tag gives 3.
  return n;
}

TEST(ZktReader, DescribesEveryTag) {
  auto f = SmallFile();
  ZktReader r(f.data(), f.size());
  FileHeaderInfo h;
  std::string err;
  ASSERT_TRUE(r.ReadHeader(&h, &err)) << err;
  EXPECT_EQ(DescribeHeader(h), "header signature=ZKT version=1 flags=0x05 audio video header_size=9 prev0=0");
  std::vector<std::string> lines;
  TagInfo t;
  while (r.Next(&t, &err)) lines.push_back(DescribeTag(t));
  EXPECT_TRUE(err.empty()) << err;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("script"), std::string::npos);
  // creationdate is expected first although SmallFile sets duration first: the text does not
  // follow the order of the Set calls.
  EXPECT_NE(lines[0].find("\"onMetaData\" [2]{creationdate: \"Wed Jan 02 02:03:55 1980\\n\", duration: 1.5}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("audio size=4 time=0 codec=0xAF AAC 44100 16bit stereo seqhdr"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("time=16909060 codec=0x17 AVC key nalu cts=0"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("codec=0x14 VP6 key adjust=0x08 bytes=1408AABB"), std::string::npos) << lines[3];
}

TEST(ZktReader, TruncationsAndBadInputAreReported) {
  auto f = SmallFile();
  // Cut inside the last tag's body: three tags read, then an error.
  std::string err;
  // Six bytes are the 4-byte trailer plus half of the last tag's 4-byte body.
  EXPECT_EQ(CountTags(f.data(), f.size() - 6, &err), 3);
  EXPECT_NE(err.find("claims"), std::string::npos);

  // A file ending inside a tag header: the whole tags before it are read, then an error.
  auto cut_header = f;
  // Two bytes cannot hold the 11-byte tag header, and the offset reported is where that header
  // begins, which is the old file size.
  cut_header.insert(cut_header.end(), {0x09, 0x00});
  EXPECT_EQ(CountTags(cut_header.data(), cut_header.size(), &err), 4);
  EXPECT_NE(err.find("truncated tag header at offset " + std::to_string(f.size())), std::string::npos) << err;

  // In turn: too few bytes for a header, the signature "ABC", and a header size of 0x40 = 64 in a
  // 13-byte input.
  struct {
    std::vector<uint8_t> bytes;
    const char* error;
  } bad[] = {
      {HexBytes("5A4B54"), "shorter"},
      {HexBytes("4142430100000000090000000000"), "not a ZKT"},
      {HexBytes("5A4B54010500000040 00000000"), "bad header size"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(CountTags(b.bytes.data(), b.bytes.size(), &err), -1);
    EXPECT_NE(err.find(b.error), std::string::npos) << err;
  }
}

// The dump describes a damaged trailer; tools that copy tags onwards refuse it instead.
TEST(ZktReader, TrailerCheckRefusesMissingAndWrongSizes) {
  const auto whole = SmallFile();
  auto wrong = whole;
  wrong.back() ^= 1;  // the last tag's previous-tag size, off by one
  // The damage is confined to the last trailer, whose value 15 becomes 14 in `wrong`. Both cuts
  // leave the fourth tag's body whole, so it is the trailer check that has to refuse them.
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int tags;  // tags read with a good trailer
    const char* error;
  } cases[] = {
      {"whole", whole, 4, ""},
      {"size off by one", wrong, 3, "previous tag size mismatch"},
      {"cut inside the trailer", {whole.begin(), whole.end() - 2}, 3, "previous tag size missing"},
      {"no trailer", {whole.begin(), whole.end() - 4}, 3, "previous tag size missing"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(CountTags(c.bytes.data(), c.bytes.size(), &err, true), c.tags) << c.name;
    if (*c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST(ZktFile, MapsTheWholeFileAndNamesThePathOnFailure) {
  fixtures::TempDir dir;
  const auto bytes = SmallFile();
  const std::string path = dir.File("small.zkt");
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before Open maps it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(dir.File("empty.zkt")).close();

  ZktFile file;
  std::string err;
  ASSERT_TRUE(file.Open(path, &err)) << err;
  ASSERT_EQ(file.size(), bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(file.data(), file.data() + file.size()), bytes);
  FileHeaderInfo h;
  ZktReader r(file);
  ASSERT_TRUE(r.ReadHeader(&h, &err)) << err;

  // Opening again drops the earlier mapping; an empty file has no bytes and no header.
  ASSERT_TRUE(file.Open(dir.File("empty.zkt"), &err)) << err;
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.data(), nullptr);
  ZktReader empty(file);
  EXPECT_FALSE(empty.ReadHeader(&h, &err));

  // The first message goes on with a reason after the colon, so only the expected beginning is
  // compared below.
  struct {
    std::string path;
    std::string error;
  } bad[] = {
      {dir.File("missing.zkt"), "cannot open " + dir.File("missing.zkt") + ": "},
      {dir.path, dir.path + " is not a regular file"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(file.Open(b.path, &err)) << b.path;
    EXPECT_EQ(err.substr(0, b.error.size()), b.error);
    EXPECT_EQ(file.size(), 0u);
  }
}

TEST(ZktReader, Amf0DecoderStopsAtMalformedInput) {
  // Lengths and counts in the input are claims to be checked against the bytes left. The string
  // claiming 5 bytes has 2, and the array claiming 0xFFFFFFFF elements yields its one null and
  // then stops. The array with marker 08 and count 0 still has to read properties up to an end
  // marker, so its single leftover byte is a truncation.
  struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"00 3FF8000000000000", "1.5"},
      {"01 00 05 06", "false null undefined"},
      {"02 0005 6162", "<truncated>"},
      {"03 0001 61 00 4000000000000000 000009", "{a: 2}"},
      {"0A 00000002 01 01 02 0000", "[true, \"\"]"},
      {"0A FFFFFFFF 05", "[null, <truncated>"},
      {"08 00000000 00", "[0]{<truncated>"},
      {"42", "<bad marker 0x42>"},
      {"02 0002 0A22", "\"\\n\\\"\""},
  };
  for (const auto& c : cases) {
    auto b = HexBytes(c.hex);
    EXPECT_EQ(DescribeAmf0(b.data(), b.size()), c.text) << c.hex;
  }
  // Deep nesting is cut off, not recursed into.
  std::vector<uint8_t> deep(10000, 0x03);
  EXPECT_NE(DescribeAmf0(deep.data(), deep.size()).find("<"), std::string::npos);
}

}  // namespace
