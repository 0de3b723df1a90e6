// Real encoded media (made by ffmpeg's own encoders) pushed through the multiplexer's pins into
// the platform's File Writer: ffprobe and ffmpeg must read the file without error, and every
// frame's tag body must equal, byte for byte, the body ffmpeg's own FLV muxer wrote for it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "zktmux_testing/media_fixtures.h"
#include "zktmux_testing/mux_harness.h"
#include "vtl_testing/wait.h"
#include "zktmuxpin.h"

using namespace muxtest;
using namespace fixtures;

namespace {

// An AVC frame body without in-band SPS and PPS units: ffmpeg keeps the ones the elementary
// stream carried in front of its first key frame, while the encoder of this system reports
// them only in the decoder configuration record.
std::vector<uint8_t> WithoutParameterSets(const std::vector<uint8_t>& body) {
  // The five bytes ahead of the NAL units are the codec byte, the packet type and a three-byte
  // composition time, kept as they are. The min keeps the range inside a body shorter than that;
  // such a body skips the loop and comes back whole.
  std::vector<uint8_t> out(body.begin(), body.begin() + std::min<size_t>(5, body.size()));
  size_t p = 5;
  while (p + 4 <= body.size()) {
    // Each unit carries a four-byte big-endian length in front: 00 00 01 02 gives 258.
    const size_t n = (size_t{body[p]} << 24) | (size_t{body[p + 1]} << 16) | (size_t{body[p + 2]} << 8) | body[p + 3];
    // A zero length, or one running past the end, means the body is not a clean list of units. It
    // is returned unchanged, so the damage shows up in the comparison instead of being filtered
    // away.
    if (p + 4 + n > body.size() || n == 0) return body;
    const int type = body[p + 4] & 0x1F;
    // The low five bits of a unit's first byte are its type: 0x67 gives 7 (SPS) and 0x68 gives 8
    // (PPS), both left out, while 0x65 gives 5, a key picture, which is copied together with its
    // length.
    if (type != 7 && type != 8)
      out.insert(out.end(), body.begin() + static_cast<long>(p), body.begin() + static_cast<long>(p + 4 + n));
    p += 4 + n;
  }
  // One to three stray bytes after the last unit leave p short of the end, and again the original
  // body is returned.
  return p == body.size() ? out : body;
}

// Frame bodies of one tag type, leaving out codec sequence headers and script data.
std::vector<std::vector<uint8_t>> FrameBodies(const std::vector<Tag>& tags, uint8_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (const Tag& t : tags) {
    if (t.type != type || t.body.empty()) continue;
    // The codec is the low half of a video tag's first byte, so 0x17 (key) and 0x27 (inter) are
    // both AVC. For audio it is the high half: 0xAF gives 10, AAC.
    const bool avc = type == 9 && (t.body[0] & 0x0F) == 7;
    const bool aac = type == 8 && (t.body[0] >> 4) == 10;
    // In AVC and AAC tags the second byte is the packet type, and 1 means coded data. MP3 has no
    // such byte, so its bodies must bypass this test or frames would be lost according to their
    // content.
    if ((avc || aac) && (t.body.size() < 2 || t.body[1] != 1)) continue;
    out.push_back(avc ? WithoutParameterSets(t.body) : t.body);
  }
  return out;
}

// The multiplexer with its output connected to the platform's File Writer, both running.
struct Mux {
  ComPtr<IBaseFilter> mux, writer;
  ComPtr<IPin> video, audio, stream;
  EventSink* events = new EventSink;

  // Subscribes to events first, then connects the output, sets the decoder configurations,
  // connects the inputs and runs. Checks here are EXPECT because gtest's ASSERT macros return from
  // the function, which a constructor does not allow; after a failed step the rest still executes.
  Mux(bool with_video, bool aac, const std::vector<uint8_t>& avc_config, const std::vector<uint8_t>& asc, uint32_t rate,
      uint32_t channels, const std::string& path) {
    EXPECT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
    mux->FindPin(L"video", video.put());
    mux->FindPin(L"audio", audio.put());
    mux->FindPin(L"stream", stream.put());
    ComPtr<IConnectionPointContainer> cpc;
    stream.As(IID_IConnectionPointContainer, &cpc);
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put());
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(events, &cookie), S_OK);

