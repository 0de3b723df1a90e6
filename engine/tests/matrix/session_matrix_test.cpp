// Headless sessions on the built-in devices, one per road through the encoding graph: the
// codec pairs, the ordinary camera, the DV camera with another microphone, the DV pair, the
// device listed in both categories, crop, resize and deinterlace on and off, ZKT and ZKM
// files. Each builds, runs until the multiplexer has three seconds of every stream, and is torn
// down; then ffmpeg decodes the file without an error and ffprobe reads its codecs, the encoded
// size, the sample rate and channels, and the onMetaData values (ffprobe's for a ZKT file, the
// data track ffmpeg copies out of a ZKM file). The filter chains are read from the graph dump
// the session log gets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "engine/stream_metadata.h"
#include "recording_log.h"
#include "engine_testing/test_tools.h"
#include "vtl_testing/wait.h"

namespace vtl::engine {
namespace {

using testing::HaveTool;
using testing::RecordingLog;
using testing::RunCommand;
using testing::TempDir;

constexpr wchar_t kCamera[] = L"Test Pattern Camera";
constexpr wchar_t kMicrophone[] = L"Test Tone Microphone";
constexpr wchar_t kAvDevice[] = L"Test AV Capture";
constexpr wchar_t kDvCamera[] = L"Microsoft DV Camera and VCR";

enum VideoCodec { kVp6 = 0, kH264 = 1, kNoVideo = -1 };
enum AudioCodec { kMp3 = 0, kNellymoser = 1, kAac = 2, kHeAac = 3 };

struct Crop {
  bool on = false;
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Case {
  const char* name;
  const wchar_t* video_device;  // null: video off
  const wchar_t* audio_device;
  int video_codec;
  int audio_codec;
  int width, height;
  double frame_rate;
  int sample_rate, channels;
  Crop crop;
  bool resize;
  int resize_width, resize_height;
  bool deinterlace;
  const char* faults;  // device variants for this session, or null
  // What the session must be made of, as "upstream>downstream" by filter name, and filters
  // that must not stand in it.
  std::vector<std::wstring> chain;
  std::vector<std::wstring> absent;
  // What ffprobe reads: video "codec,width,height" (empty without video), audio
  // "codec,rate,channels".
  std::string video_probe, audio_probe;
  int encoded_width, encoded_height;
  const wchar_t* log_line = nullptr;  // a line the build writes
  bool video_off = false;             // the video device is named but video is off
};

bool HasVideo(const Case& c) { return c.video_device && !c.video_off; }

bool IsZkm(const Case& c) {
  return HasVideo(c) ? c.video_codec == kH264 : c.audio_codec == kAac || c.audio_codec == kHeAac;
}

// The graph's connections as the dump names them: every "Filter [...] name" line opens a filter,
// every "Pin [address] ... Connected to pin [address]" line of an output pin is an edge.
std::vector<std::wstring> EdgesOfDump(const std::wstring& dump) {
  std::map<std::wstring, std::wstring> owner;  // pin address -> filter name
  std::vector<std::pair<std::wstring, std::wstring>> outputs;
  std::wistringstream in(dump);
  std::wstring filter;
  for (std::wstring line; std::getline(in, line);) {
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (auto f = line.find(L"Filter ["); f != std::wstring::npos) {
      filter = line.substr(line.find(L"] ", f) + 2);
      // A second filter of a name stands under the name and a number ("YV12 0001").
      if (filter.size() > 5 && filter[filter.size() - 5] == L' ' &&
          filter.find_first_not_of(L"0123456789", filter.size() - 4) == std::wstring::npos)
        filter.resize(filter.size() - 5);
      continue;
    }
    auto p = line.find(L"Pin [");
    if (p == std::wstring::npos) continue;
    const std::wstring address = line.substr(p + 5, line.find(L']', p) - p - 5);
    owner[address] = filter;
    auto c = line.find(L"Connected to pin [");
    if (line.find(L"[Output]") != std::wstring::npos && c != std::wstring::npos)
      outputs.emplace_back(filter, line.substr(c + 18, line.find(L']', c) - c - 18));
  }
  std::vector<std::wstring> edges;
  for (const auto& [from, peer] : outputs) edges.push_back(from + L">" + owner[peer]);
  return edges;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The number properties of the onMetaData object in a ZKM file's data track, as text by name
// (the track's bytes copied out by ffmpeg; an AMF0 number is the marker 0 and 8 bytes).
std::map<std::string, std::string> ZkmMetadataNumbers(const std::string& path) {
  std::string data;
  EXPECT_EQ(RunCommand("ffmpeg -v error -i " + path + " -map 0:d -c copy -f data -", &data), 0);
  EXPECT_EQ(data.find("onMetaData"), 3u);
  std::map<std::string, std::string> numbers;
  for (const char* name : {"width", "height", "framerate", "videocodecid", "videodatarate", "audiocodecid",
                           "audiodatarate", "audiosamplerate"}) {
    const std::string key = std::string(1, '\0') + static_cast<char>(std::strlen(name)) + name + '\0';
    const size_t at = data.find(key);
    if (at == std::string::npos || at + key.size() + 8 > data.size()) continue;
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | static_cast<uint8_t>(data[at + key.size() + i]);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    numbers[name] = std::to_string(value);
  }
  return numbers;
}

double Number(const std::map<std::string, std::string>& tags, const char* name) {
  auto it = tags.find(name);
  return it == tags.end() ? NAN : std::strtod(it->second.c_str(), nullptr);
}

// The events the graph has queued, as "code (param1)" in hexadecimal: what stopped a stream.
std::string GraphEvents(IGraphBuilder* graph) {
  ComPtr<IMediaEvent> events;
  if (FAILED(graph->QueryInterface(IID_IMediaEvent, events.put_void()))) return " none";
  std::string text;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    char line[64];
    std::snprintf(line, sizeof line, " %lx (%lx)", static_cast<unsigned long>(code), static_cast<unsigned long>(p1));
    text += line;
    events->FreeEventParams(code, p1, p2);
  }
  return text.empty() ? " none" : text;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// "codec,width,height" as ffprobe's line for the stream of that type lists it.
std::string ProbeLine(const std::string& expected, const char* type) {
  const size_t comma = expected.find(',');
  return expected.substr(0, comma) + "," + type + expected.substr(comma);
}

class SessionMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(SessionMatrix, BuildsRunsAndWritesWhatPeersRead) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  const Case& k = GetParam();
  TempDir dir;
  testing::Faults faults(k.faults ? std::string(k.faults) + "\n" : "");
  const std::string file = dir.File(IsZkm(k) ? "out.zkm" : "out.zkt");
  vtl::devices::EnsureBuiltInDevicesRegistered();

  RecordingLog log;
  std::wostringstream session_log;
  DialogMain dm(&log, &session_log);
  dm.m_bHeadless = true;
  EncodingProfile& p = dm.m_profile;
  p.m_iLogLevel = 1;
  p.m_bEncodeVideo = HasVideo(k);
  p.m_strDeviceVideo = k.video_device ? k.video_device : L"";
  p.m_iWidth = k.width, p.m_iHeight = k.height, p.m_dFrameRate = k.frame_rate;
  p.m_iVideoFormat = k.video_codec == kH264 ? 1 : 0;
  p.m_iVideoDataRate = 400;
  p.m_bEncodeAudio = true;
  p.m_strDeviceAudio = k.audio_device;
  p.m_iAudioFormat = k.audio_codec;
  p.m_iSampleRate = k.sample_rate, p.m_iChannels = k.channels;
  p.m_iAudioDataRate = k.audio_codec == kNellymoser || k.audio_codec == kHeAac ? 32 : k.audio_codec == kMp3 ? 96 : 64;
  p.m_bCrop = k.crop.on;
  p.m_iCropLeft = k.crop.left, p.m_iCropTop = k.crop.top, p.m_iCropRight = k.crop.right,
  p.m_iCropBottom = k.crop.bottom;
  p.m_bResize = k.resize;
  p.m_iResizeWidth = k.resize_width, p.m_iResizeHeight = k.resize_height;
  p.m_bDeinterlace = k.deinterlace;
  p.m_bSaveToFile = true;
  p.m_strFilePath = std::wstring(file.begin(), file.end());
  ASSERT_TRUE(dm.OpenSessionLog());

  ASSERT_EQ(dm.BuildCaptureGraph(true), 0);
  dm.StopGraph();
  ASSERT_EQ(dm.BuildEncodingGraph(), 0) << Narrow(log.file.empty() ? L"" : log.file.back());
  if (HasVideo(k)) {
    EXPECT_EQ(dm.m_iEncodedWidth, k.encoded_width);
    EXPECT_EQ(dm.m_iEncodedHeight, k.encoded_height);
  }

  // The multiplexer's own metadata items, as the session start hands them over.
  MetadataSettings meta;
  meta.preset_name = L"Custom";
  meta.video_encoded = dm.video_enabled();
  meta.video_device_name = dm.video_device_name();
  meta.actual_frame_rate = dm.m_ActualFrameRate;
  meta.encoded_width = dm.m_iEncodedWidth, meta.encoded_height = dm.m_iEncodedHeight;
  meta.video_codec = dm.video_codec();
  meta.video_datarate = dm.video_datarate();
  meta.h264_level = dm.h264_level(), meta.h264_profile = dm.h264_profile();
  meta.audio_encoded = true;
  meta.audio_device_name = dm.audio_device_name();
  meta.audio_samplerate = dm.audio_samplerate(), meta.audio_channels = dm.audio_channels();
  meta.audio_codec = dm.audio_codec(), meta.audio_datarate = dm.audio_datarate();
  ComPtr<IPin> stream;
  ASSERT_EQ(dm.m_pZktMuxFilter->FindPin(L"stream", stream.put()), S_OK);
  SetMuxMetadata(stream.get(), meta, &log);

  // The run dumps the graph into the session log; its connections are the session's chains.
  ASSERT_EQ(dm.RunGraph(true), 0);
  const std::vector<std::wstring> edges = EdgesOfDump(session_log.str());
  std::string all;
  for (const std::wstring& e : edges) all += Narrow(e) + "; ";
  for (const std::wstring& e : k.chain)
    EXPECT_NE(std::find(edges.begin(), edges.end(), e), edges.end()) << "no " << Narrow(e) << " in " << all;
  if (k.log_line) {
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), k.log_line), log.lines.end()) << Narrow(k.log_line);
  }
  for (const std::wstring& name : k.absent)
    EXPECT_EQ(session_log.str().find(L"] " + name + L"\r\n"), std::wstring::npos) << Narrow(name) << " is there";

