// A publish-only console session whose servers go one by one: the primary refuses the publish
// (another publisher already holds the stream name there), the backup takes the stream and is
// then stopped for good. Once the backup's reconnection attempts are used up nothing takes the
// stream any more, and the program ends with a failure instead of encoding for nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "engine_testing/session_fixture.h"
#include "rtmp_testing/peers.h"
#include "vtl_testing/console_process.h"
#include "vtl_testing/wait.h"

namespace {

using rtmp_test::NginxServer;
using vtl::engine::testing::ProfileSpec;
using vtl::engine::testing::SessionFolder;
using vtl::engine::testing::WriteProfile;
using vtl::testing::ConsoleProcess;

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(LostOutputs, PrimaryRefusingThePublishAndBackupGoneEndTheSessionAsAFailure) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  SessionFolder folder;
  NginxServer primary, backup;
  ASSERT_TRUE(primary.Start());
  ASSERT_TRUE(backup.Start());
  // Someone else publishes "live1" on the primary: nginx answers our publish with BadName and
  // keeps the connection open.
  ConsoleProcess other("/usr/bin/ffmpeg",
                       {"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-c:v",
                        "flv", "-f", "flv", primary.url() + "/live1"},
                       folder.File("ffmpeg.txt"));
  ASSERT_TRUE(other.spawned());
  const std::string held = primary.record_dir() + "/live1.flv";
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return FileSize(held) > 0; }))
      << vtl::testing::ReadWholeFile(folder.File("ffmpeg.txt"));

  ProfileSpec spec;
  spec.url = primary.url();
  spec.backup_url = backup.url();
  spec.attempts = "2";
  spec.interval = "1";
  ConsoleProcess session(VTL_CONSOLE_PATH, {"/p", WriteProfile(folder, spec)}, folder.File("console.txt"));
  ASSERT_TRUE(session.WaitForOutput("Backup - Stream Status: NetStream.Publish.Start")) << session.Output();
  const std::string started = session.Output();
  EXPECT_NE(started.find("Primary - Stream Status: NetStream.Publish.BadName"), std::string::npos) << started;
  EXPECT_NE(started.find("Primary - Unable to stream. Network problem at server."), std::string::npos) << started;

  backup.Kill();
  // Two tries a second apart, then the backup is given up: the program ends by itself.
  ASSERT_TRUE(session.Wait()) << "the session went on with no output left\n" << session.Output();
  EXPECT_EQ(session.ExitCode(), 1) << session.Output();
  EXPECT_NE(session.Output().find("Backup - Stop reconnecting. Reached reconnection attempt limit 2"),
            std::string::npos)
      << session.Output();
}

}  // namespace

namespace {

// The primary comes back after a restart, but another publisher has taken the stream name
// there in the meantime: every reconnection connects and is refused the publish. A try that
// only connects is no success, so the tries run out and the session, with its backup gone as
// well, ends as a failure.
TEST(LostOutputs, ReconnectionsRefusedThePublishUseUpTheAttempts) {
  if (!rtmp_test::NginxAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
  SessionFolder folder;
  NginxServer primary, backup;
  ASSERT_TRUE(primary.Start());
  ASSERT_TRUE(backup.Start());

  ProfileSpec spec;
  spec.url = primary.url();
  spec.backup_url = backup.url();
  spec.attempts = "2";
  spec.interval = "1";
  ConsoleProcess session(VTL_CONSOLE_PATH, {"/p", WriteProfile(folder, spec)}, folder.File("console.txt"));
  ASSERT_TRUE(session.WaitForOutput("Primary - Stream Status: NetStream.Publish.Start")) << session.Output();
  ASSERT_TRUE(session.WaitForOutput("Backup - Stream Status: NetStream.Publish.Start")) << session.Output();

  // The backup goes for good; the session goes on with the primary.
  backup.Kill();
  ASSERT_TRUE(session.WaitForOutput("Backup - Stop reconnecting. Reached reconnection attempt limit 2"))
      << session.Output();

  // The primary goes. The session is held still while the server comes back and the other
  // publisher takes the name, so that its next try finds the name taken.
  primary.Kill();
  ASSERT_TRUE(session.WaitForOutput("Primary - Network Status: NetConnection.Connect.Closed")) << session.Output();
  session.Kill(SIGSTOP);
  const std::string held = primary.record_dir() + "/live1.flv";
  std::remove(held.c_str());
  ASSERT_TRUE(primary.Start());
  ConsoleProcess other("/usr/bin/ffmpeg",
                       {"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-c:v",
                        "flv", "-f", "flv", primary.url() + "/live1"},
                       folder.File("ffmpeg.txt"));
  ASSERT_TRUE(other.spawned());
  const bool taken = vtl::testing::WaitUntil([&] { return FileSize(held) > 0; });
  session.Kill(SIGCONT);
  ASSERT_TRUE(taken) << vtl::testing::ReadWholeFile(folder.File("ffmpeg.txt"));

  ASSERT_TRUE(session.Wait()) << "the session went on with no output left\n" << session.Output();
  const std::string out = session.Output();
  EXPECT_EQ(session.ExitCode(), 1) << out;
  EXPECT_NE(out.find("Primary - Reconnected"), std::string::npos) << out;
  EXPECT_NE(out.find("Failure publishing to stream live1"), std::string::npos) << out;
  EXPECT_NE(out.find("Primary - Stop reconnecting. Reached reconnection attempt limit 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Primary - Reestablishing connection, try 3"), std::string::npos) << out;
  // The closed connection's late statuses name their server.
  EXPECT_EQ(out.find("Status of an unknown server connection"), std::string::npos) << out;
}

}  // namespace
