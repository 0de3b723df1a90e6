// The multiplexer publishes real encoded media (made by ffmpeg's own encoders) through its
// pins to nginx with the RTMP module, started on a free loopback port with its own prefix and
// recording everything it receives. ffprobe and ffmpeg then judge the recording, and its tag
// bodies must equal the ones the multiplexer wrote into its own ZKT file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "zktmux_testing/media_fixtures.h"
#include "rtmp_testing/peers.h"
#include "zktmux_testing/publish_harness.h"
#include "zktmux/zkt_format.h"

using namespace pubtest;
using fixtures::TempDir;

namespace {

// One encoded clip, cut into the units to push, which also gives the expected counts for checking
// a recording. With MP3 alone `avc` and `asc` stay empty, so sums over `avc.units` still hold.
// `samples_per_frame` keeps 1024 for AAC, while the MP3 splitter is handed its address. `rate`
// must not be zero, because Feed divides by it.
struct Media {
  bool video = false, aac = false;
  fixtures::AvcStream avc;
  std::vector<std::vector<uint8_t>> audio;
  std::vector<uint8_t> asc;
  uint32_t rate = 0, channels = 0, samples_per_frame = 1024;
};

// Two seconds of 320x240 H.264 at 25 frames/s with AAC, or MP3 alone.
Media MakeMedia(const TempDir& dir, bool video) {
  Media m;
  m.video = video;
  // AAC goes only with video and MP3 only without it, so the one flag picks between the two mixes.
  m.aac = video;
  const std::string v = dir.File("v.h264"), a = dir.File(m.aac ? "a.aac" : "a.mp3");
  if (video) {
    EXPECT_EQ(fixtures::EncodeTestVideo(v), 0);
  }
  EXPECT_EQ(fixtures::EncodeTestAudio(a, m.aac), 0);
  if (video) m.avc = fixtures::SplitAnnexB(fixtures::ReadFile(v));
  if (m.aac) {
    fixtures::AacStream s = fixtures::SplitAdts(fixtures::ReadFile(a));
    m.audio = s.frames;
    m.asc = s.asc;
    m.rate = s.sample_rate;
    m.channels = s.channels;
  } else {
    for (auto& f : fixtures::SplitMp3(fixtures::ReadFile(a), &m.rate, &m.channels, &m.samples_per_frame))
      m.audio.push_back(f.data);
  }
  return m;
}

// Hands over the codec configurations first and connects the pins afterwards, the file last. In
// the MP3 mix both configurations are passed with size 0 and the video pin stays unconnected.
void Prepare(PublishMux& mux, const Media& m) {
  ComPtr<IZktAvcConfig> avc;
  ComPtr<IZktAacConfig> aac;
  mux.stream->QueryInterface(IID_IZktAvcConfig, avc.put_void());
  mux.stream->QueryInterface(IID_IZktAacConfig, aac.put_void());
  avc->SetAvcDecoderConfig(m.avc.config.data(), static_cast<ULONG>(m.avc.config.size()));
  aac->SetAudioSpecificConfig(m.asc.data(), static_cast<ULONG>(m.asc.size()));
  if (m.video) {
    // The frame duration is in 100 ns units: 400000 is 40 ms, or 25 frames/s, the same step Feed
    // uses for its video times.
    MediaType vt = VideoType(vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '7'), 320, 240, 400000);
    EXPECT_EQ(mux.ConnectVideo(vt), S_OK);
  }
  MediaType at = m.aac ? AudioType(MEDIASUBTYPE_AAC, 0xFF, m.rate, 16, static_cast<WORD>(m.channels))
                       : Mp3Type(m.rate, static_cast<WORD>(m.channels));
  EXPECT_EQ(mux.ConnectAudio(at), S_OK);
  EXPECT_EQ(mux.ConnectFile(), S_OK);
}