  // Three seconds of every stream reach the multiplexer.
  ComPtr<IZktMuxStatistics> stats;
  ASSERT_EQ(stream->QueryInterface(IID_IZktMuxStatistics, stats.put_void()), S_OK);
  const bool video = HasVideo(k);
  ULONG audio_ms = 0, video_ms = 0;
  EXPECT_TRUE(vtl::testing::WaitUntil([&] {
    stats->GetAudioDuration(&audio_ms);
    stats->GetVideoDuration(&video_ms);
    return audio_ms >= 3000 && (!video || video_ms >= 3000);
  })) << "audio "
      << audio_ms << " ms, video " << video_ms << " ms; graph events:" << GraphEvents(dm.m_pGraphBuilder.get());
  stats = nullptr;
  stream = nullptr;
  EXPECT_EQ(dm.TeardownGraph(), 0);
  EXPECT_FALSE(dm.m_pGraphBuilder);

  const std::string format = IsZkm(k) ? "mov" : "flv";
  std::string errors, probe;
  EXPECT_EQ(RunCommand("ffmpeg -v error -xerror -f " + format + " -i " + file + " -f null -", &errors), 0) << errors;
  RunCommand("ffprobe -v error -f " + format +
                 " -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of csv=p=0 " + file,
             &probe);
  if (video) {
    EXPECT_NE(probe.find(ProbeLine(k.video_probe, "video")), std::string::npos) << probe;
  }
  EXPECT_NE(probe.find(ProbeLine(k.audio_probe, "audio")), std::string::npos) << probe;
  if (k.audio_codec == kHeAac || k.audio_codec == kAac) {
    // The stream's AudioSpecificConfig names what it carries: SBR for HE-AAC.
    std::string profile;
    RunCommand("ffprobe -v error -f " + format + " -select_streams a -show_entries stream=profile -of csv=p=0 " + file,
               &profile);
    EXPECT_EQ(profile.substr(0, profile.find('\n')), k.audio_codec == kAac ? "LC"
                                                     : k.channels == 3     ? "HE-AACv2"
                                                                           : "HE-AAC");

    // The stream fits the rate the profile set: the audio packets' bits over the time they
    // span, the last packet's own time left out.
    std::string packets;
    RunCommand(
        "ffprobe -v error -f " + format + " -select_streams a -show_entries packet=pts_time,size -of csv=p=0 " + file,
        &packets);
    std::istringstream lines(packets);
    double first = -1, last = 0, bits = 0, last_bits = 0, pts = 0;
    char comma = 0;
    for (int size = 0; lines >> pts >> comma >> size;) {
      if (first < 0) first = pts;
      last = pts, bits += last_bits, last_bits = size * 8.0;
    }
    ASSERT_GT(last - first, 2.0) << packets;
    EXPECT_LT(bits / (last - first), p.m_iAudioDataRate * 1000 * 1.05) << packets;
  }