    ComPtr<IFileSinkFilter> sink;
    EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSinkFilter, sink.put_void()),
              S_OK);
    // Widens the path byte by byte, which is right for ASCII paths only.
    EXPECT_EQ(sink->SetFileName(std::wstring(path.begin(), path.end()).c_str(), nullptr), S_OK);
    sink.As(IID_IBaseFilter, &writer);
    ComPtr<IPin> in;
    EXPECT_EQ(writer->FindPin(L"in", in.put()), S_OK);
    EXPECT_EQ(stream->Connect(in.get(), nullptr), S_OK);

    ComPtr<IZktAvcConfig> avc;
    stream.As(IID_IZktAvcConfig, &avc);
    avc->SetAvcDecoderConfig(avc_config.data(), static_cast<ULONG>(avc_config.size()));
    ComPtr<IZktAacConfig> aacc;
    stream.As(IID_IZktAacConfig, &aacc);
    aacc->SetAudioSpecificConfig(asc.data(), static_cast<ULONG>(asc.size()));
    ComPtr<IPin> src(new SourcePin, false);
    // Without this connection the session is audio only; the multiplexer then has no video to wait
    // for.
    if (with_video) {
      // The frame duration is in 100 ns units: 400000 is 40 ms, or 25 frames a second, matching
      // the encoded clip and the times pushed later.
      MediaType vt = VideoType(vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '7'), 320, 240, 400000);
      EXPECT_EQ(video->ReceiveConnection(src.get(), &vt), S_OK);
    }
    MediaType at = aac ? AudioType(MEDIASUBTYPE_AAC, 0xFF, rate, 16, static_cast<WORD>(channels))
                       : AudioType(FourccGuid(0x55), 0x55, rate, 16, static_cast<WORD>(channels), 12);
    EXPECT_EQ(audio->ReceiveConnection(src.get(), &at), S_OK);
    // The writer runs before the multiplexer so that it is ready for the first bytes, and the
    // destructor stops them in the reverse order because the multiplexer still writes while
    // stopping.
    writer->Run(0);
    mux->Run(0);
  }
  ~Mux() {
    // The test has normally stopped the multiplexer already; this stop covers a test body that
    // left early on a failed ASSERT.
    mux->Stop();
    writer->Stop();
    video->Disconnect();
    audio->Disconnect();
    stream->Disconnect();
    mux = nullptr;
    writer = nullptr;
    events->Release();
  }
};

struct Case {
  const char* name;
  bool video;
  bool aac;
};

