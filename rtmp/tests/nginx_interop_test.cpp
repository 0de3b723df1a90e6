// Interoperability with an independent server: nginx with the RTMP module records what
// the client publishes; the recording must hold exactly the tags that were sent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rtmp_testing/peers.h"
#include "rtmp/connection.h"
#include "rtmp_testing/test_sinks.h"
#include "rtmp_testing/tunnel_server.h"
#include "vtl_testing/wait.h"
#include "zktmux/zkt_reader.h"

using namespace vtl::rtmp;
using namespace rtmp_test;
using namespace std::chrono_literals;

namespace {

struct ZktTag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> body;
};

class NginxInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxAvailable() || RunShell("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0) return;
    dir_ = MakeTempDir("rtmp-fixtures");
    const bool av =
        MakeZktFixture(dir_, "av",
                       "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                       "-t 2 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k");
    const bool mp3 =
        MakeZktFixture(dir_, "mp3", "-f lavfi -i sine=frequency=330:sample_rate=44100 -t 4 -c:a libmp3lame -b:a 64k");
    ready_ = av && mp3;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) RunShell("rm -rf " + dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "nginx with the RTMP module, ffmpeg or ffprobe is missing";
    ASSERT_TRUE(nginx_.Start()) << nginx_.ErrorLog();
  }

  // Every tag of a file that must be whole: each previous-tag size is checked too.
  static std::vector<ZktTag> ReadTags(const std::string& path, const char* signature) {
    vtl::zktmux::zkt::ZktFile file;
    std::string err;
    std::vector<ZktTag> tags;
    EXPECT_TRUE(file.Open(path, &err)) << err;
    vtl::zktmux::zkt::ZktReader r(file);
    vtl::zktmux::zkt::FileHeaderInfo header;
    if (!r.ReadHeader(&header, &err)) {
      ADD_FAILURE() << path << ": " << err;
      return tags;
    }
    EXPECT_STREQ(header.signature, signature) << path;
    vtl::zktmux::zkt::TagInfo t;
    while (r.Next(&t, &err) && vtl::zktmux::zkt::CheckTrailer(t, &err))
      tags.push_back({t.type, t.time_ms, std::vector<uint8_t>(t.body, t.body + t.data_size)});
    EXPECT_EQ(err, "");
    return tags;
  }

  // Connects, publishes `name`, sends every tag of the fixture and unpublishes.
  void Publish(const std::string& fixture, const std::string& name, std::vector<ZktTag>* sent,
               const std::string& url = "") {
    ConnSink sink;
    StreamSink ss;
    INetConnection* c = nullptr;
    CreateNetConnection(&c, &sink);
    OwnedConnection owned_c(c);
    c->SetProperty("zektVer", "VTL/2.5");
    ASSERT_TRUE(c->Connect((url.empty() ? nginx_.url() : url).c_str(), nullptr, 0));
    ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen() << nginx_.ErrorLog();
    ss.Follow(sink);
    INetStream* s = c->CreateStream(&ss);
    ASSERT_TRUE(s->Publish(name.c_str(), "live"));
    ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen() << nginx_.ErrorLog();
    *sent = ReadTags(dir_ + "/" + fixture + ".zkt", "ZKT");
    for (const auto& t : *sent)
      ASSERT_TRUE(s->SendMessage(t.timestamp, t.type, t.body.data(), uint32_t(t.body.size())));
    EXPECT_EQ(s->GetDroppedFrames(), 0u);
    // "closeStream" follows the media on the same channel; nginx answers it once every
    // message before it was processed.
    EXPECT_TRUE(s->Close());
    EXPECT_TRUE(ss.WaitCode("NetStream.Unpublish.Success")) << ss.Seen() << nginx_.ErrorLog();
    EXPECT_TRUE(c->DeleteStream(s));
    EXPECT_TRUE(c->Close());
    owned_c.reset();
  }

  // The recording's audio and video tags equal what was sent, bodies and times.
  void CheckRecording(const std::string& name, const std::vector<ZktTag>& sent, const std::string& streams) {
    const std::string rec = nginx_.Recording(name);
    std::vector<ZktTag> got;
    for (const auto& t : ReadTags(rec, "FLV")) {
      if (t.type != 8 && t.type != 9) continue;
      // The recorder writes the AAC sequence header itself once more when the first
      // audio frame arrives: an exact repeat of a sequence header is not a sent tag.
      const bool seq_header = t.body.size() >= 2 && t.body[1] == 0 && ((t.body[0] >> 4) == 10 || (t.body[0] & 15) == 7);
      if (seq_header && !got.empty() && got.back().body == t.body && got.back().timestamp == t.timestamp) continue;
      got.push_back(t);
    }
    std::vector<ZktTag> want;
    for (const auto& t : sent)
      if (t.type == 8 || t.type == 9) want.push_back(t);
    ASSERT_EQ(got.size(), want.size());
    int wrong_time = 0, wrong_body = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      wrong_time += got[i].timestamp != want[i].timestamp || got[i].type != want[i].type;
      wrong_body += got[i].body != want[i].body;
    }
    EXPECT_EQ(wrong_time, 0);
    EXPECT_EQ(wrong_body, 0);
    EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + rec), streams);
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -xerror -i " + rec + " -f null - 2>/dev/null"), 0);
  }

  static std::string dir_;
  static bool ready_;
  NginxServer nginx_;
};

