// Headless sessions with file output on the built-in devices, driven as the console drives
// them: the start's checks and the output file's rotation, the run loop, the stop asked for by
// the restart thread, a source that ends, a lost device, a capture problem that restarts the
// session, and the statistics block the session leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine_testing/session_fixture.h"
#include "engine_testing/test_tools.h"

namespace vtl::engine {
namespace {

using testing::HaveTool;
using testing::ProfileSpec;
using testing::RunCommand;
using testing::Session;
using testing::SessionFolder;
using testing::WriteProfile;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// ffmpeg decodes the whole file without an error.
void ExpectDecodes(const std::string& path, const char* format = "flv") {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  std::string out;
  EXPECT_EQ(
      RunCommand(std::string("ffmpeg -nostdin -v error -xerror -f ") + format + " -i '" + path + "' -f null -", &out),
      0)
      << out;
}

double ProbedDuration(const std::string& path, const char* format = "flv") {
  std::string out;
  RunCommand(std::string("ffprobe -v error -f ") + format + " -show_entries format=duration -of csv=p=0 '" + path + "'",
             &out);
  return std::atof(out.c_str());
}

// Waits until the file holds more than `bytes`.
bool WaitForSize(Session& s, const std::string& path, uintmax_t bytes) {
  return vtl::testing::WaitUntil([&] { return SizeOf(path) > bytes || s.ended; }) && SizeOf(path) > bytes;
}

// Waits until both streams have reached the multiplexer (in the log's lines from `after` on)
// and the file has grown well past its header. A session stopped at its first sample may rightly
// leave a file with its header alone (the multiplexer drops sound that no picture followed),
// which no decoder reads as a recording.
bool WaitForMedia(Session& s, const std::string& path, size_t after = 0) {
  return s.log.WaitFor("Video Encoding Started ", after) && s.log.WaitFor("Audio Encoding Started ", after) &&
         WaitForSize(s, path, 20000);
}

struct FaultFile {
  std::string path;
  FaultFile(const SessionFolder& folder, const std::string& text) : path(folder.File("faults.txt")) {
    std::ofstream(path) << text;
    setenv("VTL_DEVICE_FAULTS", path.c_str(), 1);
  }
  ~FaultFile() { unsetenv("VTL_DEVICE_FAULTS"); }
};

TEST(Session, FileSessionRunsUntilTheRestartThreadStopsIt) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(WaitForMedia(s, spec.file)) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_FALSE(s.dm->m_bRunning);
  EXPECT_TRUE(s.log.Has("Session Started"));
  EXPECT_EQ(s.log.Count("Session Stopped"), 1) << s.log.Text();
  EXPECT_TRUE(s.log.Has("Video Encoding Stopped"));
  // The last statistics block is the session's last log line but one (the loop logs it).
  EXPECT_NE(s.dm->m_strStatus.find(L"Encoding Statistics"), std::wstring::npos);
  EXPECT_NE(s.log.Find("================== Encoding Statistics"), std::string::npos);
  ExpectDecodes(spec.file);
  EXPECT_GT(ProbedDuration(spec.file), 0.3);
}

TEST(Session, ExistingOutputFilesAreRotatedBeforeTheExtension) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  std::ofstream(spec.file) << "oldest";
  std::ofstream(folder.File("clip.0.zkt")) << "older";
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK);
  s.Start();
  ASSERT_TRUE(s.WaitEncoding()) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(ReadText(folder.File("clip.0.zkt")), "older");
  EXPECT_EQ(ReadText(folder.File("clip.1.zkt")), "oldest");
  EXPECT_TRUE(s.log.Has("Renaming existing file from " + spec.file + " to " + folder.File("clip.1.zkt")))
      << s.log.Text();
  EXPECT_EQ(ReadText(spec.file).substr(0, 3), "ZKT");
}

