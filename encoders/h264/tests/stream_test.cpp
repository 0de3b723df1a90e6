// The engine's output stream: in-place chunk hand-over, request restarts, part naming, and
// that no byte reaches the chunk callback twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "h264/buffered_file_stream.h"
#include "media_fixtures.h"

namespace {

struct Chunks {
  std::vector<std::vector<uint8_t>> got;
  static void cb(const uint8_t* p, int32_t n, int32_t, void* user) {
    static_cast<Chunks*>(user)->got.emplace_back(p, p + n);
  }
};

void put(CorbrinStream* s, std::vector<uint8_t> bytes) {
  uint8_t* p = s->request(s, static_cast<int32_t>(bytes.size()));
  ASSERT_NE(p, nullptr);
  std::copy(bytes.begin(), bytes.end(), p);
  EXPECT_EQ(s->confirm(s, static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
}

TEST(BufferedFileStream, ConfirmHandsEachChunkOverInPlaceOnce) {
  Chunks c;
  CorbrinStream* s = BufferedFileStream::create("x.264", 16, nullptr, &Chunks::cb, &c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->chunk_size(s), 16);
  EXPECT_EQ(s->usable_bytes(s), 16);
  uint8_t* first = s->request(s, 4);
  put(s, {1, 2, 3, 4});
  EXPECT_EQ(s->usable_bytes(s), 12);
  uint8_t* second = s->request(s, 3);
  EXPECT_EQ(second, first + 4);  // behind the fill level
  put(s, {5, 6, 7});
  EXPECT_EQ(s->confirm(s, 0), 0);  // no empty chunk
  ASSERT_EQ(c.got.size(), 2u);
  EXPECT_EQ(c.got[0], (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(c.got[1], (std::vector<uint8_t>{5, 6, 7}));
  EXPECT_EQ(s->request(s, 17), nullptr);  // larger than the buffer
  // Does not fit behind the fill level: back to the start, earlier bytes dropped.
  EXPECT_EQ(s->request(s, 10), first);
  put(s, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  int64_t total = 0;
  s->aux_info(s, 0, BufferedFileStream::kAuxTotalBytes, &total, 8);
  EXPECT_EQ(total, 17);
  s->finish(s, 0);  // everything was delivered already
  EXPECT_EQ(c.got.size(), 3u);
  EXPECT_EQ(s->state, nullptr);
  s->free(s);
}

TEST(BufferedFileStream, SplitNamesPartsAndWritesBufferedBytesWithoutRedelivery) {
  fixtures::TempDir dir;
  // A dot in a folder name is not an extension.
  std::string folder = dir.File("v1.0");
  std::filesystem::create_directory(folder);
  struct Case {
    std::string name, first, thousandth;
  } cases[] = {
      {folder + "/vtloutput.264", folder + "/vtloutput001.264", folder + "/vtloutput1000.264"},
      {folder + "/plain", folder + "/plain001", folder + "/plain1000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Chunks c;
    CorbrinStream* s = BufferedFileStream::create(k.name.c_str(), 64, nullptr, &Chunks::cb, &c);
    ASSERT_NE(s, nullptr);
    put(s, {1, 2, 3});
    ASSERT_EQ(s->split(s), 0);
    EXPECT_TRUE(std::filesystem::exists(k.first));
    put(s, {4, 5});
    ASSERT_EQ(s->split(s), 0);  // the two bytes go to part 1, not to the callback again
    EXPECT_EQ(fixtures::ReadFile(k.first), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(c.got.size(), 2u);
    for (int i = 2; i < 1000; ++i) ASSERT_EQ(s->split(s), 0);
    EXPECT_TRUE(std::filesystem::exists(k.thousandth));
    int32_t parts = 0;
    s->aux_info(s, 0, BufferedFileStream::kAuxSplitCount, &parts, 4);
    EXPECT_EQ(parts, 1000);
    // copy-bytes writes through to the open part; buffered bytes are not re-delivered.
    put(s, {7});
    EXPECT_EQ(s->copy_bytes(s, reinterpret_cast<const uint8_t*>("ab"), 2), 2);
    EXPECT_EQ(c.got.size(), 3u);
    s->free(s);
    EXPECT_EQ(fixtures::ReadFile(k.thousandth), (std::vector<uint8_t>{7, 'a', 'b'}));
  }
}

TEST(BufferedFileStream, WithoutCallbackFinishHandsNothingAndFileNameIsReported) {
  CorbrinStream* s = BufferedFileStream::create("C:\\vtloutput.264", 8, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  put(s, {1, 2});
  char name[64];
  EXPECT_EQ(s->aux_info(s, 0, BufferedFileStream::kAuxFileName, name, sizeof name), 0);
  EXPECT_STREQ(name, "C:\\vtloutput.264");
  EXPECT_EQ(s->aux_info(s, 0, BufferedFileStream::kAuxFileName, name, 4), -1);
  s->free(s);
  EXPECT_EQ(BufferedFileStream::create("x", 0, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
