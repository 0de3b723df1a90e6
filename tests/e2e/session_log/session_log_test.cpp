// The console program's session log on a small file system of its own that is full: the
// session records on, the console says once that the log cannot be written and once more when
// it is written again, and the recording decodes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine_testing/test_tools.h"
#include "vtl_testing/console_process.h"
#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"

namespace {

using vtl::engine::testing::RunCommand;
using vtl::testing::ConsoleProcess;

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A 1 MB tmpfs mounted on `dir` (the right to mount is needed: without it the test is skipped),
// filled up by another writer.
class FullDisk {
 public:
  explicit FullDisk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) return;
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(1 << 14, 'f');
    for (size_t n = block.size(); n > 0;)
      if (::write(fd, block.data(), n) < 0) n /= 2;  // down to the last bytes
    ::close(fd);
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void Free() { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return dir_ + "/filler"; }
  std::string dir_;
  bool mounted_ = false;
};

class SessionLogDisk : public TempHome {};

TEST_F(SessionLogDisk, AFullLogDiskIsSaidOnceAndTheSessionRecordsOn) {
  FullDisk disk(dir_ + "/l");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (not root?)";
  std::filesystem::create_directories(dir_ + "/Videos");
  const std::string profile = dir_ + "/p.xml", log = dir_ + "/l/session.log", file = dir_ + "/Videos/clip.zkt";
  std::ofstream(profile) << "<vantrel_profile><capture>"
                         << "<video><device>Test Pattern Camera</device><frame_rate>25</frame_rate>"
                         << "<size><width>320</width><height>240</height></size></video>"
                         << "<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate>"
                         << "<channels>2</channels></audio></capture><encode>"
                         << "<video><format>VP6</format><datarate>400</datarate>"
                         << "<size><width>320</width><height>240</height></size></video>"
                         << "<audio><format>MP3</format><datarate>96</datarate></audio></encode>"
                         << "<output><file><path>clip.zkt</path></file></output>"
                         << "<log><level>1</level></log></vantrel_profile>";
  ConsoleProcess p(VTL_CONSOLE_PATH, {"/p", profile, "/l", log}, dir_ + "/out");
  const std::string cannot = "The session log " + log + " cannot be written: No space left on device.";
  ASSERT_TRUE(p.WaitForOutput(cannot)) << p.Output();
  ASSERT_TRUE(p.WaitForOutput("Video Encoding Started")) << p.Output();
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return FileSize(file) > 100000; }, vtl::testing::kHangTimeout,
                                      std::chrono::milliseconds(20)))
      << p.Output();
  EXPECT_EQ(FileSize(log), 0);

  // The space comes back; the stop's lines reach the log again.
  disk.Free();
  p.Kill(SIGINT);
  EXPECT_EQ(p.ExitCode(), 0) << p.Output();
  const std::string out = p.Output();
  EXPECT_EQ(Occurrences(out, "cannot be written"), 1) << out;
  const std::string again = "The session log " + log + " is written again; ";
  EXPECT_EQ(Occurrences(out, again), 1) << out;
  const std::string text = vtl::testing::ReadWholeFile(log);
  EXPECT_NE(text.find(" : " + again), std::string::npos) << text;
  EXPECT_NE(text.find(" : Session Stopped\r\n"), std::string::npos) << text;

  std::string errors;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror -f flv -i '" + file + "' -f null -", &errors), 0) << errors;
}

}  // namespace