TEST(Session, RefusedStartsSayWhyAndRunNothing) {
  struct Case {
    const char* name;
    std::function<void(ProfileSpec&, const SessionFolder&)> change;
    std::string line;  // a log line containing this
  };
  const Case cases[] = {
      {"no output", [](ProfileSpec&, const SessionFolder&) {}, "Error: "},
      {"file in a folder that does not exist",
       [](ProfileSpec& p, const SessionFolder& f) { p.file = f.File("missing/clip.zkt"); },
       "Invalid output file name."},
      {"another scheme", [](ProfileSpec& p, const SessionFolder&) { p.url = "http://127.0.0.1:1/live"; },
       "Invalid Primary PLM URL"},
      {"no application path", [](ProfileSpec& p, const SessionFolder&) { p.url = "rtmp://127.0.0.1:1"; },
       "Invalid Primary PLM URL"},
      {"a query", [](ProfileSpec& p, const SessionFolder&) { p.url = "rtmp://127.0.0.1:1/live?x=1"; },
       "Invalid Primary PLM URL"},
      {"bad backup",
       [](ProfileSpec& p, const SessionFolder&) {
         p.url = "rtmp://127.0.0.1:1/live";
         p.backup_url = "rtmp://127.0.0.1:1";
       },
       "Invalid Backup PLM URL"},
      {"same servers but for case",
       [](ProfileSpec& p, const SessionFolder&) {
         p.url = "rtmp://127.0.0.1:1/Live";
         p.backup_url = "rtmp://127.0.0.1:1/live/";
       },
       "Primary and backup Palomir URL's are the same."},
      {"stream name with %",
       [](ProfileSpec& p, const SessionFolder&) {
         p.url = "rtmp://127.0.0.1:1/live";
         p.stream = "a%b";
       },
       "Special characters in Stream name are not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFolder folder;
    ProfileSpec spec;
    c.change(spec, folder);
    Session s(WriteProfile(folder, spec));
    ASSERT_EQ(s.Init(), S_OK) << s.warnings;
    EXPECT_LT(s.dm->StartEncoding(), 0);
    EXPECT_NE(s.log.Find(c.line), std::string::npos) << s.log.Text();
    EXPECT_FALSE(s.dm->m_bRunning);
    EXPECT_EQ(s.log.Find("Session Started"), std::string::npos);
  }
}

TEST(Session, ChangedLaunchKeyIsRefusedBeforeAnythingElse) {
  SessionFolder folder;
  ProfileSpec spec;  // no output either: the key is looked at first
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK);
  s.dm->m_bLaunchKeyChanged = true;
  s.dm->m_strLaunchKey = L"rtmp://old+key";
  EXPECT_EQ(s.dm->StartEncoding(), E_FAIL);
  const auto lines = s.log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Please unregister previous Unique Identifier [rtmp://old+key] and re register"),
            std::string::npos);
  EXPECT_NE(lines[0].find("Unique Identifier of profile to [rtmp://old+key]."), std::string::npos);
}

TEST(Session, H264FileGetsTheZkmExtensionAndIsFinishedAtTheStop) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.video = "H264";
  spec.audio = "AAC";
  spec.file = folder.File("clip.zkt");
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK) << s.warnings;
  s.Start();
  ASSERT_TRUE(s.log.WaitFor("Video Encoding Started ")) << s.log.Text();
  ASSERT_TRUE(s.log.WaitFor("Audio Encoding Started ")) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_NE(s.dm->m_profile.m_strWarnings.find(
                L"The .zkt extension is not supported by chosen audio/video codec, changing the file extension to "
                L"supported .zkm extension."),
            std::wstring::npos);
  EXPECT_FALSE(std::filesystem::exists(spec.file));
  ExpectDecodes(folder.File("clip.zkm"), "mp4");
}

// A file session on devices with faults, run until it ends by itself.
std::unique_ptr<Session> RunFaultySession(const SessionFolder& folder, const std::string& faults,
                                          const ProfileSpec& spec) {
  FaultFile file(folder, faults);
  auto s = std::make_unique<Session>(WriteProfile(folder, spec));
  EXPECT_EQ(s->Init(), S_OK);
  s->Start();
  EXPECT_TRUE(s->WaitEnded()) << s->log.Text();
  return s;
}

