// The metadata object handed to the real multiplexer, written into a file by the platform's
// File Writer and read back by ffprobe: ffprobe's onMetaData tags must carry the session's
// items, and the names the multiplexer fills itself stay the multiplexer's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "engine/stream_metadata.h"
#include "filterkit/media_type.h"
#include "metadata_session.h"
#include "engine_testing/test_tools.h"
#include "zktmux_testing/mux_harness.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {
namespace {

using testing::HaveTool;
using testing::ProbeTags;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;

// Whole MPEG-1 layer III frames of a constant-rate file without tags.
std::vector<std::vector<uint8_t>> Mp3Frames(const std::vector<uint8_t>& file) {
  static const int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kRates[] = {44100, 48000, 32000, 0};
  std::vector<std::vector<uint8_t>> frames;
  size_t p = 0;
  while (p + 4 <= file.size() && file[p] == 0xFF && (file[p + 1] & 0xFE) == 0xFA) {
    const int kbps = kKbps[file[p + 2] >> 4], rate = kRates[(file[p + 2] >> 2) & 3];
    if (kbps == 0 || rate == 0) break;
    const size_t length = static_cast<size_t>(144000 * kbps / rate + ((file[p + 2] >> 1) & 1));
    if (p + length > file.size()) break;
    frames.emplace_back(file.begin() + static_cast<long>(p), file.begin() + static_cast<long>(p + length));
    p += length;
  }
  return frames;
}

// Pushes the frames into the multiplexer's audio input, the stream going to a file.
void WriteAudioSession(const std::vector<std::vector<uint8_t>>& frames, const MetadataSettings& settings,
                       const std::string& path) {
  ComPtr<IBaseFilter> mux, writer;
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IPin> audio, stream, in;
  ASSERT_EQ(mux->FindPin(L"audio", audio.put()), S_OK);
  ASSERT_EQ(mux->FindPin(L"stream", stream.put()), S_OK);
  ComPtr<IFileSinkFilter> sink;
  ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, sink.put_void()),
            S_OK);
  ASSERT_EQ(sink->SetFileName(std::wstring(path.begin(), path.end()).c_str(), nullptr), S_OK);
  sink.As(IID_IBaseFilter, &writer);
  ASSERT_EQ(writer->FindPin(L"in", in.put()), S_OK);
  ASSERT_EQ(stream->Connect(in.get(), nullptr), S_OK);

  MediaType mt(MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, 30, true);
  WAVEFORMATEX w{0x55, 2, 44100, 16000, 1, 0, 12};
  std::memcpy(mt.pbFormat, &w, sizeof(w));
  ComPtr<IPin> source(new muxtest::SourcePin, false);
  ASSERT_EQ(audio->ReceiveConnection(source.get(), &mt), S_OK);

  SetMuxMetadata(stream.get(), settings, nullptr);

  {
    muxtest::Pusher pusher(audio.get(), 1 << 16, 1);
    writer->Run(0);
    mux->Run(0);
    REFERENCE_TIME t = 0;
    for (const auto& f : frames) {
      REFERENCE_TIME stop = t + 1152 * 10000000LL / 44100;
      ASSERT_EQ(pusher.Push(f.data(), f.size(), t, stop, true), S_OK);
      t = stop;
    }
    EXPECT_EQ(audio->EndOfStream(), S_OK);
    mux->Stop();
    writer->Stop();
  }
  audio->Disconnect();
  stream->Disconnect();
  in->Disconnect();
}

TEST(MetadataInterop, FfprobeReadsTheServerBody) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  MetadataSettings s = testing::Session();
  s.custom = {{L"Width", L"custom items are not filtered here"}};
  s.video_codec = 1;
  s.h264_level = 3.1f;
  s.h264_profile = 77;
  const std::vector<uint8_t> body = BuildOnMetaDataBody(s, CreationDateText(0), nullptr);

  // A file made by ffmpeg with its own script tag replaced by the body as it goes to a server.
  TempDir dir;
  const std::string ref = dir.File("ref.flv"), path = dir.File("body.flv");
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=sample_rate=44100:duration=0.2 -c:a libmp3lame "
                       "-f flv " +
                       ref),
            0);
  const std::vector<uint8_t> made = ReadFile(ref);
  ASSERT_GT(made.size(), 13u + 11u);
  ASSERT_EQ(made[13], 18);  // ffmpeg writes its script tag first
  const size_t made_script = 11 + ((size_t{made[14]} << 16) | (size_t{made[15]} << 8) | made[16]) + 4;
  ASSERT_LT(13 + made_script, made.size());

  std::vector<uint8_t> file(made.begin(), made.begin() + 13);
  const uint32_t n = static_cast<uint32_t>(body.size());
  file.insert(file.end(), {18, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0,
                           0, 0, 0, 0, 0, 0});
  file.insert(file.end(), body.begin(), body.end());
  const uint32_t tag = n + 11;
  file.insert(file.end(), {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                           static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)});
  file.insert(file.end(), made.begin() + static_cast<long>(13 + made_script), made.end());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  auto tags = ProbeTags(path);
  EXPECT_EQ(tags["Width"], "custom items are not filtered here");
  EXPECT_EQ(tags["presetname"], "Custom");
  EXPECT_EQ(tags["videodevice"], "Test Pattern Camera");
  EXPECT_EQ(tags["avclevel"], "31");
  EXPECT_EQ(tags["avcprofile"], "77");
  // ffprobe keeps the codec ids, rates and sizes for its streams instead of listing them as
  // tags; the other decoder of the unit tests reads those.
}

TEST(MetadataInterop, FfprobeReadsTheItemsTheMultiplexerWasGiven) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  TempDir dir;
  const std::string mp3 = dir.File("a.mp3"), out = dir.File("out.zkt");
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 "
                       "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 " +
                       mp3),
            0);
  const auto frames = Mp3Frames(ReadFile(mp3));
  ASSERT_GT(frames.size(), 30u);

  MetadataSettings s = testing::Session();
  s.custom = {{L"artist", L"Zo\u00EB"}, {L"Width", L"9999"}};
  s.video_encoded = false;  // the session carries audio only
  WriteAudioSession(frames, s, out);

  auto tags = ProbeTags(out);
  EXPECT_EQ(tags["artist"], "Zo\xC3\xAB");
  EXPECT_EQ(tags["presetname"], "Custom");
  EXPECT_EQ(tags["audiodevice"], "Test Tone Microphone");
  EXPECT_EQ(tags["audioinputvolume"], "80");
  EXPECT_EQ(tags.count("Width"), 0u);  // refused: the multiplexer fills the size itself
  std::string errors;
  EXPECT_EQ(RunCommand("ffmpeg -v error -xerror -f flv -i " + out + " -f null -", &errors), 0) << errors;
}

}  // namespace
}  // namespace vtl::engine