TEST(ZktMuxInterop, EncodedMediaThroughThePinsMatchesFfmpegsOwnMuxer) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  for (const Case& c : {Case{"h264+aac", true, true}, Case{"mp3 only", false, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string v = dir.File("v.h264"), a = dir.File(c.aac ? "a.aac" : "a.mp3"), ref = dir.File("ref.flv"),
                      out = dir.File("out.zkt");
    ASSERT_EQ(fixtures::EncodeTestVideo(v), 0);
    ASSERT_EQ(fixtures::EncodeTestAudio(a, c.aac), 0);
    // Stream copy keeps the encoded frames untouched, which is what makes a byte comparison
    // possible. A raw H.264 file has no time stamps, so the frame rate has to be given.
    ASSERT_EQ(fixtures::Run("ffmpeg -v error -y " + (c.video ? "-framerate 25 -i " + v + " " : std::string()) + "-i " +
                            a + " -c copy -f flv " + ref),
              0);

    AvcStream video = SplitAnnexB(ReadFile(v));
    std::vector<std::vector<uint8_t>> audio;
    std::vector<uint8_t> asc;
    // An AAC frame holds 1024 samples; for MP3 the splitter is handed a pointer to replace this
    // value.
    uint32_t rate = 0, channels = 0, spf = 1024;
    if (c.aac) {
      AacStream s = SplitAdts(ReadFile(a));
      audio = s.frames;
      asc = s.asc;
      rate = s.sample_rate;
      channels = s.channels;
    } else {
      for (auto& f : SplitMp3(ReadFile(a), &rate, &channels, &spf)) audio.push_back(f.data);
    }
    ASSERT_EQ(video.units.size(), 50u);
    ASSERT_GT(audio.size(), 50u);

    {
      // The enclosing block ends the multiplexer and the File Writer before the file is probed and
      // read.
      Mux m(c.video, c.aac, video.config, asc, rate, channels, out);
      Pusher* vp = c.video ? new Pusher(m.video.get(), 1 << 20, 1) : nullptr;
      Pusher ap(m.audio.get(), 1 << 16, 1);
      size_t vi = 0, ai = 0;
      // With no video the count is zero, so the loop never reaches the null video pusher.
      const size_t vn = c.video ? video.units.size() : 0;
      while (vi < vn || ai < audio.size()) {
        REFERENCE_TIME vt = static_cast<REFERENCE_TIME>(vi) * 400000;
        // Computed from the frame index rather than by adding durations, so rounding does not
        // build up: at 44100 Hz frame 1 falls at 232199 and frame 2 at 464399.
        REFERENCE_TIME at = static_cast<REFERENCE_TIME>(ai) * spf * 10000000 / rate;
        // Merges both inputs by time, video first on a tie, so neither queue grows while waiting
        // for the other. At 44100 Hz the order begins video 0, audio 0, audio 1 (232199), video 1
        // (400000), audio 2 (464399). Once one list runs out, the other is pushed to its end.
        if (vi < vn && (ai >= audio.size() || vt <= at)) {
          const auto& u = video.units[vi++];
          std::vector<BYTE> s{1, 0, 0, 0};  // AVC packet type 1, composition time 0
          s.insert(s.end(), u.nals.begin(), u.nals.end());
          ASSERT_EQ(vp->Push(s.data(), s.size(), vt, vt + 400000, u.key), S_OK);
        } else {
          const auto& f = audio[ai++];
          ASSERT_EQ(ap.Push(f.data(), f.size(), at, at + 1, true), S_OK);
        }
      }
      if (vp) {
        EXPECT_EQ(m.video->EndOfStream(), S_OK);
      }
      EXPECT_EQ(m.audio->EndOfStream(), S_OK);
      m.mux->Stop();
      // The pusher works on a pin of the multiplexer, so it goes before the block destroys that.
      delete vp;
      // With the File Writer as output the session has ended by the time Stop returns, so nothing
      // is waited for.
      EXPECT_EQ(m.events->events().back(), "OnSessionStopped");
    }

    std::string probe;
    // Counting packets makes ffprobe read through the whole file, not just its headers. The format
    // is forced, so the file's extension plays no part.
    ASSERT_EQ(fixtures::Run("ffprobe -v error -f flv -count_packets -show_entries "
                            "stream=codec_name,width,height,sample_rate,channels,nb_read_packets -of default=nw=1 " +
                                out,
                            &probe, true),
              0)
        << probe;
    auto kv = KeyValues(probe);
    if (c.video) {
      EXPECT_EQ(kv["codec_name"], (std::vector<std::string>{"h264", "aac"})) << probe;
      EXPECT_EQ(kv["nb_read_packets"], (std::vector<std::string>{"50", std::to_string(audio.size())})) << probe;
      EXPECT_EQ(kv["width"], std::vector<std::string>{"320"});
    } else {
      EXPECT_EQ(kv["codec_name"], std::vector<std::string>{"mp3"}) << probe;
      EXPECT_EQ(kv["nb_read_packets"], std::vector<std::string>{std::to_string(audio.size())}) << probe;
    }
    std::string errors;
    EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -f flv -i " + out + " -f null -", &errors, true), 0) << errors;
    // ffmpeg may print an error and still exit with 0, so its output must be empty as well.
    EXPECT_EQ(errors, "");

    auto ours = ReadTags(ReadFile(out)), theirs = ReadTags(ReadFile(ref));
    EXPECT_EQ(FrameBodies(ours, 8), FrameBodies(theirs, 8));
    EXPECT_EQ(FrameBodies(ours, 9), FrameBodies(theirs, 9));
    // Two lists that lost the same frames would compare equal; this ties the count to what was
    // pushed.
    EXPECT_EQ(FrameBodies(ours, 8).size(), audio.size());
  }
}

}  // namespace