TEST(Session, SourceThatEndsRunsTheStopSequence) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  auto run = RunFaultySession(
      folder, "Test Pattern Camera: eos_after_frames=15\nTest Tone Microphone: eos_after_frames=3\n", spec);
  Session& s = *run;
  ASSERT_TRUE(s.ended);
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_TRUE(s.log.Has("The capture source ended. Stopping encoding process.")) << s.log.Text();
  EXPECT_EQ(s.log.Count("Session Stopped"), 1);
  ExpectDecodes(spec.file);
  // The stop rewrote the file's metadata: its duration is known.
  EXPECT_GT(ProbedDuration(spec.file), 0.3);
}

TEST(Session, LostDeviceStopsTheSessionWithItsError) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  auto run = RunFaultySession(folder, "Test Pattern Camera: lost_after_ms=800\n", spec);
  Session& s = *run;
  ASSERT_TRUE(s.ended);
  // A session the device loss ended has failed: not a success for whoever started it.
  EXPECT_EQ(s.result.load(), kErrCaptureStopped);
  EXPECT_TRUE(s.log.Has("Problem capturing audio/video data. Stopping encoding process.")) << s.log.Text();
  EXPECT_NE(s.log.Find("Error: "), std::string::npos);
  EXPECT_EQ(s.log.Count("Session Stopped"), 1);
  ExpectDecodes(spec.file);
}

// A file session run until its file holds pictures and sound (with a table of running
// sessions, when one is given), then a capture problem.
struct CaptureProblemRun {
  SessionFolder folder;
  ProfileSpec spec;
  std::unique_ptr<Session> session;
};
std::unique_ptr<CaptureProblemRun> CaptureProblemAfterMedia(SessionRegistry* registry = nullptr,
                                                            const std::function<void(Session&)>& before = {}) {
  auto run = std::make_unique<CaptureProblemRun>();
  run->spec.file = run->folder.File("clip.zkt");
  run->session = std::make_unique<Session>(WriteProfile(run->folder, run->spec));
  Session& s = *run->session;
  EXPECT_EQ(s.Init(), S_OK);
  s.dm->m_sessionTable = registry;
  s.Start();
  EXPECT_TRUE(WaitForMedia(s, run->spec.file)) << s.log.Text();
  if (before) before(s);
  s.dm->PostEvent(DialogMain::WM_CAPTURE_ERROR, 0, 0);
  return run;
}

TEST(Session, CaptureProblemRestartsTheSessionAfterTheStop) {
  // Each session runs until its file holds pictures and sound, so that both files can be decoded.
  const auto run = CaptureProblemAfterMedia();
  ASSERT_FALSE(HasFailure());
  Session& s = *run->session;
  const ProfileSpec& spec = run->spec;
  // The first session stops in full, then the next one starts (and rotates the first file).
  ASSERT_TRUE(s.log.WaitUntil([&] { return s.log.Count("Session Started") == 2; })) << s.log.Text();
  const size_t stopped = s.log.Find("Session Stopped");
  const size_t restarted = s.log.Find("Renaming existing file");
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(restarted, std::string::npos) << s.log.Text();
  EXPECT_LT(stopped, restarted);
  ASSERT_TRUE(WaitForMedia(s, spec.file, restarted)) << s.log.Text();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_EQ(s.log.Count("Session Stopped"), 2);
  ExpectDecodes(run->folder.File("clip.0.zkt"));
  ExpectDecodes(spec.file);
}