// Pushes every unit in time order as the encoders would; `halfway` runs once in the middle.
void Feed(PublishMux& mux, const Media& m, const std::function<void()>& halfway = nullptr) {
  // The video pusher exists only when there is video, since the MP3 mix leaves that pin
  // unconnected; `vp` is then null and no branch below uses it.
  Pusher* vp = m.video ? new Pusher(mux.video.get(), 1 << 20, 1) : nullptr;
  Pusher ap(mux.audio.get(), 1 << 16, 1);
  size_t vi = 0, ai = 0;
  const size_t vn = m.video ? m.avc.units.size() : 0;
  const size_t total = vn + m.audio.size();
  while (vi < vn || ai < m.audio.size()) {
    // Each turn pushes exactly one unit, so `vi + ai` rises by one and meets `total / 2` once. The
    // callback runs on the feeding thread, and nothing more is pushed until it returns.
    if (halfway && vi + ai == total / 2) halfway();
    const REFERENCE_TIME vt = static_cast<REFERENCE_TIME>(vi) * 400000;
    // Worked out from the frame index instead of adding up rounded durations, so no error
    // accumulates. The product comes before the division: at 44100 Hz, AAC frame 1 starts at 1 *
    // 1024 * 10000000 / 44100 = 232199, about 23.2 ms.
    const REFERENCE_TIME at = static_cast<REFERENCE_TIME>(ai) * m.samples_per_frame * 10000000 / m.rate;
    // Video wins a tie, so the video frame at time 0 goes before the audio frame at 0. At 44100 Hz
    // the order begins V0, A0, A1 (232199), V1 (400000), A2 (464399). Once one list is used up the
    // other is pushed to its end.
    if (vi < vn && (ai >= m.audio.size() || vt <= at)) {
      const auto& u = m.avc.units[vi++];
      std::vector<BYTE> s{1, 0, 0, 0};  // AVC packet type 1, composition time 0
      s.insert(s.end(), u.nals.begin(), u.nals.end());
      EXPECT_EQ(vp->Push(s.data(), s.size(), vt, vt + 400000, u.key), S_OK);
    } else {
      const auto& f = m.audio[ai++];
      EXPECT_EQ(ap.Push(f.data(), f.size(), at, at + 1, true), S_OK);
    }
  }
  if (vp) {
    EXPECT_EQ(mux.video->EndOfStream(), S_OK);
  }
  EXPECT_EQ(mux.audio->EndOfStream(), S_OK);
  delete vp;
}

// Gives the server's recording and the multiplexer's own file the same three-byte signature before
// ReadTags sees them, so one reader serves both. The file is taken by value, which keeps the patch
// away from the caller's bytes. Only audio (8) and video (9) tags are kept, so metadata plays no
// part in the comparison.
std::vector<Tag> MediaTags(std::vector<uint8_t> file) {
  if (file.size() >= 3) std::memcpy(file.data(), "ZKT", 3);
  std::vector<Tag> out;
  for (Tag& t : ReadTags(file))
    if (t.type == 8 || t.type == 9) out.push_back(std::move(t));
  return out;
}

// Frame bodies, or (headers) the AVC and AAC sequence headers, in file order.
std::vector<std::vector<uint8_t>> Frames(const std::vector<Tag>& tags, bool headers) {
  std::vector<std::vector<uint8_t>> out;
  for (const Tag& t : tags) {
    // The low four bits of a video body's first byte are the codec, 7 for AVC; the high four bits
    // of an audio body's are the format, 10 for AAC. A second byte of 0 then marks a sequence
    // header: 17 00 is a header, 17 01 a frame, AF 00 a header. An MP3 body has no such byte and
    // always counts as a frame, whatever its second byte holds.
    const bool avc = t.type == 9 && !t.body.empty() && (t.body[0] & 0x0F) == 7;
    const bool aac = t.type == 8 && !t.body.empty() && (t.body[0] >> 4) == 10;
    const bool header = (avc || aac) && t.body.size() >= 2 && t.body[1] == 0;
    if (header == headers) out.push_back(t.body);
  }
  return out;
}

// Drops order and repeats, so a configuration recorded twice equals one written once.
std::set<std::vector<uint8_t>> Distinct(const std::vector<std::vector<uint8_t>>& v) { return {v.begin(), v.end()}; }