std::string NginxInterop::dir_;
bool NginxInterop::ready_ = false;

}  // namespace

TEST_F(NginxInterop, PublishH264AacRecordsExactTags) {
  std::vector<ZktTag> sent;
  ASSERT_NO_FATAL_FAILURE(Publish("av", "avtest", &sent));
  CheckRecording("avtest", sent, "h264\naac\n");
}

TEST_F(NginxInterop, PublishMp3OnlyKeepsAudioTimes) {
  // Evenly spaced MP3 frames are where a format-3 header straight after a format-0
  // header would be mis-read by the server.
  std::vector<ZktTag> sent;
  ASSERT_NO_FATAL_FAILURE(Publish("mp3", "mp3test", &sent));
  CheckRecording("mp3test", sent, "mp3\n");
}

// Times at the edge of the chunk header's 24-bit field, as the first (absolute) time of the
// stream's chunk stream and as deltas of every header form, recorded by the server as sent.
TEST_F(NginxInterop, TimesAtTheEdgeOfTheTwentyFourBitFieldAreRecordedAsSent) {
  ConnSink sink;
  StreamSink ss;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  OwnedConnection owned_c(c);
  ASSERT_TRUE(c->Connect(nginx_.url().c_str(), nullptr, 0));
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen() << nginx_.ErrorLog();
  ss.Follow(sink);
  INetStream* s = c->CreateStream(&ss);
  ASSERT_TRUE(s->Publish("edge", "live"));
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen() << nginx_.ErrorLog();
  // MP3 audio tags; the length changes once to bring a format-1 header.
  struct Step {
    uint32_t delta;
    uint32_t length;
  } steps[] = {{0xFFFFFF, 300},  {0xFFFFFF, 300}, {0xFFFFFF, 300}, {0xFFFFFE, 300},
               {0x1000000, 300}, {0xFFFFFF, 200}, {0xFFFFFE, 100}, {0x1000000, 300}};
  std::vector<ZktTag> sent;
  uint32_t t = 0;
  for (const Step& step : steps) {
    t += step.delta;
    std::vector<uint8_t> body(step.length, uint8_t(sent.size()));
    body[0] = 0x2F;
    sent.push_back({kMsgAudio, t, body});
    ASSERT_TRUE(s->SendMessage(t, kMsgAudio, body.data(), uint32_t(body.size())));
  }
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(ss.WaitCode("NetStream.Unpublish.Success")) << ss.Seen() << nginx_.ErrorLog();
  EXPECT_TRUE(c->DeleteStream(s));
  EXPECT_TRUE(c->Close());
  owned_c.reset();

  std::vector<ZktTag> got;
  for (const auto& tag : ReadTags(nginx_.Recording("edge"), "FLV"))
    if (tag.type == kMsgAudio) got.push_back(tag);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The recorder counts from the stream's first time.
    EXPECT_EQ(got[i].timestamp - got[0].timestamp, sent[i].timestamp - sent[0].timestamp) << "tag " << i;
    EXPECT_EQ(got[i].body, sent[i].body) << "tag " << i;
  }
}