// A capture problem that comes back as soon as each new session starts: the restarts are
// paced, one second, then two, then four, and the operator's stop ends the wait at once.
TEST(Session, RepeatedCaptureProblemsPaceTheRestarts) {
  const auto run = CaptureProblemAfterMedia();
  ASSERT_FALSE(HasFailure());
  Session& s = *run->session;
  for (int n = 1; n <= 3; ++n) {
    const std::string wait = "Starting again in " + std::to_string(1 << (n - 1)) + (n == 1 ? " second." : " seconds.");
    ASSERT_TRUE(s.log.WaitFor(wait)) << s.log.Text();
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.log.WaitUntil([&] { return s.log.Count("Session Started") == n + 1; })) << s.log.Text();
    EXPECT_GE(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(900 << (n - 1)));
    if (n < 3) s.dm->PostEvent(DialogMain::WM_CAPTURE_ERROR, 0, 0);
  }
  s.dm->PostEvent(DialogMain::WM_CAPTURE_ERROR, 0, 0);
  ASSERT_TRUE(s.log.WaitFor("Starting again in 8 seconds.")) << s.log.Text();
  s.dm->RequestStopFromOutside();
  ASSERT_TRUE(s.WaitEnded(std::chrono::seconds(60))) << s.log.Text();
  EXPECT_EQ(s.log.Count("Session Started"), 4) << s.log.Text();
  EXPECT_EQ(s.result.load(), S_OK);
}

// The operator's stop (the console's stop signal) while a session stops for a capture problem
// calls the restart off: the session ends instead of starting again and running on.
TEST(Session, StopFromOutsideDuringACaptureProblemEndsTheSession) {
  const auto run = CaptureProblemAfterMedia();
  ASSERT_FALSE(HasFailure());
  Session& s = *run->session;
  ASSERT_TRUE(s.log.WaitFor("Restarting the encoding session.")) << s.log.Text();
  s.dm->RequestStopFromOutside();
  // Without the stop the session would run on; a minute only catches that.
  ASSERT_TRUE(s.WaitEnded(std::chrono::seconds(60))) << s.log.Text();
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_EQ(s.log.Count("Session Stopped"), s.log.Count("Session Started")) << s.log.Text();
}

// Another process asks through the table of running sessions just before a capture problem:
// the session ends instead of starting again under a new entry without the request.
TEST(Session, StopRequestFromTheSessionTableCallsOffTheRestart) {
  testing::FakeRegistry registry;
  std::wstring id;
  const auto run = CaptureProblemAfterMedia(&registry, [&](Session& s) {
    ASSERT_TRUE(s.dm->GetSessionId(id));
    registry.RequestStop(id);
  });
  ASSERT_FALSE(HasFailure());
  Session& s = *run->session;
  ASSERT_TRUE(s.WaitEnded(std::chrono::seconds(60))) << s.log.Text();
  EXPECT_EQ(s.log.Count("Session Started"), 1) << s.log.Text();
  EXPECT_TRUE(registry.Get(id).empty());
  s.dm->m_sessionTable = nullptr;
}

// Another process asks through the table of running sessions: the session ends by itself and
// leaves the table.
TEST(Session, StopRequestFromTheSessionTableEndsTheSession) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  testing::FakeRegistry registry;
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK);
  s.dm->m_sessionTable = &registry;
  s.Start();
  ASSERT_TRUE(s.WaitEncoding()) << s.log.Text();
  std::wstring id;
  ASSERT_TRUE(s.dm->GetSessionId(id));
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return !registry.Get(id).empty(); }));
  registry.RequestStop(id);
  ASSERT_TRUE(s.WaitEnded()) << s.log.Text();
  EXPECT_EQ(s.result.load(), S_OK);
  EXPECT_TRUE(registry.Get(id).empty());
  EXPECT_EQ(s.log.Count("Session Stopped"), 1);
  s.dm->m_sessionTable = nullptr;
}

TEST(Session, StopRequestWithoutASessionReturnsAtOnce) {
  SessionFolder folder;
  ProfileSpec spec;
  spec.file = folder.File("clip.zkt");
  Session s(WriteProfile(folder, spec));
  ASSERT_EQ(s.Init(), S_OK);
  EXPECT_TRUE(s.dm->RequestStopAndWait(vtl::testing::kHangTimeoutMs));
}

}  // namespace
}  // namespace vtl::engine