// What ffprobe and ffmpeg say about a recording of `m`.
void CheckRecording(const std::string& rec, const Media& m) {
  std::string probe;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -count_packets -show_entries "
                          "stream=codec_name,width,height,sample_rate,channels,nb_read_packets -of default=nw=1 " +
                              rec,
                          &probe, true),
            0)
      << probe;
  auto kv = fixtures::KeyValues(probe);
  const std::string audio_packets = std::to_string(m.audio.size());
  if (m.video) {
    // The values of a key are listed in stream order, so this also requires video to be the first
    // stream. Width and height come from the video stream alone, and sample rate and channels from
    // the audio stream alone, hence the single values below.
    EXPECT_EQ(kv["codec_name"], (std::vector<std::string>{"h264", "aac"})) << probe;
    EXPECT_EQ(kv["nb_read_packets"], (std::vector<std::string>{std::to_string(m.avc.units.size()), audio_packets}))
        << probe;
    EXPECT_EQ(kv["width"], std::vector<std::string>{"320"});
    EXPECT_EQ(kv["height"], std::vector<std::string>{"240"});
  } else {
    EXPECT_EQ(kv["codec_name"], std::vector<std::string>{"mp3"}) << probe;
    EXPECT_EQ(kv["nb_read_packets"], std::vector<std::string>{audio_packets}) << probe;
  }
  EXPECT_EQ(kv["sample_rate"], std::vector<std::string>{std::to_string(m.rate)});
  EXPECT_EQ(kv["channels"], std::vector<std::string>{std::to_string(m.channels)});

  std::string packets;
  ASSERT_EQ(fixtures::Run("ffprobe -v error -show_entries packet=codec_type,dts,flags -of csv=p=0 " + rec, &packets),
            0);
  std::istringstream in(packets);
  std::string line;
  // Starting below zero lets the first packet have time 0.
  long last = -1;
  bool first_video = true;
  int lines = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string type, dts, flags;
    std::getline(f, type, ',');
    std::getline(f, dts, ',');
    std::getline(f, flags, ',');
    if (type != "audio" && type != "video") continue;
    ++lines;
    char* end = nullptr;
    const long t = std::strtol(dts.c_str(), &end, 10);
    // ffprobe prints N/A for a missing time; strtol stops at the N, so `*end` is not 0 and the
    // check fails.
    ASSERT_TRUE(!dts.empty() && *end == 0) << line;
    // Times of both streams are compared in one sequence, which works because ffprobe gives them
    // in milliseconds for either stream of such a file. Equal times are allowed, as an audio and a
    // video packet may share a millisecond.
    EXPECT_GE(t, last) << "packet " << lines;
    last = t;
    if (type == "video" && first_video) {
      EXPECT_EQ(flags.substr(0, 1), "K") << "the first video packet is a key frame";
      first_video = false;
    }
  }
  EXPECT_EQ(static_cast<size_t>(lines), m.audio.size() + (m.video ? m.avc.units.size() : 0));

  std::string errors;
  // Decodes everything and discards the result, which finds damage that counting packets would
  // miss. The empty output is required as well, since a decoder can complain and still end with
  // status 0.
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -i " + rec + " -f null -", &errors, true), 0) << errors;
  EXPECT_EQ(errors, "");
}

TEST(NginxPublishing, RecordingOfEachMediaMixMatchesWhatTheMultiplexerWrote) {
  if (!rtmp_test::NginxAvailable() || !fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "nginx or ffmpeg missing";
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "h264+aac" : "mp3 only");
    TempDir dir;
    const Media m = MakeMedia(dir, video);
    // Two seconds at 25 frames/s make 50 units; without video the list is empty.
    ASSERT_EQ(m.avc.units.size(), video ? 50u : 0u);
    ASSERT_GT(m.audio.size(), 50u);
    rtmp_test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();

    PublishMux mux;
    Prepare(mux, m);
    DWORD key = 0;
    // Connecting and publishing come before Run, so the server already takes the stream when the
    // first frame is pushed. The recording is read only after the stream has been unpublished and
    // disconnected.
    ASSERT_EQ(mux.plc->Connect(Wide(nginx.url()).c_str(), "", nullptr, 0, &key), S_OK);
    ASSERT_EQ(mux.plc->Publish(key, L"cam", 0), S_OK);
    ASSERT_EQ(mux.filter->Run(0), S_OK);
    Feed(mux, m);
    ASSERT_EQ(mux.filter->Stop(), S_OK);
    EXPECT_EQ(mux.plc->Unpublish(key), S_OK);
    EXPECT_EQ(mux.plc->Disconnect(key), S_OK);

    const std::string rec = nginx.Recording("cam");
    CheckRecording(rec, m);
    // The same frame bodies, in the same order, as in the multiplexer's own file, and the same
    // codec configuration (nginx repeats the configuration it keeps at the start of a recording).
    const auto ours = MediaTags(mux.sink->bytes), theirs = MediaTags(fixtures::ReadFile(rec));
    const auto our_frames = Frames(ours, false), their_frames = Frames(theirs, false);
    EXPECT_EQ(our_frames.size(), m.audio.size() + m.avc.units.size());
    EXPECT_TRUE(their_frames == our_frames)
        << their_frames.size() << " frames recorded, " << our_frames.size() << " written";
    // One AVC and one AAC sequence header in the multiplexer's file; MP3 has none.
    EXPECT_EQ(Frames(ours, true).size(), video ? 2u : 0u);
    EXPECT_TRUE(Distinct(Frames(theirs, true)) == Distinct(Frames(ours, true)));
  }
}

