// The engine's output stream: in-place chunk hand-over, request restarts, part naming, and
// that no byte reaches the chunk callback twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "h264/buffered_file_stream.h"
#include "zktmux_testing/media_fixtures.h"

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
  CorbrinStream* s = vtl::h264::BufferedFileStream::create("x.264", 16, nullptr, &Chunks::cb, &c);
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
  s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxTotalBytes, &total, 8);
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
    CorbrinStream* s = vtl::h264::BufferedFileStream::create(k.name.c_str(), 64, nullptr, &Chunks::cb, &c);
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
    s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxSplitCount, &parts, 4);
    EXPECT_EQ(parts, 1000);
    // copy-bytes writes through to the open part; buffered bytes are not re-delivered.
    put(s, {7});
    EXPECT_EQ(s->copy_bytes(s, reinterpret_cast<const uint8_t*>("ab"), 2), 2);
    EXPECT_EQ(c.got.size(), 3u);
    s->free(s);
    EXPECT_EQ(fixtures::ReadFile(k.thousandth), (std::vector<uint8_t>{7, 'a', 'b'}));
  }
}

// A part is created as every recording is: private, and never through a symbolic link that
// someone planted at its name in a shared folder.
TEST(BufferedFileStream, SplitPartsArePrivateAndNeverFollowALink) {
  fixtures::TempDir dir;
  const std::string victim = dir.File("victim");
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, dir.File("out002.264"));
  Chunks c;
  CorbrinStream* s = vtl::h264::BufferedFileStream::create(dir.File("out.264").c_str(), 64, nullptr, &Chunks::cb, &c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->split(s), 0);
  struct stat info {};
  ASSERT_EQ(stat(dir.File("out001.264").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  put(s, {1, 2});
  errno = 0;
  EXPECT_EQ(s->split(s), -1);
  EXPECT_EQ(errno, ELOOP);
  s->free(s);
  EXPECT_EQ(fixtures::ReadFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(BufferedFileStream, WithoutCallbackFinishHandsNothingAndFileNameIsReported) {
  CorbrinStream* s = vtl::h264::BufferedFileStream::create("C:\\vtloutput.264", 8, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  put(s, {1, 2});
  char name[64];
  EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxFileName, name, sizeof name), 0);
  EXPECT_STREQ(name, "C:\\vtloutput.264");
  EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxFileName, name, 4), -1);
  s->free(s);
  EXPECT_EQ(vtl::h264::BufferedFileStream::create("x", 0, nullptr, nullptr, nullptr), nullptr);
}

// --- navigation recording and fill -----------------------------------------------------------

uint32_t Be32(const std::vector<uint8_t>& f, size_t at) {
  return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}

struct NavEntry {
  uint32_t sector, duration, flags;
};

// A part file of `packs` zeroed 2048-byte packs written through a split, with navigation
// recording on; `entries` are recorded for it and `before_finish` adds what a case needs.
template <class Extra>
std::vector<uint8_t> FilledPart(const fixtures::TempDir& dir, int packs, const std::vector<NavEntry>& entries,
                                uint32_t video_end, Extra before_finish) {
  const std::string name = dir.File("nav.vob");
  CorbrinStream* s = vtl::h264::BufferedFileStream::create(name.c_str(), 64, nullptr, nullptr, nullptr);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxStartNavigation, nullptr, 0), 0);
  EXPECT_EQ(s->split(s), 0);
  std::vector<uint8_t> zeros(static_cast<size_t>(packs) * 2048, 0);
  EXPECT_EQ(s->copy_bytes(s, zeros.data(), static_cast<int32_t>(zeros.size())), static_cast<int32_t>(zeros.size()));
  before_finish(s, 0);
  for (NavEntry e : entries) {
    before_finish(s, 1);  // per entry, before it is recorded
    s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxNavigationEntry, &e, 12);
  }
  s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxVideoEndTime, &video_end, 4);
  s->free(s);
  return fixtures::ReadFile(dir.File("nav001.vob"));
}