TEST_F(NginxInterop, SecondPublisherGetsBadName) {
  ConnSink a_sink, b_sink;
  StreamSink a_ss, b_ss;
  INetConnection* a = nullptr;
  INetConnection* b = nullptr;
  CreateNetConnection(&a, &a_sink);
  OwnedConnection owned_a(a);
  CreateNetConnection(&b, &b_sink);
  OwnedConnection owned_b(b);
  a->Connect(nginx_.url().c_str(), nullptr, 0);
  b->Connect(nginx_.url().c_str(), nullptr, 0);
  ASSERT_TRUE(a_sink.WaitCode("NetConnection.Connect.Success")) << a_sink.Seen();
  ASSERT_TRUE(b_sink.WaitCode("NetConnection.Connect.Success")) << b_sink.Seen();
  a_ss.Follow(a_sink);
  INetStream* as = a->CreateStream(&a_ss);
  as->Publish("same", "live");
  ASSERT_TRUE(a_ss.WaitCode("NetStream.Publish.Start")) << a_ss.Seen();
  b_ss.Follow(b_sink);
  INetStream* bs = b->CreateStream(&b_ss);
  bs->Publish("same", "live");
  EXPECT_TRUE(b_ss.WaitCode("NetStream.Publish.BadName")) << b_ss.Seen();
  owned_b.reset();
  owned_a.reset();
}

