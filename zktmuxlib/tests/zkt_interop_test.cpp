// ZKT files written through the tag writer from ffmpeg-made H.264 and MP3, then read back by
// ffprobe and decoded by ffmpeg (ZKT shares its tag layout with FLV, so they read it as FLV).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "zktmux_testing/file_stream.h"
#include "zktmux_testing/media_fixtures.h"
#include "zktmux/zkt_format.h"

using namespace vtl::zktmux::zkt;
using namespace fixtures;

namespace {

// Encoded test media cut into the pieces that tags carry. Audio entry k starts k * spf / rate
// seconds into the stream, so a wrong spf or rate would shift every audio tag after the first.
struct Sources {
  AvcStream video;
  std::vector<std::vector<uint8_t>> audio;
  std::vector<uint8_t> asc;  // AAC only
  uint32_t rate = 0, channels = 0, spf = 0;
};

// The checks are EXPECT because a fatal gtest assertion cannot be used in a function that returns
// a value; the caller's ASSERTs on the frame counts stop the test instead. The audio path ends in
// .mp3 for both codecs: `aac` alone decides how it is encoded and parsed.
Sources MakeSources(const TempDir& dir, int audio_channels, bool aac) {
  Sources s;
  std::string v = dir.File("v.h264"), a = dir.File("a.mp3");
  EXPECT_EQ(fixtures::EncodeTestVideo(v), 0);
  EXPECT_EQ(fixtures::EncodeTestAudio(a, aac, audio_channels), 0);
  s.video = SplitAnnexB(ReadFile(v));
  if (aac) {
    AacStream as = SplitAdts(ReadFile(a));
    s.audio = as.frames;
    s.asc = as.asc;
    s.rate = as.sample_rate;
    s.channels = as.channels;
    s.spf = 1024;
  } else {
    for (auto& f : SplitMp3(ReadFile(a), &s.rate, &s.channels, &s.spf)) s.audio.push_back(f.data);
  }
  return s;
}

TEST(ZktInterop, H264WithMp3OrAacReadsBackWithStreamsDurationAndMetadata) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  struct {
    int channels;
    bool aac;
  } cases[] = {{1, false}, {2, false}, {2, true}};
  for (const auto& c : cases) {
    const int channels = c.channels;
    SCOPED_TRACE(testing::Message() << channels << (c.aac ? " AAC" : " MP3"));
    TempDir dir;
    Sources src = MakeSources(dir, channels, c.aac);
    // 50 pictures of 40 ms make the 2 seconds checked below; at 44100 Hz that is about 76 MP3
    // frames of 1152 samples or 86 AAC frames of 1024, both above 70.
    ASSERT_EQ(src.video.units.size(), 50u);
    ASSERT_FALSE(src.video.config.empty());
    ASSERT_GT(src.audio.size(), 70u);
    ASSERT_EQ(src.channels, static_cast<uint32_t>(channels));

    const std::string path = dir.File("out.zkt");
    FileStream file(path);
    ASSERT_TRUE(file.ok());
    ZktFileWriter w(&file);

    ZktScriptObject* md_raw = nullptr;
    ASSERT_EQ(ZktScriptObject::Create(&md_raw), S_OK);
    ComPtr<ZktScriptObject> md(md_raw, false);
    ASSERT_EQ(SetStartMetadata(md.get(), {true, 320, 240, 400000, CreationDateNow()}), S_OK);
    md->SetString("title", "Vantrel interop");
    ASSERT_EQ(w.Begin(true, true, md->Serialize()), S_OK);

    // Decoder configurations go out at time 0 before any frame, since a decoder needs them to read
    // the first one.
    auto seq = AvcSequenceHeaderBody(src.video.config.data(), src.video.config.size());
    ASSERT_EQ(w.WriteTag(kTagVideo, 0, seq.data(), seq.size()), S_OK);

    auto flags =
        AudioFlags({c.aac ? AudioCodec::Aac : AudioCodec::Mp3, src.rate, 16, static_cast<uint16_t>(src.channels)});
    ASSERT_TRUE(flags.has_value());
    if (c.aac) {
      auto ash = AacSequenceHeaderBody(*flags, src.asc.data(), src.asc.size());
      ASSERT_EQ(w.WriteTag(kTagAudio, 0, ash.data(), ash.size()), S_OK);
    }
    size_t vi = 0, ai = 0;
    uint32_t last = 0, last_key = 0;
    // Merges the two streams by start time; once one runs out, the other is drained. With MP3 the
    // order begins video 0, audio 0, audio 26 ms, video 40 ms.
    while (vi < src.video.units.size() || ai < src.audio.size()) {
      REFERENCE_TIME vt = static_cast<REFERENCE_TIME>(vi) * 400000;
      // Multiplying before dividing keeps rounding from adding up over the frames: MP3 frame 1
      // starts at 1152 * 10000000 / 44100 = 261224, in 100 ns units.
      REFERENCE_TIME at = static_cast<REFERENCE_TIME>(ai) * src.spf * 10000000 / src.rate;
      bool video_next = vi < src.video.units.size() && (ai >= src.audio.size() || vt <= at);  // ties go to video
      if (video_next) {
        const auto& u = src.video.units[vi++];
        // The encoder's sample: packet type 1, composition time 0, NAL units; one byte of prefix room.
        std::vector<BYTE> sample{0, 1, 0, 0, 0};
        sample.insert(sample.end(), u.nals.begin(), u.nals.end());
        // The prefix goes into the spare byte in front, so the payload need not move. The size
        // passed to WriteTag counts that byte, so `body` has to be the start of `sample`.
        BYTE* body = PutVideoPrefix(sample.data() + 1, 1, kCodecAvc, u.key, 0);
        ASSERT_NE(body, nullptr);
        last = VideoTimeMs(vt);
        if (u.key) last_key = last;
        ASSERT_EQ(w.WriteTag(kTagVideo, last, body, sample.size()), S_OK);
      } else {
        const auto& f = src.audio[ai++];
        last = AudioTimeMs(at);
        const BYTE head[2] = {*flags, 1};  // AAC frames carry the packet type 1
        ASSERT_EQ(w.WriteTag(kTagAudio, last, head, c.aac ? 2 : 1, f.data(), f.size()), S_OK);
      }
    }
    // `last` is the start of the last tag written, audio or video, in milliseconds, while duration
    // is in seconds: 1960 becomes 1.96. That frame's own length is left out, which the 0.1
    // tolerance below allows for.
    md->SetNumber("duration", last / 1000.0);
    md->SetNumber("lasttimestamp", last);
    md->SetNumber("lastkeyframetimestamp", last_key);
    ASSERT_EQ(w.FinishMetadata(md->Serialize()), S_OK);

    std::string out;
    ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_packets -show_entries "
                            "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets:"
                            "format=duration:format_tags=title,vtlversion,creationdate -of default=nw=1 " +
                                path,
                            &out, true),
              0)
        << out;
    auto kv = KeyValues(out);
    // Keys that both streams report hold two values, video before audio; width and sample_rate
    // come from one stream and hold one.
    EXPECT_EQ(kv["codec_name"], (std::vector<std::string>{"h264", c.aac ? "aac" : "mp3"})) << out;
    EXPECT_EQ(kv["width"], std::vector<std::string>{"320"});
    EXPECT_EQ(kv["height"], std::vector<std::string>{"240"});
    EXPECT_EQ(kv["sample_rate"], std::vector<std::string>{"44100"});
    EXPECT_EQ(kv["channels"], std::vector<std::string>{std::to_string(channels)});
    EXPECT_EQ(kv["nb_read_packets"],
              (std::vector<std::string>{std::to_string(src.video.units.size()), std::to_string(src.audio.size())}));
    ASSERT_EQ(kv["duration"].size(), 1u);
    EXPECT_NEAR(std::stod(kv["duration"][0]), 2.0, 0.1);
    EXPECT_EQ(kv["TAG:vtlversion"], std::vector<std::string>{"2.5.0.2086"});
    EXPECT_EQ(kv["TAG:title"], std::vector<std::string>{"Vantrel interop"});
    ASSERT_EQ(kv["TAG:creationdate"].size(), 1u);
    EXPECT_EQ(kv["TAG:creationdate"][0].size(), 24u);  // ffprobe prints it without the line feed

    std::string errors;
    // -xerror makes ffmpeg exit on an error, and the null output discards what is decoded.
    // Requiring empty output also catches messages that leave the exit code at 0.
    EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &errors, true), 0) << errors;
    EXPECT_EQ(errors, "");

    // The dump tool reads every tag: onMetaData, the sequence header and every frame.
    std::string dump;
    ASSERT_EQ(fixtures::Run(std::string(VTL_ZKTDUMP) + " " + path, &dump, true), 0) << dump;
    // The 2 stands for onMetaData and the H.264 sequence header; AAC adds a sequence header of its
    // own. 50 pictures and 86 AAC frames would give 3 + 50 + 86 = 139.
    EXPECT_NE(dump.find("tags " + std::to_string(2 + (c.aac ? 1 : 0) + src.video.units.size() + src.audio.size())),
              std::string::npos);
    EXPECT_NE(dump.find("\"onMetaData\""), std::string::npos);
  }
}

}  // namespace