  // ffprobe reads a ZKT file's onMetaData; a ZKM file keeps the same object in its data track,
  // which ffmpeg copies out as it is.
  const auto tags = IsZkm(k) ? ZkmMetadataNumbers(file) : testing::ProbeTags(file, "-flv_full_metadata 1");
  const double kVideoCodecIds[] = {4, 7}, kAudioCodecIds[] = {2, 6, 10, 10};
  if (video) {
    EXPECT_EQ(Number(tags, "width"), k.encoded_width);
    EXPECT_EQ(Number(tags, "height"), k.encoded_height);
    // ffprobe prints every number of the object rounded to a whole number.
    EXPECT_NEAR(dm.m_ActualFrameRate, k.frame_rate, 0.001);
    if (IsZkm(k)) {
      EXPECT_NEAR(Number(tags, "framerate"), k.frame_rate, 0.001);
    } else {
      EXPECT_EQ(Number(tags, "framerate"), std::round(k.frame_rate));
    }
    EXPECT_EQ(Number(tags, "videocodecid"), kVideoCodecIds[k.video_codec]);
    EXPECT_EQ(Number(tags, "videodatarate"), p.m_iVideoDataRate);
  }
  EXPECT_EQ(Number(tags, "audiocodecid"), kAudioCodecIds[k.audio_codec]);
  EXPECT_EQ(Number(tags, "audiodatarate"), p.m_iAudioDataRate);
  EXPECT_EQ(Number(tags, "audiosamplerate"), k.sample_rate);
}