// Six packs of 5 s each (450000 ticks), all with video but the fourth.
std::vector<NavEntry> SixPacks() {
  std::vector<NavEntry> v;
  for (uint32_t i = 0; i < 6; ++i) v.push_back({i, 450000, i == 3 ? 0u : 1u});
  return v;
}

TEST(BufferedFileStreamNavigation, FillsSearchPointersWithinTheCell) {
  fixtures::TempDir dir;
  const auto file = FilledPart(dir, 6, SixPacks(), 0x01020304, [](CorbrinStream*, int) {});
  ASSERT_EQ(file.size(), 6u * 2048);
  struct Case {
    int entry;
    size_t offset;  // from the search information at 1265
    uint32_t want;
  } cases[] = {
      {0, 0, 0x80000001},                          // next pack has video
      {2, 0, 0xBFFFFFFF},                          // next pack has none
      {5, 0, 0xBFFFFFFF},                          // past the cell
      {0, 76, 0x80000000},                         // 0.5 s ahead: still inside this 5 s pack
      {0, 40, 0x80000000},                         // 5 s
      {0, 36, 0x80000001},                         // 5.5 s: the next pack
      {0, 16, 0x80000001},                         // 10 s
      {0, 12, 0xC0000005},                         // 30 s: pack 5, with video in between
      {0, 8, 0x3FFFFFFF},                          // 60 s: past the cell, no video after the seed
      {0, 84, 0x3FFFFFFF},                         // no previous pack
      {0, 88, 0x3FFFFFFF},                         // nothing behind
      {0, 164, 0xBFFFFFFF},                        // no earlier video
      {5, 76, 0x80000000},  {5, 80, 0x3FFFFFFF},   // no next pack
      {5, 84, 0x80000001},                         // previous pack, with video
      {5, 88, 0x80000001},                         // 0.5 s back
      {5, 128, 0x00000002},                        // 5.5 s back: the pack without video
      {5, 148, 0x40000002},                        // 10 s back: video in between
      {5, 152, 0x7FFFFFFF},                        // 30 s back: past the cell start, video before the seed
      {5, 156, 0x3FFFFFFF}, {5, 164, 0x80000001},  // nearest earlier video
      {4, 164, 0x80000002},                        // skips the pack without video
  };
  for (const Case& c : cases)
    EXPECT_EQ(Be32(file, c.entry * 2048 + 1265 + c.offset), c.want) << "entry " << c.entry << " +" << c.offset;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Be32(file, i * 2048 + 1079), 0x01020304u) << i;
    EXPECT_EQ(Be32(file, i * 2048 + 147), 0u) << "no highlight time was asked for";
  }
}

TEST(BufferedFileStreamNavigation, CellsBoundTheSearchesAndSyncValuesAreEncoded) {
  fixtures::TempDir dir;
  const auto file = FilledPart(dir, 6, SixPacks(), 7, [](CorbrinStream* s, int stage) {
    static int entry = 0;
    if (stage == 0) {
      entry = 0;
      s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxHighlightTime, nullptr, 0);
      s->aux_info(s, 6, vtl::h264::BufferedFileStream::kAuxSectorLimit, nullptr, 0);
      EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxOpenAudioSync, nullptr, 0), 0);
      EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxOpenSubpictureSync, nullptr, 0), 0);
      return;
    }
    if (entry == 0 || entry == 3) s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxCellStart, nullptr, 0);
    const int32_t audio[6] = {5, -3, 0, 40000, 5, 1};
    int32_t pair[2] = {0, audio[entry]};
    s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxAudioSync, pair, 8);
    if (entry < 3) {
      pair[1] = 0;
      s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxSubpictureSync, pair, 8);
    }
    ++entry;
  });
  ASSERT_EQ(file.size(), 6u * 2048);
  // Cells [0, 2] and [3, 5].
  EXPECT_EQ(Be32(file, 2 * 2048 + 1265 + 80), 0x3FFFFFFFu);
  EXPECT_EQ(Be32(file, 3 * 2048 + 1265 + 84), 0x3FFFFFFFu);
  EXPECT_EQ(Be32(file, 1 * 2048 + 1265 + 80), 0x80000001u);
  // 30 s ahead runs past the cell's end (pack 5 in one cell); video follows the 10 s seed.
  EXPECT_EQ(Be32(file, 0 * 2048 + 1265 + 12), 0x7FFFFFFFu);
  EXPECT_EQ(Be32(file, 0 * 2048 + 147), 7u);
  EXPECT_EQ(Be32(file, 0 * 2048 + 151), 7u);
  // Audio: sign bit and 15 bits; out-of-range values become 0x7FFF; a value past the
  // sector limit loses one.
  const uint16_t audio_want[6] = {0x0005, 0x8003, 0x7FFF, 0x7FFF, 0x0004, 0x0001};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(uint16_t(file[i * 2048 + 1433] << 8 | file[i * 2048 + 1434]), audio_want[i]) << i;
  // Sub-picture: the distance back to the first pack the value does not precede.
  const uint32_t sub_want[6] = {0x7FFFFFFF, 0x80000000, 0x80000001, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Be32(file, i * 2048 + 1449), sub_want[i]) << i;
}