namespace {

// An AVC+AAC session with a ZKM file name and no file writer: the ZKM file is closed on its
// own thread, which then ends the session; ffprobe reads every frame back.
TEST(ZktMuxInterop, AvcAndAacSessionWritesAZkmFileThatFfprobeReads) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  TempDir dir;
  const std::string v = dir.File("v.h264"), a = dir.File("a.aac"), out = dir.File("out.zkm");
  // Without B-frames, decoding order is display order, so the composition time of 0 sent with each
  // frame is true. One second at 25 frames a second gives the 25 units asserted below.
  ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 -c:v libx264 -bf 0 "
                          "-pix_fmt yuv420p -g 25 -bsf:v h264_mp4toannexb -f h264 " +
                          v),
            0);
  ASSERT_EQ(fixtures::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 "
                          "-c:a aac -b:a 96k -f adts " +
                          a),
            0);
  AvcStream video = SplitAnnexB(ReadFile(v));
  AacStream audio = SplitAdts(ReadFile(a));
  ASSERT_EQ(video.units.size(), 25u);

  ComPtr<IBaseFilter> mux;
  ASSERT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, mux.put_void()), S_OK);
  ComPtr<IPin> vpin, apin, spin;
  mux->FindPin(L"video", vpin.put());
  mux->FindPin(L"audio", apin.put());
  mux->FindPin(L"stream", spin.put());
  EventSink* events = new EventSink;
  ComPtr<IConnectionPointContainer> cpc;
  spin.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put());
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(events, &cookie), S_OK);
  ComPtr<IZktAvcConfig> avc;
  ComPtr<IZktAacConfig> aac;
  ComPtr<IZKMWriterConfig> zkm;
  spin.As(IID_IZktAvcConfig, &avc);
  spin.As(IID_IZktAacConfig, &aac);
  ASSERT_EQ(spin.As(IID_IZKMWriterConfig, &zkm), S_OK);
  avc->SetAvcDecoderConfig(video.config.data(), static_cast<ULONG>(video.config.size()));
  aac->SetAudioSpecificConfig(audio.asc.data(), static_cast<ULONG>(audio.asc.size()));
  // The stream pin stays unconnected in this test; the file name, set before Run, gives the
  // session its output.
  ASSERT_EQ(zkm->SetOutputFilename(std::wstring(out.begin(), out.end()).c_str()), S_OK);
  ComPtr<IPin> src(new SourcePin, false);
  MediaType vt = VideoType(vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '7'), 320, 240, 400000);
  MediaType at = AudioType(MEDIASUBTYPE_AAC, 0xFF, audio.sample_rate, 16, static_cast<WORD>(audio.channels));
  ASSERT_EQ(vpin->ReceiveConnection(src.get(), &vt), S_OK);
  ASSERT_EQ(apin->ReceiveConnection(src.get(), &at), S_OK);
  mux->Run(0);
  {
    Pusher vp(vpin.get(), 1 << 20, 1), ap(apin.get(), 1 << 16, 1);
    size_t vi = 0, ai = 0;
    while (vi < video.units.size() || ai < audio.frames.size()) {
      REFERENCE_TIME vtm = static_cast<REFERENCE_TIME>(vi) * 400000;
      REFERENCE_TIME atm = static_cast<REFERENCE_TIME>(ai) * 1024 * 10000000 / audio.sample_rate;
      if (vi < video.units.size() && (ai >= audio.frames.size() || vtm <= atm)) {
        const auto& u = video.units[vi++];
        std::vector<BYTE> s{1, 0, 0, 0};
        s.insert(s.end(), u.nals.begin(), u.nals.end());
        ASSERT_EQ(vp.Push(s.data(), s.size(), vtm, vtm + 400000, u.key), S_OK);
      } else {
        const auto& f = audio.frames[ai++];
        ASSERT_EQ(ap.Push(f.data(), f.size(), atm, atm + 1, true), S_OK);
      }
    }
    // No end of stream was sent, so Stop itself must write out whatever is still queued; the
    // packet counts below would reveal a missing tail.
    mux->Stop();
  }
  // The closing thread ends the session once the file is written.
  events->WaitFor("OnSessionStopped");
  EXPECT_EQ(events->Count("OnSessionStopped"), 1);
  cp->Unadvise(cookie);
  vpin->Disconnect();
  apin->Disconnect();
  mux = nullptr;  // joins the closing thread
  events->Release();

  std::string probe;
  // No format is forced here: ffprobe has to recognise the file by itself.
  ASSERT_EQ(fixtures::Run("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
                          "-of default=nw=1 " +
                              out,
                          &probe, true),
            0)
      << probe;
  auto kv = KeyValues(probe);
  // Searching the text instead of comparing lists leaves the order of the two streams open.
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_packets=25"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(audio.frames.size())), std::string::npos) << probe;
  std::string errors;
  EXPECT_EQ(fixtures::Run("ffmpeg -v error -xerror -i " + out + " -f null -", &errors, true), 0) << errors;
  EXPECT_EQ(errors, "");
}

}  // namespace