// The chains every session with an ordinary audio device has.
std::vector<std::wstring> With(std::vector<std::wstring> chain, std::initializer_list<const wchar_t*> more) {
  for (const wchar_t* e : more) chain.push_back(e);
  return chain;
}
const std::vector<std::wstring> kMicrophoneChain = {
    L"AUDIO SOURCE>Audio Resample", L"Audio Resample>Filler",   L"Filler>Audio Tee",
    L"Audio Tee>Audio Encoder",     L"Audio Tee>Audio Monitor", L"Audio Encoder>Mux"};

const Case kCases[] = {
    // Odd crop margins on planar video: bottom is evened (10/11/10/9), and the crop filter gets
    // an even top; the encoded size is that of the evened margins.
    {"Vp6Mp3CropOddMargins",
     kCamera,
     kMicrophone,
     kVp6,
     kMp3,
     320,
     240,
     15.0,
     44100,
     2,
     {true, 10, 11, 10, 10},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain,
          {L"SOURCE>Video Tee", L"Video Tee>Crop", L"Crop>VP62_ZK8 Compressor", L"VP62_ZK8 Compressor>Mux",
           L"VP62_ZK8 Compressor>Output Video Renderer", L"Mux>File Writer"}),
     {L"YV12", L"Resize", L"Deinterlace", L"dvSplit"},
     "vp6f,300,220",
     "mp3,44100,2",
     300,
     220},
    {"Vp6NellymoserResize",
     kCamera,
     kMicrophone,
     kVp6,
     kNellymoser,
     320,
     240,
     15.0,
     22050,
     1,
     {},
     true,
     240,
     180,
     false,
     nullptr,
     With(kMicrophoneChain, {L"Video Tee>Resize", L"Resize>VP62_ZK8 Compressor", L"Mux>File Writer"}),
     {L"Crop", L"YV12"},
     "vp6f,240,180",
     "nellymoser,22050,1",
     240,
     180},
    // Deinterlacing keeps I420 out of the capture format: the camera gives YV12, which the
    // deinterlacer does not take, so the chain goes on without it.
    {"H264AacDeinterlaceRefusedCropResize",
     kCamera,
     kMicrophone,
     kH264,
     kAac,
     640,
     480,
     15.0,
     44100,
     2,
     {true, 16, 8, 16, 8},
     true,
     480,
     360,
     true,
     nullptr,
     With(kMicrophoneChain, {L"Video Tee>Crop", L"Crop>Resize", L"Resize>H264 Compressor", L"H264 Compressor>Mux",
                             L"H264 Compressor>Output Video Renderer"}),
     {L"File Writer", L"Deinterlace"},
     "h264,480,360",
     "aac,44100,2",
     480,
     360,
     L"Error connecting Deinterlace filter. Proceeding without Deinterlace filter."},
    // A camera that only gives packed video: "YV12" converts behind the deinterlacer.
    {"H264Mp3PackedCameraDeinterlace",
     kCamera,
     kMicrophone,
     kH264,
     kMp3,
     320,
     240,
     15.0,
     44100,
     2,
     {},
     false,
     0,
     0,
     true,
     "Test Pattern Camera: subtypes=YUY2",
     With(kMicrophoneChain, {L"Video Tee>Deinterlace", L"Deinterlace>YV12", L"YV12>H264 Compressor"}),
     {L"File Writer", L"Crop", L"Resize"},
     "h264,320,240",
     "mp3,44100,2",
     320,
     240},
    // The DV camera with another microphone: half resolution from the DV decoder.
    {"DvCameraVp6Nellymoser",
     kDvCamera,
     kMicrophone,
     kVp6,
     kNellymoser,
     360,
     240,
     29.97,
     44100,
     1,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain, {L"SOURCE>dvSplit", L"dvSplit>DV Video Decoder", L"DV Video Decoder>Video Tee",
                             L"Video Tee>YV12", L"YV12>VP62_ZK8 Compressor"}),
     {L"SPLITTER"},
     "vp6f,360,240",
     "nellymoser,44100,1",
     360,
     240},
    // The DV pair: one splitter feeds the video decoder and the PCM converter.
    {"DvPairH264AacCrop",
     kDvCamera,
     kDvCamera,
     kH264,
     kAac,
     360,
     240,
     29.97,
     48000,
     2,
     {true, 0, 0, 20, 0},
     false,
     0,
     0,
     false,
     nullptr,
     {L"SOURCE>SPLITTER", L"SPLITTER>DV Video Decoder", L"SPLITTER>Audio Resample", L"Audio Resample>Filler",
      L"DV Video Decoder>Video Tee", L"Video Tee>YV12", L"YV12>Crop", L"Crop>H264 Compressor", L"Audio Encoder>Mux"},
     {L"AUDIO SOURCE", L"dvSplit"},
     "h264,340,240",
     "aac,48000,2",
     340,
     240},
    // A camera with the sound of the DV camera: its own splitter and the PCM converter, the
    // DV sound resampled from 48 kHz.
    {"CameraWithDvSoundVp6Mp3",
     kCamera,
     kDvCamera,
     kVp6,
     kMp3,
     320,
     240,
     15.0,
     44100,
     2,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     {L"SOURCE>Video Tee", L"AUDIO SOURCE>SPLITTER", L"SPLITTER>Audio Resample", L"Audio Resample>Filler",
      L"Filler>Audio Tee", L"Audio Tee>Audio Encoder", L"Audio Encoder>Mux", L"Mux>File Writer"},
     {L"dvSplit", L"DV Video Decoder"},
     "vp6f,320,240",
     "mp3,44100,2",
     320,
     240},
    // The DV pair with video off: the camera stands as "AUDIO SOURCE" behind which the pair's
    // splitter feeds the PCM converter; AAC alone goes to a ZKM file.
    {"DvPairSoundOnlyAac",
     kDvCamera,
     kDvCamera,
     kVp6,
     kAac,
     360,
     240,
     29.97,
     48000,
     2,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     {L"AUDIO SOURCE>SPLITTER", L"SPLITTER>Audio Resample", L"Audio Resample>Filler", L"Audio Encoder>Mux"},
     {L"SOURCE", L"Video Tee", L"DV Video Decoder", L"File Writer"},
     "",
     "aac,48000,2",
     0,
     0,
     nullptr,
     true},
    // The device listed in both categories gives the video; the sound comes from the microphone.
    {"AvDeviceVp6Aac",
     kAvDevice,
     kMicrophone,
     kVp6,
     kAac,
     320,
     240,
     15.0,
     44100,
     2,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain, {L"SOURCE>Video Tee", L"Video Tee>VP62_ZK8 Compressor", L"Mux>File Writer"}),
     {},
     "vp6f,320,240",
     "aac,44100,2",
     320,
     240},
    // Without video, AAC goes to a ZKM file and MP3 to a ZKT file.
    {"AudioOnlyAac",
     nullptr,
     kMicrophone,
     kVp6,
     kAac,
     320,
     240,
     15.0,
     44100,
     2,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     kMicrophoneChain,
     {L"SOURCE", L"Video Tee", L"File Writer"},
     "",
     "aac,44100,2",
     0,
     0},
    // HE-AAC: our SBR on the LC core at half the rate, decoded at the full rate; alone to a ZKM
    // file, beside VP6 to a ZKT file. ffmpeg decodes mono HE-AAC as two channels, since
    // parametric stereo may follow.
    {"AudioOnlyHeAac",
     nullptr,
     kMicrophone,
     kVp6,
     kHeAac,
     320,
     240,
     15.0,
     44100,
     2,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     kMicrophoneChain,
     {L"SOURCE", L"Video Tee", L"File Writer"},
     "",
     "aac,44100,2",
     0,
     0},
    {"Vp6HeAacMono",
     kCamera,
     kMicrophone,
     kVp6,
     kHeAac,
     320,
     240,
     15.0,
     22050,
     1,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain, {L"SOURCE>Video Tee", L"Mux>File Writer"}),
     {},
     "vp6f,320,240",
     "aac,22050,2",
     320,
     240},
    // Parametric stereo (channel mode 3): a mono core and SBR, decoded as stereo.
    {"H264HeAacParametricStereo",
     kCamera,
     kMicrophone,
     kH264,
     kHeAac,
     320,
     240,
     15.0,
     48000,
     3,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain, {L"SOURCE>Video Tee", L"Video Tee>H264 Compressor"}),
     {L"File Writer"},
     "h264,320,240",
     "aac,48000,2",
     320,
     240},
    {"AudioOnlyMp3",
     nullptr,
     kMicrophone,
     kVp6,
     kMp3,
     320,
     240,
     15.0,
     44100,
     1,
     {},
     false,
     0,
     0,
     false,
     nullptr,
     With(kMicrophoneChain, {L"Mux>File Writer"}),
     {L"SOURCE", L"Video Tee"},
     "",
     "mp3,44100,1",
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Engine, SessionMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vtl::engine
