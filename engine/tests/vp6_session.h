// A headless VP6 + MP3 session on the built-in camera and microphone writing a ZKT file, for
// the tests that build, run and decode the encoding graph.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devices/builtin.h"
#include "engine/dialog_main.h"
#include "recording_log.h"
#include "engine_testing/test_tools.h"
#include "vtl_testing/wait.h"

namespace vtl::engine::testing {

// A headless VP6 + MP3 session on the test camera and microphone writing a ZKT file.
struct Vp6Mp3Session {
  RecordingLog log;
  DialogMain dm{&log, nullptr};
  TempDir dir;
  std::string file = dir.File("out.zkt");
  Vp6Mp3Session() {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    dm.m_bHeadless = true;
    EncodingProfile& p = dm.m_profile;
    p.m_bEncodeVideo = true;
    p.m_strDeviceVideo = vtl::devices::kCameraName;
    p.m_bEncodeAudio = true;
    p.m_strDeviceAudio = vtl::devices::kMicrophoneName;
    p.m_iWidth = 320, p.m_iHeight = 240, p.m_dFrameRate = 15.0;
    p.m_iVideoFormat = 0, p.m_iVideoDataRate = 300;
    p.m_iAudioFormat = 0, p.m_iSampleRate = 44100, p.m_iChannels = 2, p.m_iAudioDataRate = 96;
    p.m_bSaveToFile = true;
    p.m_strFilePath = std::wstring(file.begin(), file.end());
  }
  ~Vp6Mp3Session() { dm.TeardownGraph(); }

  HRESULT Build() {
    if (HRESULT hr = dm.BuildCaptureGraph(true); hr < 0) return hr;
    dm.StopGraph();
    return dm.BuildEncodingGraph();
  }
  ULONG FramesWritten() {
    ComPtr<IPin> stream;
    ComPtr<IZktMuxStatistics> stats;
    ULONG frames = 0;
    if (SUCCEEDED(dm.m_pZktMuxFilter->FindPin(L"stream", stream.put())) &&
        SUCCEEDED(stream->QueryInterface(IID_IZktMuxStatistics, stats.put_void())))
      stats->GetVideoFrameCount(&frames);
    return frames;
  }
  // ffmpeg decodes the whole file without an error; ffprobe's codec, size, rate and channels
  // of each stream, one line each.
  // A ZKT file is read as FLV, a ZKM file as MP4.
  std::string DecodeAndProbe(const std::string& format = "flv") {
    std::string errors, probe;
    EXPECT_EQ(RunCommand("ffmpeg -v error -xerror -f " + format + " -i " + file + " -f null -", &errors), 0) << errors;
    RunCommand("ffprobe -v error -f " + format +
                   " -show_entries stream=codec_name,width,height,sample_rate,channels -of csv=p=0 " + file,
               &probe);
    return probe;
  }
  // Waits until the multiplexer has written `frames` video frames (a generous limit only
  // catches a graph that never delivers).
  // The statistics signal nothing a test could block on, so the count is polled.
  bool WaitForFrames(ULONG frames) {
    return vtl::testing::WaitUntil([&] { return FramesWritten() >= frames; });
  }
};

}  // namespace vtl::engine::testing