// Two servers at once; one dies mid-stream. The other's recording is whole, and the loss
// reaches the dead server's sink while the stream goes on.
TEST(NginxPublishing, TwoServersAtOnceOneKilledMidStream) {
  if (!rtmp_test::NginxAvailable() || !fixtures::HaveTool("ffmpeg")) GTEST_SKIP() << "nginx or ffmpeg missing";
  TempDir dir;
  const Media m = MakeMedia(dir, true);
  rtmp_test::NginxServer a, b;
  ASSERT_TRUE(a.Start()) << a.ErrorLog();
  ASSERT_TRUE(b.Start()) << b.ErrorLog();

  PublishMux mux;
  Prepare(mux, m);
  DWORD ka = 0, kb = 0;
  ASSERT_EQ(mux.plc->Connect(Wide(a.url()).c_str(), "", nullptr, 0, &ka), S_OK);
  ASSERT_EQ(mux.plc->Connect(Wide(b.url()).c_str(), "", nullptr, 0, &kb), S_OK);
  // The sinks are reference counted: the test holds its own reference through the last Count and
  // gives it up with Release, never with delete.
  RecordingSink* sink_a = new RecordingSink;
  RecordingSink* sink_b = new RecordingSink;
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(mux.plc->Advise(ka, sink_a, &ca), S_OK);
  ASSERT_EQ(mux.plc->Advise(kb, sink_b, &cb), S_OK);
  ASSERT_EQ(mux.plc->Publish(ka, L"cam", 0), S_OK);
  ASSERT_EQ(mux.plc->Publish(kb, L"cam", 0), S_OK);
  ASSERT_EQ(mux.filter->Run(0), S_OK);
  Feed(mux, m, [&] {
    a.Kill();
    // Feed has no pacing of its own, so without this wait the rest of the clip could be pushed
    // before the loss is noticed. Waiting here makes the second half run with one server known to
    // be gone.
    EXPECT_TRUE(sink_a->WaitFor("net NetConnection.Connect.Closed"));
  });
  ASSERT_EQ(mux.filter->Stop(), S_OK);
  // Counted before the disconnect of `kb`, so that a close caused by the test itself cannot be
  // mistaken for a lost server.
  EXPECT_EQ(sink_b->Count("net NetConnection.Connect.Closed"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mux.plc->Disconnect(ka), S_OK);
  EXPECT_EQ(mux.plc->Unpublish(kb), S_OK);
  EXPECT_EQ(mux.plc->Disconnect(kb), S_OK);
  // Neither stop waits for an answer that cannot come or that the server gave.
  const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("two_server_stop_ms", static_cast<int>(stop_ms.count()));
  EXPECT_LT(stop_ms, std::chrono::seconds(3));

  CheckRecording(b.Recording("cam"), m);
  // Every audio and video frame, two sequence headers and one metadata message. The exact figure
  // shows that losing the other server neither dropped nor repeated anything here.
  EXPECT_EQ(sink_b->Count("sent"), static_cast<int>(m.audio.size() + m.avc.units.size() + 2 + 1));  // + metadata
  EXPECT_LT(sink_a->Count("sent"), sink_b->Count("sent"));
  sink_a->Release();
  sink_b->Release();
}

}  // namespace