TEST_F(NginxInterop, ServerKilledMidStreamReportsClosedWithoutHanging) {
  ConnSink sink;
  StreamSink ss;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  OwnedConnection owned_c(c);
  c->Connect(nginx_.url().c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
  ss.Follow(sink);
  INetStream* s = c->CreateStream(&ss);
  s->Publish("killed", "live");
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  std::vector<uint8_t> frame(4000, 0);
  frame[0] = 0x27;
  for (uint32_t t = 0; t < 400; t += 40) s->SendMessage(t, kMsgVideo, frame.data(), uint32_t(frame.size()));
  // Killed once the frames have left the stream's queue, with the stream still published.
  EXPECT_TRUE(vtl::testing::WaitUntil(
      [&] {
        uint32_t queued = 0;
        s->GetBufferLength(&queued);
        return queued == 0;
      },
      vtl::testing::kHangTimeout, 5ms));
  nginx_.Kill();
  EXPECT_TRUE(sink.WaitCode("NetConnection.Connect.Closed")) << sink.Seen();
  EXPECT_FALSE(c->IsConnected());
  // Sending after the loss is harmless; closing and destroying return promptly.
  for (uint32_t t = 400; t < 800; t += 40) s->SendMessage(t, kMsgVideo, frame.data(), uint32_t(frame.size()));
  const auto t0 = std::chrono::steady_clock::now();
  c->Close();
  owned_c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// ffmpeg's own RTMP server (listen mode) as a second, independent peer.
TEST_F(NginxInterop, FfmpegListenServerReceivesTheSameTags) {
  const int port = ClosedPort();
  const std::string out = dir_ + "/ffmpeg-server.flv";
  const std::string cmd = "ffmpeg -nostdin -v error -y -listen 1 -timeout 10 -i rtmp://127.0.0.1:" +
                          std::to_string(port) + "/live/ff -c copy -f flv " + out + " 2>/dev/null";
  pid_t pid = -1;
  std::vector<std::string> args = {"/bin/sh", "-c", "exec " + cmd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  // ffmpeg accepts one connection only: wait for it to listen without connecting.
  const std::string listening = ":" + std::to_string(port) + " ";
  vtl::testing::WaitUntil([&] { return Capture("ss -ltnH").find(listening) != std::string::npos; },
                          vtl::testing::kHangTimeout, 20ms);

  ConnSink sink;
  StreamSink ss;
  INetConnection* c = nullptr;
  CreateNetConnection(&c, &sink);
  OwnedConnection owned_c(c);
  c->Connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live").c_str(), nullptr, 0);
  ASSERT_TRUE(sink.WaitCode("NetConnection.Connect.Success")) << sink.Seen();
  ss.Follow(sink);
  INetStream* s = c->CreateStream(&ss);
  s->Publish("ff", "live");
  ASSERT_TRUE(ss.WaitCode("NetStream.Publish.Start")) << ss.Seen();
  const std::vector<ZktTag> sent = ReadTags(dir_ + "/av.zkt", "ZKT");
  for (const auto& t : sent) s->SendMessage(t.timestamp, t.type, t.body.data(), uint32_t(t.body.size()));
  // Hang up only once the server has read everything: after the client's own queue is empty
  // a call goes out behind the media, and ffmpeg answers it when its reading reaches it.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return s->GetBufferLength(nullptr) == 0; }));
  Handler read_all;
  ASSERT_TRUE(c->Call("_checkbw", nullptr, 0, &read_all));
  ASSERT_TRUE(read_all.WaitAnswer(vtl::testing::kHangTimeout));
  EXPECT_EQ(read_all.results.load(), 1);
  s->Close();
  c->DeleteStream(s);
  owned_c.reset();
  int status = 0;
  if (!vtl::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, vtl::testing::kHangTimeout, 20ms)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "ffmpeg did not finish";
  }
  // Media frames (sequence headers aside, which the muxer writes from its own copy)
  // arrive with the same times and bodies.
  auto media = [](const std::vector<ZktTag>& tags) {
    std::vector<ZktTag> v;
    for (const auto& t : tags)
      if ((t.type == 8 || t.type == 9) && t.body.size() >= 2 && t.body[1] != 0) v.push_back(t);
    return v;
  };
  const auto want = media(sent);
  const auto got = media(ReadTags(out, "FLV"));
  ASSERT_EQ(got.size(), want.size());
  int wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) wrong += got[i].timestamp != want[i].timestamp || got[i].body != want[i].body;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out), "h264\naac\n");
}

TEST_F(NginxInterop, PublishThroughTheTunnel) {
  TunnelServer tunnel(nginx_.port());
  std::vector<ZktTag> sent;
  ASSERT_NO_FATAL_FAILURE(
      Publish("av", "tunneled", &sent, "rtmpt://127.0.0.1:" + std::to_string(tunnel.port()) + "/live"));
  CheckRecording("tunneled", sent, "h264\naac\n");
}

TEST_F(NginxInterop, TunnelServerCarriesFfmpegRtmptClient) {
  // The test tunnel server itself is checked with an independent tunnel client.
  TunnelServer tunnel(nginx_.port());
  const std::string flv = dir_ + "/av-copy.flv";
  ASSERT_EQ(RunShell("cp " + dir_ + "/av.zkt " + flv + " && printf FLV | dd of=" + flv + " conv=notrunc 2>/dev/null"),
            0);
  ASSERT_EQ(RunShell("timeout 60 ffmpeg -nostdin -v error -i " + flv +
                     " -c copy -f flv rtmpt://127.0.0.1:" + std::to_string(tunnel.port()) + "/live/fft"),
            0);
  const std::string rec = nginx_.Recording("fft");
  EXPECT_EQ(Capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + rec), "h264\naac\n");
}
