// The filter on the libx264 engine feeding the ZKT multiplexer, which writes its file and
// publishes the same stream to an nginx RTMP server started for the test. 300 frames at
// 1280x720 and 2000 kbit/s, changed live to 800 kbit/s at frame 150: nginx's recording and
// the multiplexer's own file decode with ffmpeg, and ffprobe reads the profile, the level,
// the rate after the change and the key frames from the recording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "zktmux_testing/media_fixtures.h"
#include "zktmux_testing/mux_harness.h"
#include "rtmp_testing/peers.h"
#include "rig.h"

namespace {

struct Packet {
  double time;
  long size;
  bool key;
};

std::vector<Packet> VideoPackets(const std::string& path) {
  std::string out;
  EXPECT_EQ(
      fixtures::Run("ffprobe -v error -select_streams v -show_entries packet=pts_time,size,flags -of csv=p=0 " + path,
                    &out),
      0);
  std::vector<Packet> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string t, size, flags;
    std::getline(f, t, ',');
    std::getline(f, size, ',');
    std::getline(f, flags, ',');
    if (t.empty() || size.empty()) continue;
    v.push_back({std::atof(t.c_str()), std::atol(size.c_str()), flags.find('K') != std::string::npos});
  }
  return v;
}

std::string ProbeValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  return text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
}

