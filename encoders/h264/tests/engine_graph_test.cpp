// The filter on the libx264 engine: frames driven through "Input", the output samples
// written as a ZKT file, then decoded and inspected by ffmpeg/ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zktmux_testing/file_stream.h"
#include "zktmux_testing/media_fixtures.h"
#include "rig.h"
#include "zktmux/script_object.h"
#include "zktmux/zkt_format.h"

namespace {

using namespace vtl::zktmux::zkt;

// One encoder setup per row. change_at is the index of the frame before which the bit rate
// switches from first_kbps to second_kbps; -1 matches no frame index, so the rate stays and the
// rate measurement at the end is skipped.
struct Case {
  const char* name;
  GUID sub;
  int32_t profile, level;
  int frames, change_at, first_kbps, second_kbps;
  const char* probe_profile;
};

TEST(H264Engine, EncodedStreamDecodesWithChosenProfileLevelAndLiveRateChange) {
  if (!fixtures::HaveTool("ffmpeg") || !fixtures::HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
  const Case cases[] = {
      {"baseline I420 with rate change", MEDIASUBTYPE_I420, kH264BaseProfile, 31, 300, 150, 2000, 800,
       "Constrained Baseline"},
      {"main YUY2", MEDIASUBTYPE_YUY2, kH264MainProfile, 40, 40, -1, 1500, 0, "Main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 1280, h = 720;
    // Frame duration in units of 100 ns: 1e7 / 333667 is about 29.97.
    const REFERENCE_TIME avg = 333667;  // 29.97 frames per second
    H264Rig rig(nullptr, w, h, c.sub, avg);
    rig.preview.keep_data = false;  // only counted
    IH264Compressor* comp = rig.f->compressor();
    ASSERT_EQ(comp->set_Profile(c.profile), S_OK);
    ASSERT_EQ(comp->set_TargetBitRate(c.first_kbps), S_OK);
    ASSERT_EQ(comp->set_Level(c.level), S_OK);
    ASSERT_EQ(comp->set_FrameRate(29.97), S_OK);
    uint8_t* rec = nullptr;
    uint32_t rec_len = 0;
    ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
    // The record is copied before it is freed, because it is used again for the sequence header of
    // the written file.
    std::vector<uint8_t> record(rec, rec + rec_len);
    CoTaskMemFree(rec);
    ASSERT_GE(record.size(), 11u);
    // Three reserved one bits and a count of one sequence parameter set. Its two-byte length
    // follows at offset 6, so the NAL unit itself starts at offset 8.
    ASSERT_EQ(record[5], 0xE1);
    const uint8_t* sps = &record[8];
    EXPECT_EQ(sps[0] & 0x1F, 7);
    // Bytes 1 and 3 of the record repeat profile_idc and level_idc, which stand right behind the
    // NAL header and the constraint flags in the parameter set.
    EXPECT_EQ(record[1], sps[1]);
    EXPECT_EQ(record[3], sps[3]);
    EXPECT_EQ(record[1], c.profile == kH264MainProfile ? 77 : 66);
    EXPECT_EQ(record[3], c.level);

    ASSERT_EQ(rig.f->Run(0), S_OK);
    uint32_t seed = 1;
    std::vector<uint8_t> pic;
    for (int i = 0; i < c.frames; ++i) {
      // The change comes while the filter is running, between two delivered frames: frame 149 goes
      // in under the first rate, frame 150 after the call.
      if (i == c.change_at) {
        ASSERT_EQ(comp->change_TargetBitRate(c.second_kbps, 0), S_OK);
      }
      FillTestPicture(c.sub, w, h, i, &seed, &pic);
      ASSERT_EQ(rig.src.deliver(pic, i * avg, (i + 1) * avg), S_OK) << i;
    }
    // End of stream must come before the count, since it drains what the engine still holds; the
    // next check wants one sample for each frame sent.
    ASSERT_EQ(rig.f->in_pin().EndOfStream(), S_OK);
    ASSERT_EQ(rig.sink.samples.size(), static_cast<size_t>(c.frames));
    int keys = 0;
    for (size_t i = 0; i < rig.sink.samples.size(); ++i) {
      const auto& s = rig.sink.samples[i];
      ASSERT_GE(s.data.size(), 9u);
      // Bytes 4 to 7 hold the NAL unit's length, high byte first. Length plus 8 bytes of prefix
      // must be the whole sample, so a sample carries exactly one unit: a 1000-byte unit makes
      // 1008 bytes.
      uint32_t n = static_cast<uint32_t>(s.data[4]) << 24 | s.data[5] << 16 | s.data[6] << 8 | s.data[7];
      ASSERT_EQ(n + 8, s.data.size());
      // The low five bits of the NAL header are the unit type, and 5 is an IDR slice: 0x65 gives
      // 5, 0x41 gives 1.
      EXPECT_EQ(s.sync, (s.data[8] & 0x1F) == 5);
      EXPECT_EQ(s.start, static_cast<REFERENCE_TIME>(i) * avg);
      keys += s.sync;
    }
    EXPECT_TRUE(rig.sink.samples[0].sync);
    // Only the first frame may be a key frame, so the bit-rate change has to take effect without
    // starting a new one.
    EXPECT_EQ(keys, 1) << "a key frame was forced";
    EXPECT_GT(rig.preview.WaitForSamples(1), 0u);

    fixtures::TempDir dir;
    const std::string path = dir.File("out.zkt");
    {
      // The enclosing block ends the life of the writer and the stream before ffmpeg opens the
      // path.
      FileStream file(path);
      ASSERT_TRUE(file.ok());
      ZktFileWriter zw(&file);
      ZktScriptObject* md_raw = nullptr;
      ASSERT_EQ(ZktScriptObject::Create(&md_raw), S_OK);
      ComPtr<ZktScriptObject> md(md_raw, false);
      ASSERT_EQ(SetStartMetadata(md.get(), {true, w, h, avg, CreationDateNow()}), S_OK);
      ASSERT_EQ(zw.Begin(false, true, md->Serialize()), S_OK);
      auto seq = AvcSequenceHeaderBody(record.data(), record.size());
      // The sequence header goes in ahead of the frames, as the decoder needs the parameter sets
      // before the first slice.
      ASSERT_EQ(zw.WriteTag(kTagVideo, 0, seq.data(), seq.size()), S_OK);
      for (const auto& s : rig.sink.samples) {
        std::vector<BYTE> tag{0};  // room for the flags byte the multiplexer puts in front
        tag.insert(tag.end(), s.data.begin(), s.data.end());
        BYTE* body = PutVideoPrefix(tag.data() + 1, 1, kCodecAvc, s.sync, 0);
        ASSERT_NE(body, nullptr);
        // The size runs from wherever the prefix begins to the end of the tag, so it holds whether
        // or not the spare first byte is used.
        ASSERT_EQ(zw.WriteTag(kTagVideo, VideoTimeMs(s.start), body, tag.size() - (body - tag.data())), S_OK);
      }
    }
    std::string out;
    // With only errors logged and -xerror set, a clean decode means both exit code 0 and no
    // output.
    EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
    EXPECT_EQ(out, "");
    ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                            "stream=profile,level,nb_read_frames,width,height -of default=nw=1 " +
                                path,
                            &out, true),
              0)
        << out;
    // One video stream selected: each key once.
    auto kv = fixtures::KeyValues(out);
    using Values = std::vector<std::string>;
    EXPECT_EQ(kv["profile"], Values{c.probe_profile}) << out;
    EXPECT_EQ(kv["level"], Values{std::to_string(c.level)}) << out;
    EXPECT_EQ(kv["nb_read_frames"], Values{std::to_string(c.frames)}) << out;
    EXPECT_EQ(kv["width"], Values{"1280"});
    EXPECT_EQ(kv["height"], Values{"720"});

    if (c.change_at >= 0) {
      // The rate one second after the change, over the rest of the stream.
      const int from = c.change_at + 30;
      double bytes = 0;
      // The 8 prefix bytes of each sample are not part of the coded stream and would inflate the
      // rate.
      for (int i = from; i < c.frames; ++i) bytes += static_cast<double>(rig.sink.samples[i].data.size() - 8);
      // Bits over seconds: frames 180 to 299 are 120 frames, or about 4.004 s. For 800 the target
      // is 819.2, so 696.32 to 942.08 passes.
      double kbps = bytes * 8 / ((c.frames - from) * avg / 1e7) / 1000;
      double target = c.second_kbps * 1.024;  // kbit/s as the filter passes them (× 1024 bit)
      EXPECT_NEAR(kbps, target, target * 0.15);
      double before = 0;
      // The first 30 frames are left out, and with them the key frame, so the average covers
      // frames 30 to 149.
      for (int i = 30; i < c.change_at; ++i) before += static_cast<double>(rig.sink.samples[i].data.size() - 8);
      double kbps_before = before * 8 / ((c.change_at - 30) * avg / 1e7) / 1000;
      EXPECT_NEAR(kbps_before, c.first_kbps * 1.024, c.first_kbps * 1.024 * 0.15);
      RecordProperty("kbps_before", std::to_string(kbps_before));
      RecordProperty("kbps_after", std::to_string(kbps));
    }
  }
}

}  // namespace