TEST(BufferedFileStreamNavigation, NothingIsPatchedWhenSuppressedOffOrTheFileIsShort) {
  fixtures::TempDir dir;
  // Suppressed: the packs stay as written.
  auto file = FilledPart(dir, 6, SixPacks(), 9, [](CorbrinStream* s, int stage) {
    if (stage == 0) s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxSuppressNavigationFill, nullptr, 0);
  });
  EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](uint8_t b) { return b == 0; }));
  // An entry whose pack lies past the end of the file ends the part without growing it.
  file = FilledPart(dir, 2, SixPacks(), 9, [](CorbrinStream*, int) {});
  ASSERT_EQ(file.size(), 2u * 2048);
  EXPECT_EQ(Be32(file, 2048 + 1079), 9u);
  // Entries recorded while recording is off are ignored, and finish touches no file.
  const std::string name = dir.File("off.vob");
  CorbrinStream* s = vtl::h264::BufferedFileStream::create(name.c_str(), 64, nullptr, nullptr, nullptr);
  ASSERT_EQ(s->split(s), 0);
  std::vector<uint8_t> zeros(2048, 0);
  s->copy_bytes(s, zeros.data(), 2048);
  NavEntry e{0, 45000, 1};
  s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxNavigationEntry, &e, 12);
  EXPECT_EQ(s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxOpenAudioSync, nullptr, 0), 0);
  s->free(s);
  file = fixtures::ReadFile(dir.File("off001.vob"));
  EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](uint8_t b) { return b == 0; }));
}

TEST(BufferedFileStreamNavigation, EachPartIsFilledFromItsOwnEntries) {
  fixtures::TempDir dir;
  const std::string name = dir.File("two.vob");
  CorbrinStream* s = vtl::h264::BufferedFileStream::create(name.c_str(), 64, nullptr, nullptr, nullptr);
  s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxStartNavigation, nullptr, 0);
  std::vector<uint8_t> zeros(2 * 2048, 0);
  for (uint32_t part = 0; part < 2; ++part) {
    ASSERT_EQ(s->split(s), 0);
    s->copy_bytes(s, zeros.data(), static_cast<int32_t>(zeros.size()));
    for (uint32_t i = 0; i < 2; ++i) {
      NavEntry e{i, 45000, 1};
      s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxNavigationEntry, &e, 12);
    }
    uint32_t end = 100 + part;
    s->aux_info(s, 0, vtl::h264::BufferedFileStream::kAuxVideoEndTime, &end, 4);
  }
  s->free(s);
  for (uint32_t part = 0; part < 2; ++part) {
    const auto file = fixtures::ReadFile(dir.File(part == 0 ? "two001.vob" : "two002.vob"));
    ASSERT_EQ(file.size(), 2u * 2048);
    EXPECT_EQ(Be32(file, 1079), 100 + part);
    EXPECT_EQ(Be32(file, 1265), 0x80000001u) << "the next pack of the same part";
    EXPECT_EQ(Be32(file, 2048 + 1265), 0xBFFFFFFFu) << "the part's last pack has no next";
  }
}

}  // namespace
