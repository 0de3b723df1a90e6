// vtl-rtmp-publish against careless files and a server that cannot keep up: time stamps that
// jump back are paced from a new origin (not waited out for weeks), a file the ZKT reader
// refuses sends nothing and fails, and a stream that did not reach the server is reported as
// such with a failing exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtmp_testing/hostile_server.h"
#include "rtmp_testing/scripted_server.h"
#include "vtl_testing/wait.h"

using namespace vtl::rtmp;
using namespace rtmp_test;

namespace {

struct Tag {
  uint8_t type;
  uint32_t ms;
  std::vector<uint8_t> body;
};

void Be(std::string& out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += char(uint8_t(v >> (8 * i)));
}

std::string ZktBytes(const std::vector<Tag>& tags, uint32_t header_size = 9) {
  std::string f = "ZKT";
  f += char(1);
  f += char(1);
  Be(f, header_size, 4);
  Be(f, 0, 4);
  for (const Tag& t : tags) {
    f += char(t.type);
    Be(f, uint32_t(t.body.size()), 3);
    Be(f, t.ms & 0xFFFFFF, 3);
    f += char(uint8_t(t.ms >> 24));
    Be(f, 0, 3);
    f.append(reinterpret_cast<const char*>(t.body.data()), t.body.size());
    Be(f, uint32_t(11 + t.body.size()), 4);
  }
  return f;
}

Tag Video(uint32_t ms, size_t size) {
  Tag t{9, ms, std::vector<uint8_t>(size, 0x33)};
  t.body[0] = 0x12;  // inter frame, VP6
  return t;
}

class PublishTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vtl_publish_" + std::to_string(getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& bytes) {
    const std::string path = (dir_ / "in.zkt").string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the tool to its end (killed after the hang time-out); returns its exit status.
  int Run(int port, const std::string& file) {
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    const std::string err = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {VTL_RTMP_PUBLISH, url.c_str(), "stream", file.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, VTL_RTMP_PUBLISH, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    const bool ended = vtl::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    stderr_ = s.str();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
  }

  std::filesystem::path dir_;
  std::string stderr_;
};

// The publishing server, which also confirms the end of the publication.
void PublishAndUnpublishScript(ScriptedServer& s, const RtmpMessage& m) {
  PublishingScript(s, m);
  if (ScriptedServer::CommandName(m) == "closeStream")
    s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Unpublish.Success", "done")}, 1);
}

}  // namespace

// A tag at 1000 ms followed by tags at 0 and 40 ms: all three go out at once, not after the
// 49 days an unsigned difference would wait.
TEST_F(PublishTool, TimeStampsThatJumpBackStartANewOrigin) {
  ScriptedServer server(PublishAndUnpublishScript);
  const std::string file = Write(ZktBytes({Video(1000, 100), Video(0, 100), Video(40, 100)}));
  // A tool that failed has left: what it did not send will not come.
  ASSERT_EQ(Run(server.port(), file), 0) << stderr_;
  EXPECT_TRUE(server.WaitFor([](const std::vector<RtmpMessage>& v) {
    int video = 0;
    for (const auto& m : v) video += m.type == kMsgVideo;
    return video == 3;
  }));
  EXPECT_NE(stderr_.find("3 tags sent"), std::string::npos) << stderr_;
}

// A header size beyond the file: the reader refuses the file and nothing is sent.
TEST_F(PublishTool, AFileTheReaderRefusesFailsWithoutConnecting) {
  std::string bytes = ZktBytes({Video(0, 100)}, 0xFFFFFFFFu);
  const std::string file = Write(bytes);
  EXPECT_EQ(Run(ClosedPort(), file), 2);
  EXPECT_NE(stderr_.find("bad header size 4294967295"), std::string::npos) << stderr_;
}

// A server reading 1 KB/s takes almost none of 2 MB of video: the tool says how much did not
// reach it and fails, instead of reporting every tag as sent.
TEST_F(PublishTool, AStreamTheServerDidNotTakeIsReportedAsNotDelivered) {
  HostileServer server(HostileServer::Behaviour::kSlowReader, 0);
  std::vector<Tag> tags;
  for (uint32_t i = 0; i < 64; ++i) tags.push_back(Video(i * 16, 32768));
  const std::string file = Write(ZktBytes(tags));
  EXPECT_EQ(Run(server.port(), file), 1) << stderr_;
  EXPECT_NE(stderr_.find("the stream was not delivered"), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("bytes not delivered"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("tags sent"), std::string::npos) << stderr_;
  EXPECT_TRUE(server.hostile.load());
}

// A server that stops reading while the whole file still fits in the sockets' buffers: the
// client's queue empties at once, but nothing confirms the end of the publication, so the
// tool fails instead of reporting the tags as sent.
TEST_F(PublishTool, TagsLeftInTheKernelsBuffersAreNotReportedAsSent) {
  HostileServer server(HostileServer::Behaviour::kSlowReader, 0);
  std::vector<Tag> tags;
  for (uint32_t i = 0; i < 8; ++i) tags.push_back(Video(i * 16, 2048));
  const std::string file = Write(ZktBytes(tags));
  EXPECT_EQ(Run(server.port(), file), 1) << stderr_;
  EXPECT_NE(stderr_.find("the server did not confirm the end of the publication"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("tags sent"), std::string::npos) << stderr_;
}
