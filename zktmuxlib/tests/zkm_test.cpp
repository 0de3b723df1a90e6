/*
 * Exercises the .zkm output path from the bottom up: the file and its buffered stream, single
 * boxes, the complete writer, then failing disks and the thread that closes writers. The tests
 * write real files and mostly read them back as raw bytes, compared with hex strings or with
 * tables found by box path. A writer test runs Open, then WriteTag for each sample, then Finish,
 * and looks up the boxes under moov after Finish. Static limits on Box and ZkmWriter are lowered
 * in some tests and have to be put back, since the whole process shares them.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "zktmux_testing/media_fixtures.h"
#include "mp4_probe.h"
#include "test_util.h"
#include "vtl_testing/wait.h"
#include "win/output_file_removal.h"
#include "vtl_testing/log_lines.h"
#include "zktmux/zkm_writer.h"
#include "zktmux/zkt_format.h"

using namespace vtl::zktmux::zkm;
using fixtures::ReadFile;
using fixtures::TempDir;

namespace {

// Widens byte by byte, which is right for ASCII paths; a name with other characters has to be
// given as a wide literal, as in OpenReadTruncateAndErrors.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// --- BufferedOutputStream and Win32File -----------------------------------------------------

struct StreamFixture : ::testing::Test {
  TempDir dir;
  std::string path = dir.File("f.bin");
  // Kept beside the stream so that a test can ask for the size on disk while bytes are still
  // buffered. The tests read it before Close and leave it alone afterwards.
  Win32File* file = nullptr;
  std::unique_ptr<BufferedOutputStream> stream;
  void SetUp() override {
    file = new Win32File(Win32File::kCreateAlways, false);
    ASSERT_EQ(file->Open(Wide(path).c_str()), kOk);
    stream = std::make_unique<BufferedOutputStream>(file, 4096, BufferedOutputStream::kBigEndian, 0, true, true);
  }
};

// The size on disk goes to 4096, then to 4096 + 4096 + 3808 = 12000. Nothing is left in the buffer
// after the second write, so Close must not change the size.
TEST_F(StreamFixture, LargeWritesFillFlushAndGoStraightThrough) {
  std::vector<uint8_t> a(5000, 1), b(7000, 2);
  ASSERT_EQ(stream->Write(a.size(), a.data()), kOk);
  EXPECT_EQ(file->Size(), 4096u);  // buffer filled and flushed, 904 bytes buffered
  EXPECT_EQ(stream->tell(), 5000u);
  ASSERT_EQ(stream->Write(b.size(), b.data()), kOk);
  // 3192 bytes top up the buffer, which is flushed; the other 3808 exceed half the buffer and go
  // straight to the file.
  EXPECT_EQ(file->Size(), 12000u);
  ASSERT_EQ(stream->Close(), kOk);
  auto f = ReadFile(path);
  ASSERT_EQ(f.size(), 12000u);
  EXPECT_EQ(f[4999], 1);
  EXPECT_EQ(f[5000], 2);
}

TEST_F(StreamFixture, SeekFlushesAndMovesTheBase) {
  // Seeking past the end does not lengthen the file by itself: its size is still 0 below, although
  // the stream stands at 110.
  ASSERT_EQ(stream->Seek(100), kOk);
  stream->Write(10, "0123456789");
  EXPECT_EQ(stream->tell(), 110u);
  EXPECT_EQ(stream->Seek(110), kOk);
  EXPECT_EQ(file->Size(), 0u);  // no flush for a seek to where the stream is
  // Going back has to flush first, because the ten buffered bytes belong at offset 100. Written
  // out, they make the file 100 + 10 = 110 bytes long.
  EXPECT_EQ(stream->Seek(50), kOk);
  EXPECT_EQ(file->Size(), 110u);
  // The 4 + 2 + 8 + 1 bytes fill offsets 50 to 64, high byte first, and stop short of the digits
  // at 100, which must survive.
  stream->Write32(0x01020304);
  stream->Write16(0x0506);
  stream->Write64(0x0708090A0B0C0D0Eull);
  stream->WriteByte(0x0F);
  ASSERT_EQ(stream->Close(), kOk);
  auto f = ReadFile(path);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 50, f.begin() + 65), HexBytes("01020304 0506 0708090A0B0C0D0E 0F"));
  EXPECT_EQ(std::string(f.begin() + 100, f.end()), "0123456789");
}

TEST(Win32FileTest, OpenReadTruncateAndErrors) {
  TempDir dir;
  Win32File missing(Win32File::kRead, false);
  EXPECT_EQ(missing.Open(Wide(dir.File("nope")).c_str()), kErrOpen);
  EXPECT_EQ(missing.Open(nullptr), kErrNullArgument);
  EXPECT_EQ(missing.Write(0, 1, "x"), kErrWrite);

  {
    // The second argument asks for deletion in the destructor, so the object has to leave this
    // inner scope before the file's absence can be checked.
    Win32File f(Win32File::kCreateAlways, true);
    ASSERT_EQ(f.Open(Wide(dir.File("x")).c_str()), kOk);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("x")));  // delete-on-destruction
  Win32File f(Win32File::kOpenAlways, false);
  ASSERT_EQ(f.Open((Wide(dir.path) + L"/a\u00e9.bin").c_str()), kOk);  // non-ASCII path goes out as UTF-8
  EXPECT_TRUE(std::filesystem::exists(dir.File("a\xc3\xa9.bin")));
  // The offset comes first: four bytes at 10 in an empty file make it 14 bytes long, with a gap in
  // front of them.
  ASSERT_EQ(f.Write(10, 4, "abcd"), kOk);
  EXPECT_EQ(f.Size(), 14u);
  char buf[4] = {};
  EXPECT_EQ(f.Read(10, 4, buf), kOk);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Reading wholly behind the end is an error here, not a short read of zero bytes.
  EXPECT_EQ(f.Read(100, 4, buf), kErrRead);  // nothing there
  EXPECT_EQ(f.Truncate(12), kOk);
  EXPECT_EQ(f.Size(), 12u);
  EXPECT_EQ(f.Close(), kOk);
}

TEST(BufferedOutputStreamErrors, FullDiskIsReportedAndSticky) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP();
  auto* file = new Win32File(Win32File::kOpenAlways, false);
  ASSERT_EQ(file->Open(L"/dev/full"), kOk);
  BufferedOutputStream s(file, 4096, BufferedOutputStream::kBigEndian, 0, true, true);
  EXPECT_EQ(s.Write(10, "0123456789"), kOk);  // buffered
  // Said as a full disk (ENOSPC), not as any write error.
  EXPECT_EQ(s.Flush(false), kErrDiskFull);
  // One byte would easily fit into the buffer, so this error is the one remembered from Flush.
  EXPECT_EQ(s.Write(1, "x"), kErrDiskFull);
  EXPECT_EQ(s.Seek(0), kErrDiskFull);
  EXPECT_EQ(s.Close(), kErrDiskFull);
}

// --- boxes ------------------------------------------------------------------------------------

std::vector<uint8_t> Written(Box& box) {
  // Sends the box through a real stream and file and returns its bytes, checking on the way that
  // the box writes as many as its Size promises.
  TempDir dir;
  auto* file = new Win32File(Win32File::kCreateAlways, false);
  EXPECT_EQ(file->Open(Wide(dir.File("b")).c_str()), kOk);
  {
    BufferedOutputStream s(file, 4096, BufferedOutputStream::kBigEndian, 0, true, true);
    box.Write(s);
    EXPECT_EQ(s.Close(), kOk);
  }
  auto bytes = ReadFile(dir.File("b"));
  // An mdat box counts the samples behind it in its Size but writes just its header, so the file
  // is shorter than Size. The resize below then pads the missing part with zeros.
  if (box.type() != Type("mdat")) {
    EXPECT_EQ(bytes.size(), box.Size());
  }
  bytes.resize(box.Size());
  return bytes;
}

TEST(ZkmBoxes, HeadersDescriptorsAndReserves) {
  vtl::zktmux::zkm::Bytes d;
  // The length takes four bytes of seven bits each, with the high bit set on all but the last: 20
  // gives 80 80 80 14, and 200 = 1 * 128 + 72 gives 80 80 81 48.
  AppendDescriptor(d, 5, std::vector<uint8_t>(20, 0xAB));
  EXPECT_EQ(std::vector<uint8_t>(d.v.begin(), d.v.begin() + 5), HexBytes("05 80808014"));
  vtl::zktmux::zkm::Bytes d2;
  AppendDescriptor(d2, 4, std::vector<uint8_t>(200));
  EXPECT_EQ(std::vector<uint8_t>(d2.v.begin(), d2.v.begin() + 5), HexBytes("04 80808148"));

  SyncTable empty;  // empty table with a reserve of 0: entry count 0 and an 8-byte skip box
  EXPECT_EQ(Written(empty), HexBytes("00000018 73747373 00000000 00000000 00000008 736B6970"));

  PairTable stts(Type("stts"));
  // Room for three entries of 8 bytes. Each Append takes 8 from the reserve, which ends at 0 and
  // leaves a bare skip box of 8 bytes: 16 + 24 + 8 = 48, the 0x30 in front.
  stts.set_reserve(24);
  stts.Append(1, 1000);
  stts.Append(1, 1000);  // an entry of its own, like every sample's
  stts.Append(1, 999);
  EXPECT_EQ(stts.reserve(), 0);
  auto b = Written(stts);
  EXPECT_EQ(b, HexBytes("00000030 73747473 00000000 00000003 00000001 000003E8 00000001 000003E8"
                        " 00000001 000003E7 00000008 736B6970"));

  MediaDataBox mdat;  // its header only; the size covers the samples behind it
  // 16 bytes of header and 5 of data are 21, or 0x15. The 32-bit size field holds 1, which tells a
  // reader that the real size follows the type as 64 bits.
  mdat.data_size = 5;
  EXPECT_EQ(mdat.Size(), 21u);
  auto m = Written(mdat);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 16), HexBytes("00000001 6D646174 0000000000000015"));
}

TEST(ZkmBoxes, LargeBoxesSwitchTo64BitSize) {
  // The threshold is static, so it is saved here and restored as soon as both boxes are written.
  // Left at 40 it would change the boxes of later tests.
  const uint64_t saved = Box::large_size_threshold;
  Box::large_size_threshold = 40;
  BytesBox small(Type("free"), std::vector<uint8_t>(24));  // 24 + 16 = 40: still 32-bit
  // The threshold is compared with the size that includes the long header, and 25 + 16 = 41 passes
  // it. The smaller box stays below and goes out with the short header, as 24 + 8 = 32 bytes, or
  // 0x20.
  BytesBox large(Type("free"), std::vector<uint8_t>(25));
  auto s = Written(small);
  auto l = Written(large);
  Box::large_size_threshold = saved;
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 8), HexBytes("00000020 66726565"));
  EXPECT_EQ(std::vector<uint8_t>(l.begin(), l.begin() + 16), HexBytes("00000001 66726565 0000000000000029"));
  EXPECT_EQ(l.size(), 41u);
}

TEST(ZkmBoxes, MediaHeadersByTrackKind) {
  const struct {
    MediaKind kind;
    const char* bytes;
  } cases[] = {
      {MediaKind::kVideo, "00000014 766D6864 00000001 0000 0000 0000 0000"},
      {MediaKind::kSound, "00000010 736D6864 00000000 0000 0000"},
      {MediaKind::kTimedMetadata, "0000000C 6E6D6864 00000000"},
      {MediaKind::kHint, "0000001C 686D6864 00000000 0000 0000 00000000 00000000 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto box = MakeMediaHeader(c.kind);
    EXPECT_EQ(Written(*box), HexBytes(c.bytes));
  }
}

TEST(ZkmBoxes, UuidBoxesCarryTheirExtendedTypeInEverySizeForm) {
  ExtendedType ext;
  for (size_t i = 0; i < ext.size(); ++i) ext[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string ext_hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  BytesBox plain(Type("uuid"), {1, 2, 3});
  // The 16 extra bytes stand right behind the type and count in the size: 8 + 16 + 3 = 27, or
  // 0x1B.
  plain.set_extended_type(ext);
  EXPECT_EQ(plain.Size(), 8u + 16u + 3u);
  EXPECT_EQ(Written(plain), HexBytes("0000001B 75756964 " + ext_hex + " 010203"));

  // The version 1 and flags 2 come after the extended type, not before it: 8 + 16 + 4 + 1 = 29
  // bytes, or 0x1D.
  BytesBox full(Type("uuid"), {9}, true, 1, 0x000002);
  full.set_extended_type(ext);
  EXPECT_EQ(Written(full), HexBytes("0000001D 75756964 " + ext_hex + " 01000002 09"));

  BytesBox other(Type("free"), {1});
  other.set_extended_type(ext);  // only "uuid" writes an extended type
  EXPECT_EQ(Written(other), HexBytes("00000009 66726565 01"));

  const uint64_t saved = Box::large_size_threshold;
  Box::large_size_threshold = 40;  // 8 content + 16 + 16 = 40: still 32-bit; one more byte is not
  BytesBox at(Type("uuid"), std::vector<uint8_t>(8, 0xEE));
  BytesBox over(Type("uuid"), std::vector<uint8_t>(9, 0xEE));
  at.set_extended_type(ext);
  over.set_extended_type(ext);
  auto a = Written(at);
  auto o = Written(over);
  Box::large_size_threshold = saved;
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 24), HexBytes("00000020 75756964 " + ext_hex));
  // The long form runs size 1, type, 64-bit size, extended type, content: 16 + 16 + 9 = 41, or
  // 0x29.
  EXPECT_EQ(o, HexBytes("00000001 75756964 0000000000000029 " + ext_hex + " EEEEEEEEEEEEEEEEEE"));
}

// --- the writer -------------------------------------------------------------------------------

// Video bodies as the multiplexer hands them: flags, packet type 1, composition time 0, NALs.
std::vector<uint8_t> AvcBody(bool key, std::vector<uint8_t> nal) {
  std::vector<uint8_t> b{static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
  uint32_t n = static_cast<uint32_t>(nal.size());
  // The NAL is preceded by its length in four big-endian bytes. The first five bytes of the body
  // do not reach the file, so a 3-byte NAL becomes a sample of 4 + 3 = 7 bytes.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
  b.insert(b.end(), nal.begin(), nal.end());
  return b;
}
const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84};
const std::vector<uint8_t> kP = {0x41, 0xC0, 0x11};  // first_mb 0, slice_type 0
// 0xA0 starts with the bits 1 and 010, Exp-Golomb for 0 and 1, which makes this a B slice. 0xC0
// above starts with 1 and 1, for 0 and 0.
const std::vector<uint8_t> kB = {0x01, 0xA0, 0x11};  // first_mb 0, slice_type 1
// An AVC sequence header: packet type 0, then from byte 5 the configuration record with one 4-byte
// SPS and one 2-byte PPS. It yields no sample.
const std::vector<uint8_t> kConfig = HexBytes("17 00 000000 0142C01EFFE10004 6742C01E 0100026 8CE");

struct WriterFixture : ::testing::Test {
  TempDir dir;
  std::string path = dir.File("out.zkm");
  // Declared after the folder and so destroyed before it, which ends the writer while its folder
  // still exists.
  ZkmWriter w;
  // Opens the writer with the settings most tests share. An aac of 1 means AAC with 1024 samples a
  // frame, while other values pass 0 samples. The 25 frames a second give the video a time scale
  // of 25,000.
  int OpenAv(bool audio, bool video, int aac = 1) {
    int dummy_log = 0;
    EXPECT_EQ(w.SetSink(&dummy_log), 0);
    return w.Open(audio, video, 1, 1, aac, 0, MakeAudioTrackParams(44100, 2, aac == 1 ? 1024 : 0),
                  MakeVideoTrackParams(320, 240, 25.0), Wide(path).c_str(), 1.0, 1);
  }
};

TEST_F(WriterFixture, FileStartsWithFtypAndA64BitMdat) {
  ASSERT_EQ(OpenAv(true, true), 0);
  auto b = AvcBody(true, kIdr);
  // The first argument is the kind of tag: 2 for video, 1 for audio, 0 for script data. The last
  // is the time in milliseconds.
  ASSERT_EQ(w.WriteTag(2, 0, kConfig.data(), static_cast<uint32_t>(kConfig.size()), 0), 0);
  ASSERT_EQ(w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), 0), 0);
  // Before Finish the media-data header already covers the sample.
  auto partial = ReadFile(path);
  // 28 bytes of ftyp and 16 of mdat header. The mdat size 0x17 checked below is 23: that header
  // plus one sample of 7 bytes.
  ASSERT_GE(partial.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(partial.begin(), partial.begin() + 28),
            HexBytes("0000001C 66747970 7A6B6D20 00000000 69736F6D 6D703432 6D347620"));
  EXPECT_EQ(std::vector<uint8_t>(partial.begin() + 28, partial.begin() + 44),
            HexBytes("00000001 6D646174 0000000000000017"));
  // The first two arguments are the ends of the video and of the audio in seconds.
  ASSERT_EQ(w.Finish(0.04, 0, 1), 0);
  auto f = ReadFile(path);
  auto avcc = FindBox(f, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_TRUE(avcc.found);
  EXPECT_EQ(w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), 0), 0);  // ignored once finished
}

// Every sample has its own time-to-sample entry and every chunk its own sample-to-chunk entry,
// equal neighbours included; each table box ends in the reserve its closing set-up gave it.
TEST_F(WriterFixture, TablesKeepAnEntryPerSampleAndPerChunk) {
  ASSERT_EQ(OpenAv(true, true), 0);
  std::vector<uint8_t> aac{0xAF, 0x01, 0x21, 0x10, 0x04};
  auto v = AvcBody(true, kIdr);
  auto p = AvcBody(false, kP);
  // v a v a v a: three chunks of one sample in each track
  w.WriteTag(2, 0, v.data(), static_cast<uint32_t>(v.size()), 0);
  w.WriteTag(1, 1, aac.data(), 5, 0);
  w.WriteTag(2, 0, p.data(), static_cast<uint32_t>(p.size()), 40);
  w.WriteTag(1, 1, aac.data(), 5, 23);
  w.WriteTag(2, 0, p.data(), static_cast<uint32_t>(p.size()), 80);
  w.WriteTag(1, 1, aac.data(), 5, 46);
  ASSERT_EQ(w.Finish(0.12, 0.07, 1), 0);
  auto f = ReadFile(path);
  // Three numbers an entry: first chunk, samples per chunk, sample description. Chunks 2 and 3
  // look like chunk 1 and still get entries of their own.
  const std::vector<uint32_t> chunks{1, 1, 1, 2, 1, 1, 3, 1, 1};
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak[0]/mdia/minf/stbl/stsc"), 3), chunks);
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stsc"), 3), chunks);
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak[0]/mdia/minf/stbl/stts"), 2),
            (std::vector<uint32_t>{1, 1000, 1, 1000, 1, 1000}));
  const auto audio_times = TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stts"), 2);
  ASSERT_EQ(audio_times.size(), 6u);
  // The even places hold the counts. The deltas come from times rounded to milliseconds and are
  // not compared.
  for (size_t i = 0; i < audio_times.size(); i += 2) EXPECT_EQ(audio_times[i], 1u) << "entry " << i / 2;
  // The reserve of each box is its "skip" box behind the entries: time-to-sample 8 bytes; with
  // video present, the chunk tables of both tracks are set up for k = 1 entry (the bit rate is
  // 0), and the sample-to-chunk entry that closes the last chunk after that set-up takes its 12.
  auto reserve = [&](const std::string& box, size_t entry_size) -> int64_t {
    // -1 stands for a box that is not there and -2 for one without a skip box right behind its
    // entries, so neither can pass for a reserve of 0.
    const BoxRef r = FindBox(f, box);
    if (!r.found) return -1;
    const uint8_t* c = r.content(f);
    // The content starts with version and flags, then the entry count, and the entries begin at
    // byte 8. After three stsc entries of 12 bytes the skip box is at 8 + 36 = 44.
    const size_t skip = 8 + RdBe32(c + 4) * entry_size;
    if (RdBe32(c + skip + 4) != 0x736B6970u) return -2;  // "skip"
    return int64_t{RdBe32(c + skip)} - 8;
  };
  for (const char* track : {"moov/trak[0]", "moov/trak[1]"}) {
    SCOPED_TRACE(track);
    const std::string stbl = std::string(track) + "/mdia/minf/stbl/";
    EXPECT_EQ(reserve(stbl + "stts", 8), 8);
    EXPECT_EQ(reserve(stbl + "stsc", 12), 0);
    EXPECT_EQ(reserve(stbl + "co64", 8), 8);
  }
}

TEST_F(WriterFixture, ChunksFollowRunsOfOneTrack) {
  ASSERT_EQ(OpenAv(true, true), 0);
  std::vector<uint8_t> aac{0xAF, 0x01, 0x21, 0x10, 0x04};
  auto v = AvcBody(true, kIdr);
  auto p = AvcBody(false, kP);
  // v a a v v a
  w.WriteTag(2, 0, v.data(), static_cast<uint32_t>(v.size()), 0);
  w.WriteTag(1, 1, aac.data(), 5, 10);
  w.WriteTag(1, 1, aac.data(), 5, 33);
  w.WriteTag(2, 0, p.data(), static_cast<uint32_t>(p.size()), 40);
  w.WriteTag(2, 0, p.data(), static_cast<uint32_t>(p.size()), 80);
  // Handed over after the video at 80 although its time is 56. Chunks follow the order of the
  // calls, not the time stamps, so this sample opens a second audio chunk.
  w.WriteTag(1, 1, aac.data(), 5, 56);
  ASSERT_EQ(w.Finish(0.12, 0.08, 1), 0);
  auto f = ReadFile(path);
  auto vstsc = TableWords(f, FindBox(f, "moov/trak[0]/mdia/minf/stbl/stsc"), 3);
  auto astsc = TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stsc"), 3);
  EXPECT_EQ(vstsc, (std::vector<uint32_t>{1, 1, 1, 2, 2, 1}));
  EXPECT_EQ(astsc, (std::vector<uint32_t>{1, 2, 1, 2, 1, 1}));
  auto vco = FindBox(f, "moov/trak[0]/mdia/minf/stbl/co64");
  ASSERT_TRUE(vco.found);
  // The count is at byte 4 and the 8-byte offsets start at byte 8. The first offset is 28 + 16 =
  // 44, the ftyp box plus the mdat header.
  EXPECT_EQ(RdBe32(vco.content(f) + 4), 2u);
  EXPECT_EQ(RdBe64(vco.content(f) + 8), 44u);  // the first sample right behind the mdat header
  // Unlike the other tables here, stsz has a sample-size word ahead of its count, hence the extra
  // argument.
  auto vsz = TableWords(f, FindBox(f, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 1);
  EXPECT_EQ(vsz, (std::vector<uint32_t>{7, 7, 7}));
  auto asz = TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stsz"), 1, 1);
  EXPECT_EQ(asz, (std::vector<uint32_t>{3, 3, 3}));
  // The video ends after the audio: the movie, in the audio's time scale, lasts as long as the
  // video; the audio track as long as its own samples.
  auto mvhd = FindBox(f, "moov/mvhd");
  ASSERT_TRUE(mvhd.found);
  // In version 0 the time scale is at byte 12 and the 32-bit duration at byte 16, in mvhd and mdhd
  // alike.
  const uint32_t scale = RdBe32(mvhd.content(f) + 12);
  EXPECT_EQ(scale, RdBe32(FindBox(f, "moov/trak[1]/mdia/mdhd").content(f) + 12));
  EXPECT_NEAR(RdBe32(mvhd.content(f) + 16), 0.12 * scale, 1.0);
  EXPECT_NEAR(RdBe32(FindBox(f, "moov/trak[1]/mdia/mdhd").content(f) + 16), 0.08 * scale, 1.0);
}

TEST_F(WriterFixture, CompositionOffsetsRebuiltFromSliceTypes) {
  ASSERT_EQ(OpenAv(false, true), 0);
  // The bodies carry composition time 0, so the offsets have to come from the slice types. A frame
  // that is not a B-frame waits one frame, plus one for each B-frame right behind it. Decoded at
  // 0, 1000 and so on to 6000, with offsets 1000, 3000, 0, 0, 2000, 0, 1000, the frames are shown
  // at 1000, 4000, 2000, 3000, 6000, 5000, 7000: no time twice and no gap.
  const std::vector<uint8_t>* order[] = {&kIdr, &kP, &kB, &kB, &kP, &kB, &kP};
  uint32_t t = 0;
  for (auto* nal : order) {
    auto b = AvcBody(nal == &kIdr, *nal);
    ASSERT_EQ(w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), t), 0);
    t += 40;
  }
  // A script string of one character: marker 02, length 0001, then 'x'. The metadata track stores
  // the body whole, hence the sizes of 4 at the end.
  const uint8_t script[4] = {0x02, 0x00, 0x01, 'x'};
  ASSERT_EQ(w.WriteTag(0, 0, script, 4, 0), 0);
  ASSERT_EQ(w.WriteTag(0, 0, script, 4, 100), 0);
  ASSERT_EQ(w.Finish(0.28, 0, 1), 0);
  auto f = ReadFile(path);
  // Time scale 25,000 and 40 ms frames: delta 1000.
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/ctts"), 2),
            (std::vector<uint32_t>{1, 1000, 1, 3000, 2, 0, 1, 2000, 1, 0, 1, 1000}));
  // Seven equal entries stay apart in the time-to-sample table. The composition table does merge:
  // its pair 2, 0 covers the two neighbouring B-frames.
  std::vector<uint32_t> per_sample;
  for (int i = 0; i < 7; ++i) per_sample.insert(per_sample.end(), {1, 1000});
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stts"), 2), per_sample);
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stss"), 1), (std::vector<uint32_t>{1}));
  // The timed-metadata track has one time entry for all its samples, of duration 0.
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stts"), 2), (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stsz"), 1, 1), (std::vector<uint32_t>{4, 4}));
}

// A camera that skips frames gives uneven distances between frames, a key frame included:
// every frame is still shown one nominal frame after it is decoded, so no two frames share a
// presentation time and none goes back.
TEST_F(WriterFixture, SkippedFramesKeepPresentationTimesRising) {
  ASSERT_EQ(OpenAv(false, true), 0);
  struct Frame {
    const std::vector<uint8_t>* nal;
    uint32_t ms;
  };
  // The steps of 120 and 160 ms are where frames were skipped, the second one leading to a key
  // frame. By its tag the frame at 200 ms is decoded at 5000 units, so it is shown at 6000.
  const Frame frames[] = {{&kIdr, 0}, {&kP, 40}, {&kP, 80}, {&kP, 200}, {&kP, 240}, {&kIdr, 400}, {&kP, 440}};
  for (const Frame& fr : frames) {
    auto b = AvcBody(fr.nal == &kIdr, *fr.nal);
    ASSERT_EQ(w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), fr.ms), 0);
  }
  ASSERT_EQ(w.Finish(0.48, 0, 1), 0);
  auto f = ReadFile(path);
  // Turns pairs of count and value into one value per sample, so the walk below works however a
  // table groups its entries.
  auto expand = [](const std::vector<uint32_t>& pairs) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.insert(out.end(), pairs[i], pairs[i + 1]);
    return out;
  };
  const auto durations = expand(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stts"), 2));
  const auto offsets = expand(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/ctts"), 2));
  ASSERT_EQ(durations.size(), std::size(frames));
  ASSERT_EQ(offsets.size(), std::size(frames));
  uint64_t dts = 0, last_pts = 0;
  for (size_t i = 0; i < std::size(frames); ++i) {
    EXPECT_EQ(offsets[i], 1000u) << "frame " << i;
    const uint64_t pts = dts + offsets[i];
    if (i > 0) {
      EXPECT_GT(pts, last_pts) << "frame " << i;
    }
    last_pts = pts;
    dts += durations[i];
  }
}

TEST_F(WriterFixture, SecondSequenceHeaderWinsAndBadBodiesAreSkipped) {
  ASSERT_EQ(OpenAv(false, true), 0);
  auto config2 = kConfig;
  // Changing the last byte is enough to tell which of the two configurations ended up in the file.
  config2.back() = 0xEE;
  w.WriteTag(2, 0, kConfig.data(), static_cast<uint32_t>(kConfig.size()), 0);
  w.WriteTag(2, 0, config2.data(), static_cast<uint32_t>(config2.size()), 0);
  const uint8_t empty_frame[5] = {0x27, 1, 0, 0, 0};  // an AVC frame without any NAL unit
  EXPECT_EQ(w.WriteTag(2, 0, empty_frame, 5, 0), 0);
  // A body of one byte is too short for its own header. It is skipped and not treated as a
  // failure, so the result is still 0.
  EXPECT_EQ(w.WriteTag(2, 0, empty_frame, 1, 0), 0);
  EXPECT_EQ(w.WriteTag(1, 1, empty_frame, 1, 0), 0);
  ASSERT_EQ(w.Finish(0, 0, 1), 0);
  auto f = ReadFile(path);
  auto stsd = FindBox(f, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_TRUE(stsd.found);
  std::vector<uint8_t> content(stsd.content(f), stsd.content(f) + stsd.content_size());
  // The configuration record is the last thing in stsd and is stored without the 5 bytes that
  // precede it in the body.
  std::vector<uint8_t> tail(content.end() - (config2.size() - 5), content.end());
  EXPECT_EQ(tail, std::vector<uint8_t>(config2.begin() + 5, config2.end()));
  EXPECT_TRUE(TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stsz"), 1, 1).empty());
}

TEST_F(WriterFixture, MetadataItemsHaveTheirTypesAndCutValues) {
  ASSERT_EQ(OpenAv(true, false), 0);
  w.SetMetadata("title", "hello");
  // Names given straight to SetMetadata are matched exactly: with a capital T the name is unknown
  // and gets an item whose type is four zero bytes.
  w.SetMetadata("Title", "x");
  w.SetMetadata("author", std::string(300, 'a').c_str());
  ASSERT_EQ(w.Finish(0, 0, 1), 0);
  auto f = ReadFile(path);
  auto hdlr = FindBox(f, "moov/udta/meta/hdlr");
  ASSERT_TRUE(hdlr.found);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdlr.content(f)) + 8, 4), "mdir");
  auto nam = FindBox(f, "moov/udta/meta/ilst/\xA9nam/data");
  ASSERT_TRUE(nam.found);
  // 8 bytes of box header, 8 of data type and locale, and the 5 letters of the text make 21.
  EXPECT_EQ(nam.size, 21u);
  auto zero = FindBox(f, std::string("moov/udta/meta/ilst/") + std::string(4, '\0'));
  EXPECT_TRUE(zero.found);
  // The literal is split because a hex escape takes in all hex digits that follow, and the a of
  // art is one. The n of nam is not, so that path needs no split.
  auto art = FindBox(f,
                     "moov/udta/meta/ilst/\xA9"
                     "art/data");
  ASSERT_TRUE(art.found);
  EXPECT_EQ(art.size, 16u + 254u);
}

TEST_F(WriterFixture, SessionMetadataGoesToTheDataTrackAndItems) {
  ASSERT_EQ(OpenAv(true, false), 0);
  ZktScriptObject* md = nullptr;
  ASSERT_EQ(ZktScriptObject::Create(&md), S_OK);
  md->SetString("Title", "My show");  // names are matched without regard to case
  md->SetString("author", "Me");
  md->SetNumber("rating", 5);  // not a text: no item
  md->SetNumber("duration", 1.5);
  const std::string body = vtl::zktmux::zkt::OnMetaDataBody(*md);
  // Uses the object in two ways: whole, as one sample of the data track that follows the audio
  // track, and by property, as items for the text values it knows.
  ASSERT_EQ(WriteSessionMetadata(w, *md), 0);
  md->Release();
  ASSERT_EQ(w.Finish(0, 0, 1), 0);
  auto f = ReadFile(path);
  auto sizes = TableWords(f, FindBox(f, "moov/trak[1]/mdia/minf/stbl/stsz"), 1, 1);
  EXPECT_EQ(sizes, std::vector<uint32_t>{static_cast<uint32_t>(body.size())});
  auto nam = FindBox(f, "moov/udta/meta/ilst/\xA9nam/data");
  ASSERT_TRUE(nam.found);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(nam.content(f)) + 8, 7), "My show");
  EXPECT_TRUE(FindBox(f,
                      "moov/udta/meta/ilst/\xA9"
                      "art/data")
                  .found);
  EXPECT_FALSE(FindBox(f, "moov/udta/meta/ilst/rtng").found);
}

TEST_F(WriterFixture, MonoIsDeclaredAsOneChannel) {
  int log = 0;
  w.SetSink(&log);
  ASSERT_EQ(w.Open(1, 0, 1, 1, 0, 0, MakeAudioTrackParams(22050, 1, 0), MakeVideoTrackParams(0, 0, 0),
                   Wide(path).c_str(), 1.0, 1),
            0);
  ASSERT_EQ(w.Finish(0, 0, 1), 0);
  auto f = ReadFile(path);
  auto stsd = FindBox(f, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_TRUE(stsd.found);
  const uint8_t* entry = stsd.content(f) + 8;  // version/flags, entry count
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry) + 4, 4), ".mp3");
  // Counted from the start of the entry: 8 bytes of box header, then 16 more, then channelcount as
  // two big-endian bytes.
  EXPECT_EQ((entry[8 + 16] << 8) | entry[8 + 17], 1);  // channelcount
  EXPECT_EQ(MakeAudioTrackParams(44100, 2, 0).channel_code, 3);
  // Half of one frame's samples: MP3's 1152 at 44100 Hz and 576 below; AAC's 1024, and 2048
  // at the declared rate with spectral band replication.
  EXPECT_EQ(MakeAudioTrackParams(44100, 2, 0).half_frame, 576);
  EXPECT_EQ(MakeAudioTrackParams(22050, 1, 0).half_frame, 288);
  EXPECT_EQ(MakeAudioTrackParams(48000, 1, 1024).half_frame, 512);
  EXPECT_EQ(MakeAudioTrackParams(44100, 2, 2048).half_frame, 1024);
  // A frame rate of 0 falls back to a time scale of 15,000; the other rates tested are multiplied
  // by 1000.
  EXPECT_EQ(MakeVideoTrackParams(1, 1, 0).time_scale, 15000);
  EXPECT_EQ(MakeVideoTrackParams(1, 1, 29.97).time_scale, 29970);
  EXPECT_TRUE(ZkmCondition(true, 7, false));
  EXPECT_FALSE(ZkmCondition(true, 4, true));
  EXPECT_TRUE(ZkmCondition(false, 0, true));
  EXPECT_FALSE(ZkmCondition(false, 0, false));
}

TEST_F(WriterFixture, ThirtyHoursOfAudioUseVersion1Durations) {
  // The table reserves of 30 hours would be tens of megabytes of padding; keep them small here.
  struct CapGuard {
    // Restored by the destructor, because a failing ASSERT returns early from the test and the cap
    // is static.
    int64_t saved = ZkmWriter::reserve_cap;
    CapGuard() { ZkmWriter::reserve_cap = 4096; }
    ~CapGuard() { ZkmWriter::reserve_cap = saved; }
  } cap;
  int log = 0;
  w.SetSink(&log);
  ASSERT_EQ(w.Open(1, 0, 1, 1, 1, 0, MakeAudioTrackParams(48000, 2, 1024), MakeVideoTrackParams(0, 0, 0),
                   Wide(path).c_str(), 1.0, 1),
            0);
  // Packet type 0 marks the AAC configuration. Its bytes 11 90 read as AAC-LC, 48,000 Hz, two
  // channels.
  const uint8_t asc[4] = {0xAF, 0x00, 0x11, 0x90};
  w.WriteTag(1, 1, asc, 4, 0);
  const uint8_t frame[5] = {0xAF, 0x01, 1, 2, 3};
  // Synthetic timings: frames 21 ms apart up to 30 hours (a frame every ~10 minutes suffices).
  const uint32_t end_ms = 30u * 3600u * 1000u;
  for (uint32_t t = 0; t <= end_ms; t += 600000) ASSERT_EQ(w.WriteTag(1, 1, frame, 5, t), 0);
  ASSERT_EQ(w.Finish(0, end_ms / 1000.0, 1), 0);
  auto f = ReadFile(path);
  const uint64_t expected = uint64_t{end_ms} * 48;  // 5.184e9 > 2^32
  auto mvhd = FindBox(f, "moov/mvhd");
  ASSERT_TRUE(mvhd.found);
  EXPECT_EQ(mvhd.content(f)[0], 1);  // version 1
  // Version 1 widens both dates to 8 bytes, which moves the time scale from byte 12 to 20 and puts
  // a 64-bit duration at 24. In tkhd a track number and a reserved word come first, so its
  // duration is at 28.
  EXPECT_EQ(RdBe32(mvhd.content(f) + 20), 48000u);
  EXPECT_EQ(RdBe64(mvhd.content(f) + 24), expected);
  auto mdhd = FindBox(f, "moov/trak/mdia/mdhd");
  EXPECT_EQ(mdhd.content(f)[0], 1);
  EXPECT_EQ(RdBe64(mdhd.content(f) + 24), expected);
  auto tkhd = FindBox(f, "moov/trak/tkhd");
  EXPECT_EQ(tkhd.content(f)[0], 1);
  EXPECT_EQ(RdBe64(tkhd.content(f) + 28), expected);
  // The sum of the sample deltas is the 30 hours too.
  auto stts = TableWords(f, FindBox(f, "moov/trak/mdia/minf/stbl/stts"), 2);
  uint64_t sum = 0;
  for (size_t i = 0; i < stts.size(); i += 2) sum += uint64_t{stts[i]} * stts[i + 1];
  // The last frame adds its own length of 1024 samples: 512 * 2000 / 48000 is 21 ms in whole
  // numbers, times 48 units. The slack of 48 * 30 units is 30 ms.
  EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(expected + 512 * 2000 / 48000 * 48), 48.0 * 30);
}

// --- failures -----------------------------------------------------------------------------------

TEST(ZkmWriterFailures, UncreatableFileIsReported) {
  TempDir dir;
  ZkmWriter w;
  // Open returns an int while the error codes are unsigned, hence the casts in these tests.
  // Missing parent folders are not created.
  EXPECT_EQ(static_cast<uint32_t>(w.Open(1, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024),
                                         MakeVideoTrackParams(320, 240, 25),
                                         Wide(dir.File("no/such/folder/f.zkm")).c_str(), 1.0, 1)),
            kErrOpen);
  EXPECT_FALSE(w.is_open());
  EXPECT_NE(w.error(), 0);
  // A read-only folder refuses the file too (unless running with root's override).
  std::filesystem::create_directory(dir.File("ro"));
  // Mode 0555 takes away the right to create files in the folder. Root is not bound by it, so the
  // result is checked just for other users.
  chmod(dir.File("ro").c_str(), 0555);
  ZkmWriter w2;
  int r = w2.Open(1, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25),
                  Wide(dir.File("ro/f.zkm")).c_str(), 1.0, 1);
  if (geteuid() != 0) {
    EXPECT_EQ(static_cast<uint32_t>(r), kErrOpen);
  }
  chmod(dir.File("ro").c_str(), 0755);
}

TEST(ZkmWriterFailures, FullDeviceFailsWritesAndFinish) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP();
  ZkmWriter w;
  // /dev/full cannot be truncated or written: the writes that follow the open must report.
  int r = w.Open(0, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25),
                 L"/dev/full", 1.0, 1);
  // Two outcomes are accepted, as long as the full disk is named: Open fails already, or the first
  // sample does and Finish repeats the error.
  if (r == 0) {
    auto b = AvcBody(true, kIdr);
    int wr = w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), 0);
    EXPECT_EQ(static_cast<uint32_t>(wr), kErrDiskFull);
    EXPECT_EQ(static_cast<uint32_t>(w.Finish(0.04, 0, 1)), kErrDiskFull);
  } else {
    EXPECT_EQ(static_cast<uint32_t>(r), kErrDiskFull);
  }
  EXPECT_NE(w.error(), 0);
}

// A file removed while it is written (its folder deleted) takes every write into nothing: the
// writer notices within a second, says so in the log once and takes no more samples. A file
// moved to another name is the same file and goes on.
TEST(ZkmWriterFailures, AFileRemovedWhileWrittenTakesNoMoreSamples) {
  TempDir dir;
  const std::string path = dir.File("f.zkm"), moved = dir.File("moved.zkm");
  vtl::testing::LogLines lines(vtl::win::LogLevel::kInfo);
  ZkmWriter w;
  ASSERT_EQ(w.Open(0, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25),
                   Wide(path).c_str(), 1.0, 1),
            0);
  const auto b = AvcBody(true, kIdr);
  uint32_t ms = 0;
  auto write = [&] { return w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), ms += 40); };

  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  // Written until the writer has looked at the moved file.
  const uint64_t looks = vtl::win::OutputFileRemovalCheck::Looks();
  EXPECT_TRUE(vtl::testing::WaitUntil(
      [&] {
        // EXPECT and not ASSERT, because ASSERT returns without a value, which a lambda that
        // returns a bool does not allow.
        EXPECT_EQ(write(), 0) << "a moved file is not a removed one";
        return vtl::win::OutputFileRemovalCheck::Looks() > looks;
      },
      vtl::testing::kHangTimeout, std::chrono::milliseconds(20)));

  // This removes the file's last name. On POSIX systems the open descriptor stays valid and takes
  // further writes, so the write results alone do not show the loss.
  ASSERT_EQ(unlink(moved.c_str()), 0);
  int r = 0;
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return (r = write()) != 0; }, vtl::testing::kHangTimeout,
                                      std::chrono::milliseconds(20)));
  EXPECT_EQ(static_cast<uint32_t>(r), kErrRemoved);
  EXPECT_EQ(static_cast<uint32_t>(write()), kErrRemoved) << "every later sample is refused too";
  EXPECT_EQ(static_cast<uint32_t>(w.Finish(1, 0, 1)), kErrRemoved);
  // One line although several calls were refused, and it names the path given to Open, not the
  // later name.
  EXPECT_EQ(lines.Count("The output file " + path + " was removed while it was being written."), 1);
}

TEST(ZkmWriterFailures, SmallAndReadOnlyTmpfs) {
  TempDir dir;
  const std::string mnt = dir.File("mnt");
  std::filesystem::create_directory(mnt);
  if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "needs root and permission to mount a tmpfs";
  }
  // Destruction runs backwards through the declarations: the writer lets go of its file, then this
  // guard unmounts, then the folder is deleted. With the file still open the mount would be busy.
  struct Unmount {
    std::string m;
    ~Unmount() { umount(m.c_str()); }
  };
  Unmount unmount{mnt};
  ZkmWriter w;
  ASSERT_EQ(w.Open(0, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25),
                   Wide(mnt + "/f.zkm").c_str(), 1.0, 1),
            0);
  // Each sample is 4 + 8000 = 8004 bytes, so at most 8 fit into 64 KiB and the loop ends long
  // before 100.
  std::vector<uint8_t> nal(8000, 0x11);
  nal[0] = 0x65;
  auto b = AvcBody(true, nal);
  int r = 0;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < 100 && r == 0; ++i)
    if ((r = w.WriteTag(2, 0, b.data(), static_cast<uint32_t>(b.size()), i * 40)) == 0) ++taken;
  // The writer stops taking frames while the room for its index is still there: the file ends
  // with the frames it took and their index.
  EXPECT_EQ(static_cast<uint32_t>(r), kErrDiskFull);
  EXPECT_GT(taken, 0u);
  // Finish reports the error again but writes the index all the same, as the sample sizes read
  // next show.
  EXPECT_EQ(static_cast<uint32_t>(w.Finish(4, 0, 1)), kErrDiskFull);
  const std::vector<uint8_t> file = ReadFile(mnt + "/f.zkm");
  EXPECT_EQ(TableWords(file, FindBox(file, "moov/trak[0]/mdia/minf/stbl/stsz"), 1, 1),
            std::vector<uint32_t>(taken, static_cast<uint32_t>(b.size() - 5)));

  // A read-only file system refuses the file even to root.
  const std::string ro = dir.File("ro");
  std::filesystem::create_directory(ro);
  ASSERT_EQ(mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  // Made after the mount has succeeded, so that a failed mount is not undone.
  Unmount unmount_ro{ro};
  ZkmWriter w2;
  EXPECT_EQ(static_cast<uint32_t>(w2.Open(0, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024),
                                          MakeVideoTrackParams(320, 240, 25), Wide(ro + "/f.zkm").c_str(), 1.0, 1)),
            kErrOpen);
}

TEST(ZkmCloseThreadTest, OneCloseAtATimeAndJoinedAtDestruction) {
  TempDir dir;
  std::atomic<int> done{0};
  std::atomic<int> concurrent{0}, max_concurrent{0};
  {
    // Leaving this scope destroys the closer, which waits for the closes still running. The
    // counters are read after that.
    ZkmCloseThread closer;
    for (int i = 0; i < 3; ++i) {
      auto w = std::make_unique<ZkmWriter>();
      ASSERT_EQ(w->Open(0, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25),
                        Wide(dir.File("c" + std::to_string(i) + ".zkm")).c_str(), 1.0, 1),
                0);
      // i is taken by value because the loop may have moved on when the completion runs. The
      // counters are shared by reference and outlive the closer.
      closer.Start(std::move(w), 0, 0, [&, i](int result) {
        if (i == 2) closer.Join();  // a completion that joins its own close must not hang
        int now = ++concurrent;
        int prev = max_concurrent.load();
        // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
        // once the stored value is at least now.
        while (now > prev && !max_concurrent.compare_exchange_weak(prev, now)) {
        }
        // Keeps each completion busy for 20 ms, so that two closes running at once would overlap
        // and push the maximum to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(result, 0);
        --concurrent;
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(max_concurrent.load(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FindBox(ReadFile(dir.File("c" + std::to_string(i) + ".zkm")), "moov").found);
}

}  // namespace
