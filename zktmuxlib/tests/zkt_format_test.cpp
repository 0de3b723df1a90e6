/*
 * Compares the .zkt format helpers and ZktFileWriter with expected bytes and numbers. The helpers
 * are checked mostly row by row from tables. The writer runs against a memory stream, so its
 * output, position and number of writes can be read directly. Its calls go Begin, then WriteTag
 * for each frame, then FinishMetadata, which writes over the metadata from Begin and so depends on
 * an unchanged length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"
#include "zktmux/zkt_format.h"
#include "zktmux_testing/file_stream.h"

using namespace vtl::zktmux::zkt;

namespace {

// The fifth byte has 4 for audio and 1 for video, so both give 5. The 9 is the header's length,
// and a zero previous-tag size completes the 13 bytes.
TEST(ZktFormat, FileHeaders) {
  struct {
    bool audio, video;
    const char* hex;
  } cases[] = {
      {true, true, "5A4B54 01 05 00000009 00000000"},
      {false, true, "5A4B54 01 01 00000009 00000000"},
      {true, false, "5A4B54 01 04 00000009 00000000"},
  };
  for (const auto& c : cases) {
    auto h = FileHeader(c.audio, c.video);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), HexBytes(c.hex));
  }
}

TEST(ZktFormat, TagHeaderAndTimeStamps) {
  BYTE h[kTagHeaderSize];
  // The low 24 bits of the time come first and the top byte follows them: 0x01020304 is stored as
  // 020304 01.
  TagHeader(h, kTagVideo, 0x66, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 11), HexBytes("09 000066 020304 01 000000"));
  TagHeader(h, kTagVideo, 0x66, 2500);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 11), HexBytes("09 000066 0009C4 00 000000"));

  // Times count units of 100 ns, so 10,000 make one millisecond and a remainder is cut off: 19999
  // gives 1.
  struct {
    REFERENCE_TIME t;
    uint32_t video, audio;
  } times[] = {
      {0, 0, 0},
      {25000000, 2500, 2500},
      {19999, 1, 1},
      {-5, 0, 0},                                               // negative audio time clamps to 0
      {REFERENCE_TIME{0x1'0000'0000} * 10000, 0, 0xFFFFFFFFu},  // video wraps as 32 bits; audio saturates
  };
  for (const auto& c : times) {
    EXPECT_EQ(VideoTimeMs(c.t), c.video) << c.t;
    EXPECT_EQ(AudioTimeMs(c.t), c.audio) << c.t;
  }
}

TEST(ZktFormat, VideoCodecsAndSizeAdjustment) {
  struct {
    const char* fourcc;
    int codec;
  } codecs[] = {{"ZKT1", 2}, {"ZKT2", 2}, {"ZKT3", 3}, {"ZKT4", 4}, {"VP60", 4}, {"VP61", 4},
                {"VP62", 4}, {"ZKT5", 5}, {"ZKT7", 7}, {"ZKT6", 0}, {"H264", 0}};
  for (const auto& c : codecs) {
    const char* f = c.fourcc;
    EXPECT_EQ(VideoCodecIdFromFourcc(MakeFourcc(f[0], f[1], f[2], f[3])), c.codec) << f;
  }
  // The two halves of the byte are what width and height lack to the next multiple of 16. 180
  // needs 12 to reach 192 and 120 needs 8 to reach 128, hence 0xC8.
  struct {
    LONG w, h;
    BYTE adj;
  } sizes[] = {{640, 360, 0x08}, {180, 120, 0xC8}, {320, 240, 0x00}, {176, 144, 0x00}, {1, 1, 0xFF}};
  for (const auto& s : sizes) EXPECT_EQ(SizeAdjustment(s.w, s.h), s.adj) << s.w << "x" << s.h;
}

TEST(ZktFormat, VideoPrefixIsWrittenOnlyWhenItFits) {
  BYTE buf[8] = {0, 0, 0xAA, 0xBB};
  BYTE* data = buf + 2;
  // The prefix goes into the free bytes in front of the data, and the result points at its first
  // byte. VP6 takes two bytes, flags and size adjustment, and AVC takes one. With less room the
  // result is null.
  BYTE* body = PutVideoPrefix(data, 2, kCodecVp6, true, 0x08);
  ASSERT_EQ(body, buf);
  EXPECT_EQ(buf[0], 0x14);
  EXPECT_EQ(buf[1], 0x08);
  body = PutVideoPrefix(data, 2, kCodecAvc, false, 0x08);
  ASSERT_EQ(body, buf + 1);
  EXPECT_EQ(buf[1], 0x27);
  EXPECT_EQ(PutVideoPrefix(data, 1, kCodecVp6, true, 0), nullptr);  // the negotiated prefix is too small
  EXPECT_EQ(PutVideoPrefix(data, 0, kCodecAvc, true, 0), nullptr);
  auto seq = AvcSequenceHeaderBody(HexBytes("0142C01E").data(), 4);
  EXPECT_EQ(seq, HexBytes("17 00 000000 0142C01E"));
}

TEST(ZktFormat, AudioFlagsTable) {
  // The flags are the format in the high four bits, two bits of rate, one bit for 16-bit samples
  // and one for stereo: MP3 at 22050 Hz in stereo is 2, then 10, 1, 1, or 0x2B. A sample size of 0
  // counts as 16 bits for MP3 but is refused for PCM. The accepted AAC rows give 0xAF even for
  // mono or 48,000 Hz.
  struct {
    AudioCodec codec;
    uint32_t rate;
    uint16_t bits, channels;
    int flags;  // -1: refused
  } cases[] = {
      {AudioCodec::Mp3, 44100, 16, 2, 0x2F},      {AudioCodec::Mp3, 44100, 16, 1, 0x2E},
      {AudioCodec::Mp3, 8000, 16, 1, 0x22},       {AudioCodec::Mp3, 22050, 0, 2, 0x2B},
      {AudioCodec::Pcm, 22050, 8, 1, 0x08},       {AudioCodec::Pcm, 11025, 16, 2, 0x07},
      {AudioCodec::Pcm, 5512, 16, 1, 0x02},       {AudioCodec::Pcm, 44100, 0, 1, -1},
      {AudioCodec::Pcm, 32000, 16, 1, -1},        {AudioCodec::Pcm, 8000, 16, 1, -1},
      {AudioCodec::Nellymoser, 8000, 0, 1, 0x52}, {AudioCodec::Nellymoser, 22050, 16, 1, 0x6A},
      {AudioCodec::Nellymoser, 44100, 16, 2, -1}, {AudioCodec::Aac, 48000, 16, 1, 0xAF},
      {AudioCodec::Aac, 44100, 16, 2, 0xAF},      {AudioCodec::Aac, 44100, 24, 2, -1},
      {AudioCodec::Mp3, 44100, 16, 3, -1},
  };
  for (const auto& c : cases) {
    auto f = AudioFlags({c.codec, c.rate, c.bits, c.channels});
    SCOPED_TRACE(testing::Message() << int(c.codec) << " " << c.rate << " " << c.bits << " " << c.channels);
    if (c.flags < 0) {
      EXPECT_FALSE(f.has_value());
    } else {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(*f, c.flags);
    }
  }
  EXPECT_EQ(NellymoserFramesPerTag(22050), 2u);
  EXPECT_EQ(NellymoserFramesPerTag(8000), 1u);
  EXPECT_EQ(NellymoserFramesPerTag(44100), 4u);
  EXPECT_EQ(AacSequenceHeaderBody(0xAF, HexBytes("1210").data(), 2), HexBytes("AF 00 1210"));
  EXPECT_EQ(AacFrameBody(0xAF, HexBytes("2101").data(), 2), HexBytes("AF 01 2101"));
  EXPECT_EQ(Mp3FrameBody(0x2F, HexBytes("FFFB").data(), 2), HexBytes("2F FFFB"));
}

TEST(ZktFormat, ScriptBodies) {
  // In order: the string onFI with its length, an array of one entry, the key tc, its value of 11
  // characters, and the end mark 000009.
  EXPECT_EQ(Bytes(OnFIBody("01:02:03:04")),
            HexBytes("02 0004 6F6E4649 08 00000001 0002 7463 02 000B 30313A30323A30333A3034 000009"));
  ZktScriptObject* md = nullptr;
  ASSERT_EQ(ZktScriptObject::Create(&md), S_OK);
  ComPtr<ZktScriptObject> hold(md, false);
  std::string body = OnMetaDataBody(*md);
  EXPECT_EQ(Bytes(body.substr(0, 3)), HexBytes("02 000A"));
  EXPECT_EQ(body.substr(3, 10), "onMetaData");
  // The marker, a two-byte length and ten letters are 13 bytes. An empty object adds 8: its type,
  // a four-byte count and the three-byte end mark.
  EXPECT_EQ(body.size(), 13u + 8u);
}

TEST(ZktFormat, CreationDateIsFixedWidthEnglish) {
  std::tm t{};
  t.tm_year = 80;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 2;
  t.tm_min = 3;
  t.tm_sec = 55;
  t.tm_wday = 3;
  EXPECT_EQ(FormatCreationDate(t), "Wed Jan 02 02:03:55 1980\n");
  t.tm_mday = 31;
  t.tm_mon = 11;
  // The weekday is taken from this field and not worked out: 31 December 1980 was a Wednesday, yet
  // the text says Sun.
  t.tm_wday = 0;
  t.tm_hour = 23;
  EXPECT_EQ(FormatCreationDate(t), "Sun Dec 31 23:03:55 1980\n");
  std::string now = CreationDateNow();
  EXPECT_EQ(now.size(), 25u);
  EXPECT_EQ(now.back(), '\n');
}

TEST(ZktFormat, StartMetadataProperties) {
  struct {
    bool video;
    REFERENCE_TIME avg;
    std::vector<std::string> names;
  } cases[] = {
      {true,
       400000,
       {"creationdate", "duration", "framerate", "height", "lastkeyframetimestamp", "lasttimestamp", "vtlversion",
        "width"}},
      {true,
       0,
       {"creationdate", "duration", "height", "lastkeyframetimestamp", "lasttimestamp", "vtlversion", "width"}},
      {false, 400000, {"creationdate", "duration", "lastkeyframetimestamp", "lasttimestamp", "vtlversion"}},
  };
  for (const auto& c : cases) {
    ZktScriptObject* md = nullptr;
    ZktScriptObject::Create(&md);
    ComPtr<ZktScriptObject> hold(md, false);
    ASSERT_EQ(SetStartMetadata(md, {c.video, 640, 360, c.avg, "Wed Jan 02 02:03:55 1980\n"}), S_OK);
    // The lists are in alphabetical order, which Names has to return. The frame rate needs both
    // video and a frame duration: 400,000 units are 40 ms, or 25 frames a second.
    EXPECT_EQ(md->Names(), c.names);
    double fr = 0;
    if (c.video && c.avg) {
      md->GetNumber("framerate", &fr);
      EXPECT_EQ(fr, 25.0);
    }
  }
}

TEST(ZktFormat, AudioWriterTiming) {
  struct {
    REFERENCE_TIME vt, at;
    uint32_t rate;
    uint64_t blocks;
  } pcm[] = {
      {10000000, 0, 44100, 44100},  // one second
      {10000001, 0, 44100, 44101},  // a part of a block counts as a block
      {400000, 0, 22050, 882},      // 40 ms at 22050 Hz
      {0, 0, 44100, 0},
      {-5, 0, 44100, 0},
  };
  // The distance between the two times is turned into blocks and rounded up, and is 0 when video
  // is not ahead: 40 ms at 22050 Hz are exactly 882 blocks.
  for (const auto& c : pcm) EXPECT_EQ(PcmBlocksUpTo(c.vt, c.at, c.rate), c.blocks) << c.vt;
  EXPECT_EQ(PcmBlocksDuration(882, 22050), 400000);
  EXPECT_EQ(PcmBlocksDuration(1, 44100), 226);  // 226.75 truncated
  EXPECT_EQ(PcmBytesDuration(4 * 44100, 4, 44100), 10000000);

  // AAC at 44100 Hz, audio head at 1.000 s, video head at 1.050 s: n = 2205, three frames.
  uint64_t n = 0;
  // 50 ms are 0.05 * 44,100 = 2205 samples, and 2205 / 1024 is rounded up to 3 frames.
  EXPECT_EQ(AacFramesBefore(10500000, 10000000, 44100, 1024, &n), 3u);
  EXPECT_EQ(n, 2205u);
  EXPECT_EQ(AacFramesBefore(10000001, 10000000, 44100, 1024, &n), 1u);  // rounds down to 0: one frame
  EXPECT_EQ(n, 1024u);
  // HE-AAC frames cover 2048 samples at the input rate: the same 50 ms need two of them.
  EXPECT_EQ(AacFramesBefore(10500000, 10000000, 44100, 2048, &n), 2u);
  EXPECT_EQ(n, 2205u);
  EXPECT_EQ(AacFramesBefore(10000001, 10000000, 44100, 2048, &n), 1u);
  EXPECT_EQ(n, 2048u);
}

// The samples one AAC frame covers, from the configuration the encoder's stream carries.
TEST(ZktFormat, AacFrameSamplesFollowTheConfiguration) {
  // The count doubles to 2048 when the configuration announces SBR, by its object type or by a
  // trailing extension that starts with 56 E5 and has its flag set. The bytes 12 10 read as 00010
  // 0100 0010: AAC-LC, rate index 4 for 44,100 Hz, two channels. A configuration that is too short
  // counts as 1024.
  struct Case {
    const char* name;
    std::vector<BYTE> asc;
    uint32_t samples;
  } cases[] = {
      {"AAC-LC 44100 stereo", {0x12, 0x10}, 1024},
      {"AAC-LC 8000 mono", {0x15, 0x88}, 1024},
      {"AAC-LC with the 960 frame flag", {0x12, 0x14}, 960},
      {"HE-AAC, explicit SBR: core 22050, extension 44100", {0x13, 0x90, 0x56, 0xE5, 0xA0}, 2048},
      {"HE-AAC v2 as the engine signals it: one channel, core 24000, extension 48000",
       {0x13, 0x08, 0x56, 0xE5, 0x98},
       2048},
      {"explicit extension with sbrPresentFlag 0", {0x12, 0x10, 0x56, 0xE5, 0x00}, 1024},
      {"SBR object type 5: core 22050, extension 44100", {0x2B, 0x92, 0x08, 0x00}, 2048},
      {"PS object type 29", {0xEB, 0x8A, 0x08, 0x00}, 2048},
      {"one byte only", {0x12}, 1024},
      {"none", {}, 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(AacFrameSamples(c.asc.data(), c.asc.size()), c.samples) << c.name;
}

TEST(ZktFormat, TimecodeScheduleAdvancesByIntervals) {
  TimecodeSchedule s;
  std::vector<REFERENCE_TIME> due;
  // The mark moves on by a full interval and not to the frame's time, so delays do not add up. At
  // 10,000,000 the interval is not yet exceeded, at 10,400,000 it is, and the mark becomes
  // 10,000,000.
  for (REFERENCE_TIME t = 0; t <= 30000000; t += 400000)
    if (s.Due(t, 10000000)) due.push_back(t);
  EXPECT_EQ(due, (std::vector<REFERENCE_TIME>{0, 10400000, 20400000}));
  // After a gap the following frames are due until the mark catches up.
  TimecodeSchedule g;
  // The three calls after the gap move the mark to 10, 20 and 30 million. At 36,200,000 the
  // distance is 6,200,000, less than an interval, so nothing is due.
  g.Due(0, 10000000);
  EXPECT_TRUE(g.Due(35000000, 10000000));
  EXPECT_TRUE(g.Due(35400000, 10000000));
  EXPECT_TRUE(g.Due(35800000, 10000000));
  EXPECT_FALSE(g.Due(36200000, 10000000));
  EXPECT_TRUE(g.Due(0, 10000000));  // time 0 restarts the schedule
  EXPECT_EQ(g.mark(), 0);
}

TEST(ZktFormat, SlidingWindowDropsOldEntries) {
  SlidingWindow w(10000000);
  w.Add(0, 8);
  w.Add(5000000, 8);
  EXPECT_EQ(w.sum(), 16);
  w.Add(10000000, 8);  // the entry at 0 is exactly W old: kept
  EXPECT_EQ(w.sum(), 24);
  // One unit later the entry at 0 is too old and is dropped: 8 + 8 + 1 = 17.
  w.Add(10000001, 1);
  EXPECT_EQ(w.sum(), 17);
  EXPECT_EQ(w.oldest(), 5000000);
  w.Clear();
  EXPECT_EQ(w.sum(), 0);
}

TEST(ZktFileWriter, WritesHeaderMetadataAndTagsInOneWriteEach) {
  muxtest::MemoryStream s;
  ZktFileWriter w(&s);
  // The length is passed because the text contains zero bytes, at which a plain literal would end.
  std::string md = std::string("\x08\0\0\0\0\0\0\x09", 8);
  ASSERT_EQ(w.Begin(true, true, md), S_OK);
  EXPECT_EQ(w.metadata_pos(), 13u + 11u + 13u);
  // Header, the onMetaData tag header (data size 13 + 8), the name; the trailer 11 + 21.
  EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 27),
            HexBytes("5A4B54 01 05 00000009 00000000 12 000015 000000 00 000000 02 000A"));
  EXPECT_EQ(std::vector<uint8_t>(s.bytes.end() - 4, s.bytes.end()), HexBytes("00000020"));

  // The VP6 key frame of 100 bytes at 2.5 s.
  std::vector<uint8_t> frame(100, 0x5A);
  const BYTE prefix[2] = {VideoFlags(kCodecVp6, true), 0x08};
  size_t writes_before = s.writes;
  size_t start = s.bytes.size();
  ASSERT_EQ(w.WriteTag(kTagVideo, VideoTimeMs(25000000), prefix, 2, frame.data(), frame.size()), S_OK);
  EXPECT_EQ(s.writes - writes_before, 1u);
  std::vector<uint8_t> tag(s.bytes.begin() + start, s.bytes.end());
  ASSERT_EQ(tag.size(), 11u + 102u + 4u);
  // 0x66 is 102, two bytes of prefix and 100 of frame. The trailer 0x71 is 113, which adds the 11
  // bytes of the tag header.
  EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.begin() + 13), HexBytes("09 000066 0009C4 00 000000 14 08"));
  EXPECT_EQ(std::vector<uint8_t>(tag.end() - 4, tag.end()), HexBytes("00000071"));
  EXPECT_EQ(w.position(), s.bytes.size());
}

TEST(ZktFileWriter, FailedWriteMovesBackToTheTagStart) {
  muxtest::MemoryStream s;
  ZktFileWriter w(&s);
  ASSERT_EQ(w.Begin(false, true, std::string("\x08\0\0\0\0\0\0\x09", 8)), S_OK);
  const size_t good = s.bytes.size();
  // Above this limit header and body go out as separate writes, so the budget below can let the
  // first through and stop the second.
  std::vector<uint8_t> big(ZktFileWriter::kCoalesceLimit + 10, 1);
  s.budget = s.written_total + 11 + 100;  // the header goes out, the body does not
  EXPECT_EQ(w.WriteTag(kTagVideo, 40, big.data(), big.size()), STG_E_MEDIUMFULL);
  // The stream is back at the start of the failed tag, so a later tag would overwrite what was
  // left of it.
  EXPECT_EQ(s.pos, good);
  EXPECT_EQ(w.position(), good);
  // Oversized bodies are refused before anything is written.
  std::vector<uint8_t> too_big(kMaxDataSize + 1);
  EXPECT_EQ(w.WriteTag(kTagVideo, 40, too_big.data(), too_big.size()), E_INVALIDARG);
  EXPECT_EQ(w.WriteTag(kTagVideo, 40, nullptr, 3), E_POINTER);
}

TEST(ZktFileWriter, FinishMetadataRewritesInPlaceOrRefusesAnotherLength) {
  muxtest::MemoryStream s;
  ZktFileWriter w(&s);
  ZktScriptObject* md = nullptr;
  ZktScriptObject::Create(&md);
  ComPtr<ZktScriptObject> hold(md, false);
  md->SetNumber("duration", 0);
  ASSERT_EQ(w.Begin(false, true, md->Serialize()), S_OK);
  BYTE body[3] = {0x14, 0, 1};
  ASSERT_EQ(w.WriteTag(kTagVideo, 0, body, 3), S_OK);
  const size_t end = s.bytes.size();
  // A number keeps its width whatever its value, so the new metadata fits the old place exactly.
  md->SetNumber("duration", 12.5);
  ASSERT_EQ(w.FinishMetadata(md->Serialize()), S_OK);
  EXPECT_EQ(s.bytes.size(), end);
  EXPECT_EQ(s.pos, end);
  std::string written(s.bytes.begin() + w.metadata_pos(), s.bytes.begin() + w.metadata_pos() + w.metadata_size());
  EXPECT_EQ(written, md->Serialize());
  // One more property makes the metadata longer, and writing it in place would run into the tag
  // behind it. The call is refused and the earlier bytes stay as they were.
  md->SetString("extra", "x");
  EXPECT_EQ(w.FinishMetadata(md->Serialize()), ZktFileWriter::E_BOUNDS_METADATA);
  EXPECT_EQ(std::string(s.bytes.begin() + w.metadata_pos(), s.bytes.begin() + w.metadata_pos() + w.metadata_size()),
            written);
}

}  // namespace
