// The output folder removed (`rm -rf`) under a running console session, for a ZKT and a ZKM file.
// Writes into a file that lost its name still succeed, so without a check a session would go on
// "recording" into nothing and end as a success. The writer notices, the log says so, and the
// session treats it as the file output failure it is: recording only, it stops and fails; also
// publishing (to nginx on the loopback), it goes on streaming.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtmp_testing/peers.h"
#include "vtl_testing/console_process.h"
#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"

namespace {

using vtl::testing::ConsoleProcess;
using vtl::testing::EncodedSeconds;

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The presentation times of the video packets of a server's recording, in order.
std::vector<double> VideoTimes(const std::string& flv) {
  const std::string out = rtmp_test::Capture(
      "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + flv + "' 2>&1");
  std::vector<double> times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

struct Output {
  const char *video, *audio, *file;
};
// A ZKT file through the platform's file writer, a ZKM file through the multiplexer's writer.
constexpr Output kOutputs[] = {{"VP6", "MP3", "clip.zkt"}, {"H.264", "AAC", "clip.zkm"}};

constexpr char kRemovedLine[] = " was removed while it was being written.";

class RemovedOutput : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    videos_ = dir_ + "/Videos";
    std::filesystem::create_directories(videos_);
  }

  std::unique_ptr<ConsoleProcess> Start(const Output& o, const std::string& server) {
    const std::string profile = dir_ + "/p" + std::to_string(++runs_) + ".xml";
    std::ofstream(profile) << "<vantrel_profile><capture>"
                           << "<video><device>Test Pattern Camera</device><frame_rate>25</frame_rate>"
                           << "<size><width>320</width><height>240</height></size></video>"
                           << "<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate>"
                           << "<channels>2</channels></audio></capture><encode>"
                           << "<video><format>" << o.video << "</format><datarate>400</datarate>"
                           << "<size><width>320</width><height>240</height></size></video>"
                           << "<audio><format>" << o.audio << "</format><datarate>96</datarate></audio></encode>"
                           << "<output><file><path>" << o.file << "</path></file>"
                           << (server.empty() ? "" : "<rtmp><url>" + server + "</url><stream>live</stream></rtmp>")
                           << "</output><log><level>1</level><directory>" << dir_ << "</directory></log>"
                           << "</vantrel_profile>";
    // On a terminal: the statistics blocks tell how far the session has got.
    return std::make_unique<ConsoleProcess>(VTL_CONSOLE_PATH, std::vector<std::string>{"/p", profile},
                                            dir_ + "/out" + std::to_string(runs_), vtl::testing::Output::kTerminal);
  }

  // Waits until the session has encoded a few seconds into a file that grows, then removes the
  // whole output folder; the seconds encoded by then.
  int RemoveOutputFolderWhileRecording(ConsoleProcess& p, const std::string& file) {
    off_t seen = 0;
    int grew = 0;
    EXPECT_TRUE(vtl::testing::WaitUntil(
        [&] {
          const off_t size = FileSize(file);
          if (size > seen) seen = size, ++grew;
          return grew >= 3 && EncodedSeconds(p.Output()) >= 2;
        },
        vtl::testing::kHangTimeout, std::chrono::milliseconds(100)))
        << p.Output();
    const int at = EncodedSeconds(p.Output());
    std::filesystem::remove_all(videos_);
    return at;
  }

  // Waits for `line` in the program's output, or gives up once the session has gone on encoding
  // `seconds` of video beyond `at` without it (a session that did not notice goes on for ever).
  static bool SaysWithin(ConsoleProcess& p, const std::string& line, int at, int seconds) {
    vtl::testing::WaitUntil(
        [&] {
          const std::string out = p.Output();
          return out.find(line) != std::string::npos || EncodedSeconds(out) >= at + seconds;
        },
        vtl::testing::kHangTimeout, std::chrono::milliseconds(50));
    return p.Output().find(line) != std::string::npos;
  }

  std::string videos_;
  int runs_ = 0;
};

TEST_F(RemovedOutput, ARecordingOnlySessionStopsAndFails) {
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.file);
    std::filesystem::create_directories(videos_);
    const std::string file = videos_ + "/" + o.file;
    auto p = Start(o, "");
    const int at = RemoveOutputFolderWhileRecording(*p, file);
    if (!SaysWithin(*p, "Stopping encoding process.", at, 10)) {
      p->Kill(SIGINT);
      ADD_FAILURE() << "the session went on after its output folder was removed\n" << p->Output();
    }
    EXPECT_EQ(p->ExitCode(), 1) << p->Output();
    EXPECT_EQ(p->Signal(), 0);
    const std::string out = p->Output();
    EXPECT_NE(out.find("The output file " + file + kRemovedLine), std::string::npos) << out;
    // Noticed within a few seconds, not at the stop.
    EXPECT_LE(EncodedSeconds(out), at + 5) << out;
    EXPECT_FALSE(std::filesystem::exists(videos_)) << "nothing is written back into a removed folder";
  }
}

TEST_F(RemovedOutput, APublishingSessionGoesOnStreaming) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.file);
    std::filesystem::create_directories(videos_);
    rtmp_test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    const std::string file = videos_ + "/" + o.file;
    auto p = Start(o, nginx.url());
    const int at = RemoveOutputFolderWhileRecording(*p, file);
    const bool noticed = SaysWithin(*p, "Continuing streaming to the server", at, 10);
    EXPECT_TRUE(noticed) << p->Output();
    EXPECT_NE(p->Output().find("The output file " + file + kRemovedLine), std::string::npos) << p->Output();
    // The session goes on: its statistics count on and the server keeps receiving.
    const int noticed_at = EncodedSeconds(p->Output());
    EXPECT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= noticed_at + 3; },
                                        vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
        << p->Output();
    p->Kill(SIGINT);
    EXPECT_EQ(p->ExitCode(), 0) << p->Output();
    const std::vector<double> times = VideoTimes(nginx.Recording("live"));
    ASSERT_FALSE(times.empty()) << nginx.ErrorLog();
    EXPECT_GE(times.back() - times.front(), noticed_at + 2.0) << "the server's recording stops early";
  }
}

}  // namespace
