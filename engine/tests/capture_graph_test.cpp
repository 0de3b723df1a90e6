// The capture graph on the built-in devices and the DV camera stand-in: which filters stand
// where for each pair of devices, and the reports of the failing sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "graph_edges.h"
#include "recording_log.h"
#include "engine_testing/test_tools.h"

namespace vtl::engine {
namespace {

using testing::Connections;
using testing::Faults;
using testing::RecordingLog;
using vtl::devices::kAvDeviceName;
using vtl::devices::kCameraName;
using vtl::devices::kDvCameraName;
using vtl::devices::kMicrophoneName;

// One dialog with its log, set up for a pair of devices. An empty device name switches that stream
// off in the profile. The log is declared before the dialog that holds a pointer to it, so it is
// built first and destroyed last.
struct Session {
  RecordingLog log;
  DialogMain dm{&log, nullptr};
  Session(const std::wstring& video, const std::wstring& audio, int channels = 1) {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    dm.m_bHeadless = true;
    EncodingProfile& p = dm.m_profile;
    p.m_bEncodeVideo = !video.empty();
    p.m_strDeviceVideo = video;
    p.m_bEncodeAudio = !audio.empty();
    p.m_strDeviceAudio = audio;
    p.m_iWidth = 320, p.m_iHeight = 240, p.m_dFrameRate = 15.0;
    p.m_iSampleRate = 44100;
    p.m_iChannels = channels;
  }
  // The body runs before the members are destroyed, so the teardown still has a whole dialog and a
  // live log to work with.
  ~Session() { dm.TeardownGraph(); }
  // Asks the current graph for a filter by name, so BuildCaptureGraph must have run first. The
  // reference it receives is dropped on return.
  bool Has(const wchar_t* name) {
    ComPtr<IBaseFilter> f;
    return SUCCEEDED(dm.m_pGraphBuilder->FindFilterByName(name, f.put())) && f;
  }
  // Picks the log lines that begin with "Error: ". Calling rfind with position 0 can match only at
  // the very start, so a line such as "Selected video input device: ..." is left out.
  std::vector<std::wstring> Reports() {
    std::vector<std::wstring> out;
    for (const auto& l : log.lines)
      if (l.rfind(L"Error: ", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST(CaptureGraph, SourcesAndPreviewsByDevicePair) {
  struct Case {
    const char* what;
    std::wstring video, audio;
    int channels;
    std::set<std::wstring> edges;  // at least these connections
    std::vector<const wchar_t*> absent;
    bool convert_to_yv12;
  };
  // An edge is written "upstream>downstream" with filter names. With the DV camera for both, one
  // SOURCE feeds dvSplit, which serves picture and sound, so AUDIO SOURCE must be absent. With the
  // plain camera and DV audio, dvSplit hangs off AUDIO SOURCE instead, and the YV12 flag stays
  // false.
  const Case cases[] = {
      {"camera and microphone",
       kCameraName,
       kMicrophoneName,
       2,
       {L"SOURCE>Input RGB", L"Input RGB>Video Tee", L"Video Tee>Input Video Renderer",
        L"Video Tee>Output Video Renderer", L"AUDIO SOURCE>Audio Tee", L"Audio Tee>Audio Monitor",
        L"Audio Monitor>Meter Render", L"Audio Monitor>Meter Render Right"},
       {L"dvSplit", L"YV12", L"Audio Resample"},
       false},
      {"one device for both, mono",
       kAvDeviceName,
       kAvDeviceName,
       1,
       {L"SOURCE>Input RGB", L"SOURCE>Audio Tee", L"Audio Monitor>Meter Render"},
       {L"AUDIO SOURCE", L"Meter Render Right"},
       false},
      {"audio only", L"", kMicrophoneName, 1, {L"AUDIO SOURCE>Audio Tee"}, {L"SOURCE", L"Video Tee"}, false},
      {"DV camera for both",
       kDvCameraName,
       kDvCameraName,
       2,
       {L"SOURCE>dvSplit", L"dvSplit>DV Video Decoder", L"dvSplit>Audio Resample", L"DV Video Decoder>YV12",
        L"YV12>Input RGB", L"Audio Resample>Audio Tee"},
       {L"AUDIO SOURCE"},
       true},
      {"DV camera and microphone",
       kDvCameraName,
       kMicrophoneName,
       1,
       {L"SOURCE>dvSplit", L"dvSplit>DV Video Decoder", L"AUDIO SOURCE>Audio Tee"},
       {L"Audio Resample"},
       true},
      {"camera and DV audio",
       kCameraName,
       kDvCameraName,
       2,
       {L"SOURCE>Input RGB", L"AUDIO SOURCE>dvSplit", L"dvSplit>Audio Resample", L"Audio Resample>Audio Tee"},
       {L"DV Video Decoder"},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new session for each row gives it its own graph and log; the check of the first log line
    // below depends on that.
    Session s(k.video, k.audio, k.channels);
    EXPECT_EQ(s.dm.BuildCaptureGraph(true), 0);
    EXPECT_EQ(s.dm.m_iGraphKind, 1);
    EXPECT_EQ(s.Reports(), std::vector<std::wstring>{});
    const auto edges = Connections(s.dm.m_pGraphBuilder.get());
    // Connections beyond the listed ones pass unnoticed, which is why unwanted filters need the
    // separate absent list.
    for (const auto& e : k.edges) EXPECT_TRUE(edges.count(e)) << std::string(e.begin(), e.end());
    for (const wchar_t* name : k.absent) EXPECT_FALSE(s.Has(name)) << std::string(name, name + wcslen(name));
    EXPECT_EQ(s.dm.m_bConvertToYV12, k.convert_to_yv12);
    if (!k.video.empty()) {
      EXPECT_EQ(s.log.lines.front(), L"Selected video input device: " + k.video);
    }
  }
}

TEST(CaptureGraph, SecondBuildStartsFromAnEmptyGraph) {
  Session s(kCameraName, kMicrophoneName);
  ASSERT_EQ(s.dm.BuildCaptureGraph(true), 0);
  ComPtr<IBaseFilter> first;
  s.dm.m_pGraphBuilder->FindFilterByName(kVideoSourceName, first.put());
  // Builds again with no teardown in between, while the test's own reference keeps the old source
  // alive so that it can be queried afterwards.
  ASSERT_EQ(s.dm.BuildCaptureGraph(true), 0);
  FILTER_INFO info{};
  first->QueryFilterInfo(&info);
  EXPECT_EQ(info.pGraph, nullptr);  // the old source left with its graph
  EXPECT_TRUE(s.Has(kVideoSourceName));
}

TEST(CaptureGraph, FailingSectionsAreReportedAndTheRestStands) {
  struct Case {
    const char* what;
    std::string faults;
    std::wstring video, audio;
    std::wstring report;     // start of the one report
    std::wstring file_line;  // a failed-call line expected in the log file, or empty
    bool video_left, audio_left;
  };
  const Case cases[] = {
      {"camera that cannot be created", "Test Pattern Camera: missing=1\n", kCameraName, kMicrophoneName,
       L"Error: Problem with video capture device. : ", L"", false, true},
      {"no camera selected", "", L"", kMicrophoneName, L"Error: Video capture device not selected : ",
       L"Failed with error 80004005:video_device_name().IsEmpty() ? E_FAIL : S_OK", false, true},
      {"camera that refuses the size", "Test Pattern Camera: fixed_size=640x480\n", kCameraName, kMicrophoneName,
       L"Error: Video size or frame rate not supported : ", L"", false, true},
      {"AV/C tape audio without a video source", "", L"", vtl::devices::kAvcTapeDeviceName,
       L"Error: Audio format not supported : ", L"", false, false},
      {"microphone that cannot be created", "Test Tone Microphone: missing=1\n", kCameraName, kMicrophoneName,
       L"Error: Problem with audio capture device. : ", L"", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Declared before the session, so the faults are in place while the graph is built and go away
    // only after the session has been torn down.
    Faults faults(k.faults);
    Session s(k.video, k.audio);
    // The session cleared the video flag because the name is empty. The "no camera selected" row
    // needs video wanted but unnamed, so the flag is set again. The AV/C row also has no video
    // name, but its report lacks "not selected", so its video stays off.
    if (k.video.empty() && k.report.find(L"not selected") != std::wstring::npos) s.dm.m_profile.m_bEncodeVideo = true;
    // A failed section still gives 0, so the failure shows only in the reports and in which
    // filters are left.
    EXPECT_EQ(s.dm.BuildCaptureGraph(true), 0);
    const auto reports = s.Reports();
    // Guards the reports[0] access below. A failed ASSERT leaves the whole test, so later rows and
    // the silent build would not run either.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind(k.report, 0), 0u) << std::string(reports[0].begin(), reports[0].end());
    if (!k.file_line.empty()) {
      EXPECT_EQ(s.log.file, std::vector<std::wstring>{k.file_line});
    }
    EXPECT_EQ(s.Has(kVideoSourceName), k.video_left);
    EXPECT_EQ(s.Has(L"Video Tee"), k.video_left);
    EXPECT_EQ(s.Has(L"Audio Tee"), k.audio_left);
  }
  // Without the report switch the same failure is silent.
  Faults faults("Test Pattern Camera: missing=1\n");
  Session s(kCameraName, kMicrophoneName);
  EXPECT_EQ(s.dm.BuildCaptureGraph(false), 0);
  EXPECT_TRUE(s.Reports().empty());
}

}  // namespace
}  // namespace vtl::engine