#include "dshow/dshow.h"

namespace {

// The platform's "File Writer" is what the multiplexer's output pin writes through: its input
// pin's IStream must take the header, the tags and the final onMetaData rewrite, and report a
// full disk so the writer can end file output.
ComPtr<IStream> FileWriterStream(const std::wstring& file, ComPtr<IBaseFilter>* filter) {
  // The filter goes back through `filter` so that the caller decides how long to hold it; the
  // result is empty if the filter or its pin cannot be had.
  ComPtr<IFileSinkFilter> sink;
  EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, sink.put_void()),
            S_OK);
  if (!sink) return {};
  EXPECT_EQ(sink->SetFileName(file.c_str(), nullptr), S_OK);
  sink.As(IID_IBaseFilter, filter);
  ComPtr<IPin> pin;
  EXPECT_EQ((*filter)->FindPin(L"in", pin.put()), S_OK);
  ComPtr<IStream> stream;
  if (pin) pin.As(IID_IStream, &stream);
  return stream;
}

TEST(ZktInterop, PlatformFileWriterStreamTakesTheFileAndReportsAFullDisk) {
  TempDir dir;
  const std::string path = dir.File("fw.zkt");
  ComPtr<IBaseFilter> filter;
  ComPtr<IStream> stream = FileWriterStream(std::wstring(path.begin(), path.end()), &filter);
  ASSERT_TRUE(stream);
  ZktFileWriter w(stream.get());
  ZktScriptObject* md_raw = nullptr;
  ASSERT_EQ(ZktScriptObject::Create(&md_raw), S_OK);
  ComPtr<ZktScriptObject> md(md_raw, false);
  SetStartMetadata(md.get(), {true, 176, 144, 400000, CreationDateNow()});
  ASSERT_EQ(w.Begin(false, true, md->Serialize()), S_OK);
  std::vector<BYTE> frame(100, 0x55);
  const BYTE prefix[2] = {VideoFlags(kCodecVp6, true), SizeAdjustment(176, 144)};
  // Ten tags, at 0 to 360 ms: with onMetaData they make the 11 that the dump reports, and the last
  // time is the duration of 0.36 s.
  for (uint32_t t = 0; t < 400; t += 40)
    ASSERT_EQ(w.WriteTag(kTagVideo, t, prefix, 2, frame.data(), frame.size()), S_OK);
  md->SetNumber("duration", 0.36);
  ASSERT_EQ(w.FinishMetadata(md->Serialize()), S_OK);
  filter.reset();
  stream.reset();
  auto bytes = ReadFile(path);
  // FinishMetadata rewrites data near the start of the file, yet the position must still equal the
  // full length afterwards.
  ASSERT_EQ(bytes.size(), w.position());
  std::string dump;
  ASSERT_EQ(fixtures::Run(std::string(VTL_ZKTDUMP) + " " + path, &dump, true), 0) << dump;
  EXPECT_NE(dump.find("duration: 0.36"), std::string::npos) << dump;
  EXPECT_NE(dump.find("tags 11"), std::string::npos) << dump;

  // /dev/full can be opened, but writes to it fail for lack of space. Where it does not exist, the
  // test ends here as passed.
  if (!std::filesystem::exists("/dev/full")) return;
  ComPtr<IBaseFilter> full_filter;
  ComPtr<IStream> full = FileWriterStream(L"/dev/full", &full_filter);
  ASSERT_TRUE(full);
  ZktFileWriter fw(full.get());
  // Begin already writes to the stream, so the full disk shows up here, and a failed write must
  // not advance the position.
  EXPECT_EQ(fw.Begin(false, true, md->Serialize()), STG_E_MEDIUMFULL);
  EXPECT_EQ(fw.position(), 0u);
}

}  // namespace