TEST(H264Publishing, RateChangeStreamPublishedToNginxAndWrittenToTheFile) {
  if (!rtmp_test::NginxAvailable() || !fixtures::HaveTool("ffmpeg") || !fixtures::HaveTool("ffprobe"))
    GTEST_SKIP() << "nginx or ffmpeg missing";
  constexpr int kFrames = 300, kChangeAt = 150, kFirst = 2000, kSecond = 800;
  const int w = 1280, h = 720;
  const REFERENCE_TIME avg = 333667;
  rtmp_test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  fixtures::TempDir dir;

  H264Rig rig(nullptr, w, h, MEDIASUBTYPE_I420, avg, false);
  rig.preview.keep_data = false;  // its pictures are not read
  ASSERT_EQ(rig.f->preview_pin().Connect(&rig.preview, nullptr), S_OK);
  IH264Compressor* comp = rig.f->compressor();
  ASSERT_EQ(comp->set_Profile(kH264BaseProfile), S_OK);
  ASSERT_EQ(comp->set_TargetBitRate(kFirst), S_OK);
  ASSERT_EQ(comp->set_Level(31), S_OK);
  ASSERT_EQ(comp->set_FrameRate(29.97), S_OK);
  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IPin> video, stream;
  mux->FindPin(L"video", video.put());
  mux->FindPin(L"stream", stream.put());
  // The decoder configuration is asked for before the output connects: it must already
  // describe the frames that will follow.
  uint8_t* rec = nullptr;
  uint32_t rec_len = 0;
  ASSERT_EQ(comp->GetDecoderConfig(&rec, &rec_len), S_OK);
  std::vector<uint8_t> record(rec, rec + rec_len);
  CoTaskMemFree(rec);
  ASSERT_GE(record.size(), 12u);

  ASSERT_EQ(rig.f->out_pin().Connect(video.get(), nullptr), S_OK);
  ComPtr<IZktAvcConfig> avc;
  ASSERT_EQ(stream->QueryInterface(IID_IZktAvcConfig, avc.put_void()), S_OK);
  ASSERT_EQ(avc->SetAvcDecoderConfig(record.data(), static_cast<ULONG>(record.size())), S_OK);
  auto* file = new muxtest::MemorySinkPin;
  ASSERT_EQ(stream->Connect(file, nullptr), S_OK);
  ComPtr<IPlcConfig2> plc;
  ASSERT_EQ(stream->QueryInterface(IID_IPlcConfig2, plc.put_void()), S_OK);
  DWORD key = 0;
  const std::string url = nginx.url();
  ASSERT_EQ(plc->Connect(std::wstring(url.begin(), url.end()).c_str(), "", nullptr, 0, &key), S_OK);
  ASSERT_EQ(plc->Publish(key, L"cam", 0), S_OK);

  ASSERT_EQ(mux->Run(0), S_OK);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  uint32_t seed = 1;
  std::vector<uint8_t> pic;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kChangeAt) {
      ASSERT_EQ(comp->change_TargetBitRate(kSecond, 0), S_OK);
    }
    FillTestPicture(MEDIASUBTYPE_I420, w, h, i, &seed, &pic);
    ASSERT_EQ(rig.src.deliver(pic, i * avg, (i + 1) * avg), S_OK) << i;
  }
  ASSERT_EQ(rig.f->in_pin().EndOfStream(), S_OK);
  rig.f->Stop();
  mux->Stop();
  EXPECT_EQ(plc->Unpublish(key), S_OK);
  EXPECT_EQ(plc->Disconnect(key), S_OK);
  const std::vector<uint8_t> own = file->bytes;
  plc = nullptr;
  video->Disconnect();
  rig.f->out_pin().Disconnect();
  stream->Disconnect();
  avc = nullptr;
  mux = nullptr;
  file->Release();

  const std::string own_path = dir.File("own.zkt");
  {
    std::ofstream o(own_path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(own.data()), static_cast<std::streamsize>(own.size()));
  }
  const std::string recording = nginx.Recording("cam");
  for (const std::string& path : {recording, own_path}) {
    SCOPED_TRACE(path);
    std::string out;
    EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + path + " -f null -", &out, true), 0) << out;
    EXPECT_EQ(out, "");
    ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_frames -select_streams v -show_entries "
                            "stream=profile,level,nb_read_frames -of default=nw=1 " +
                                path,
                            &out, true),
              0)
        << out;
    EXPECT_EQ(ProbeValue(out, "profile"), "Constrained Baseline") << out;
    EXPECT_EQ(ProbeValue(out, "level"), "31") << out;
    EXPECT_EQ(ProbeValue(out, "nb_read_frames"), std::to_string(kFrames)) << out;
  }

  // The recording's decoder configuration record carries the SPS's profile and level.
  bool found = false;
  std::vector<uint8_t> rec_file = fixtures::ReadFile(recording);
  if (rec_file.size() >= 3) std::memcpy(rec_file.data(), "ZKT", 3);
  for (const muxtest::Tag& t : muxtest::ReadTags(rec_file)) {
    if (t.type != 9 || t.body.size() < 5 + 11 || (t.body[0] & 0x0F) != 7 || t.body[1] != 0) continue;
    const uint8_t* r = t.body.data() + 5;
    EXPECT_EQ(r[8] & 0x1F, 7);
    EXPECT_EQ(r[1], r[8 + 1]);
    EXPECT_EQ(r[3], r[8 + 3]);
    found = true;
    break;
  }
  EXPECT_TRUE(found) << "no AVC sequence header in the recording";

  // One key frame (the change forces none), and the rate from one second after the change.
  const auto packets = VideoPackets(recording);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
  int keys = 0;
  for (const Packet& p : packets) keys += p.key;
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ(keys, 1) << "the bit-rate change forced a key frame";
  const double from = (kChangeAt + 30) * avg / 1e7;
  double bytes = 0;
  int n = 0;
  for (const Packet& p : packets)
    if (p.time >= from - 1e-3) {
      bytes += static_cast<double>(p.size);
      ++n;
    }
  ASSERT_GT(n, 0);
  const double kbps = bytes * 8 / (n * avg / 1e7) / 1000;
  const double target = kSecond * 1.024;  // kbit/s as the filter passes them (x 1024 bit)
  EXPECT_NEAR(kbps, target, target * 0.15);
  RecordProperty("kbps_after", std::to_string(kbps));
}

}  // namespace
