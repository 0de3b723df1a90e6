// The multiplexer filter driven through its pins: connection rules, interleaving by time for
// each audio format, stream start and end, queue limits, write errors and session events.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <sstream>
#include <tuple>

#include "zktmux_testing/media_fixtures.h"
#include "zktmux_testing/mux_harness.h"
#include "vtl_testing/wait.h"
#include "zktmuxpin.h"

using namespace muxtest;

namespace {

constexpr REFERENCE_TIME kMs = 10000;
const uint32_t kVP62 = vtl::zktmux::zkt::MakeFourcc('V', 'P', '6', '2');
const uint32_t kZKT7 = vtl::zktmux::zkt::MakeFourcc('Z', 'K', 'T', '7');

MediaType Mp3Type(DWORD rate = 44100, WORD channels = 2) {
  return AudioType(FourccGuid(0x55), 0x55, rate, 16, channels, 12);
}
MediaType AacType(DWORD rate = 44100, WORD channels = 2) {
  return AudioType(MEDIASUBTYPE_AAC, 0xFF, rate, 16, channels);
}
MediaType PcmType(DWORD rate, WORD bits, WORD channels) { return AudioType(FourccGuid(1), 1, rate, bits, channels); }
MediaType NellyType(DWORD rate) {
  return AudioType(MEDIASUBTYPE_ZktNellymoser, 0xFFFE, rate, 0, 1, 22, 40, &MEDIASUBTYPE_ZktNellymoser);
}

struct Mux {
  ComPtr<IBaseFilter> filter;
  vtl::zktmux::ZktMuxFilter* impl = nullptr;
  ComPtr<IPin> video, audio, stream;
  MemorySinkPin* sink = new MemorySinkPin;
  EventSink* events = new EventSink;
  DWORD cookie = 0;

  Mux() {
    EXPECT_EQ(ZktMuxCreateInstance(nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
    impl = static_cast<vtl::zktmux::ZktMuxFilter*>(filter.get());
    filter->FindPin(L"video", video.put());
    filter->FindPin(L"audio", audio.put());
    filter->FindPin(L"stream", stream.put());
    ComPtr<IConnectionPointContainer> cpc;
    stream.As(IID_IConnectionPointContainer, &cpc);
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put());
    EXPECT_EQ(cp->Advise(events, &cookie), S_OK);
  }
  ~Mux() {
    filter->Stop();
    video->Disconnect();
    audio->Disconnect();
    stream->Disconnect();
    filter = nullptr;
    sink->Release();
    events->Release();
  }
  HRESULT ConnectVideo(const AM_MEDIA_TYPE& mt) {
    ComPtr<IPin> src(new SourcePin, false);
    return video->ReceiveConnection(src.get(), &mt);
  }
  HRESULT ConnectAudio(const AM_MEDIA_TYPE& mt) {
    ComPtr<IPin> src(new SourcePin, false);
    return audio->ReceiveConnection(src.get(), &mt);
  }
  HRESULT ConnectSink() { return stream->Connect(sink, nullptr); }
  vtl::zktmux::Outpin& out() { return impl->stream(); }
};

std::string Describe(const std::vector<Tag>& tags, bool aac_or_avc_headers = true) {
  std::ostringstream o;
  for (const Tag& t : tags) {
    if (t.type == 18) continue;
    o << (t.type == 9 ? 'V' : 'A') << t.time;
    if (aac_or_avc_headers && t.body.size() >= 2 && t.body[1] == 0 &&
        ((t.type == 8 && (t.body[0] >> 4) == 10) || (t.type == 9 && (t.body[0] & 0x0F) == 7)))
      o << 's';
    o << ' ';
  }
  std::string s = o.str();
  if (!s.empty()) s.pop_back();
  return s;
}

// --- filter and pins -------------------------------------------------------------------------

TEST(ZktMuxFilter, IdentityPinsAndEnumeration) {
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_ZktMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  CLSID clsid{};
  EXPECT_EQ(f->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_ZktMux);

  ComPtr<IPin> p;
  EXPECT_EQ(f->FindPin(L"Video", p.put()), VFW_E_NOT_FOUND);
  EXPECT_FALSE(p);
  EXPECT_EQ(f->FindPin(L"stream", p.put()), S_OK);
  PIN_INFO info{};
  ASSERT_EQ(p->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info.achName), L"out");
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  info.pFilter->Release();

  ComPtr<IEnumPins> e;
  ASSERT_EQ(f->EnumPins(e.put()), S_OK);
  IPin* pins[5];
  ULONG got = 0;
  EXPECT_EQ(e->Next(5, pins, &got), S_FALSE);
  EXPECT_EQ(got, 3u);
  for (ULONG i = 0; i < got; ++i) pins[i]->Release();
  EXPECT_EQ(e->Next(1, pins, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  e->Reset();
  EXPECT_EQ(e->Skip(3), S_FALSE);
  // A clone starts where its original stands and moves on its own.
  e->Reset();
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IPin> audio;
  ASSERT_EQ(f->FindPin(L"audio", audio.put()), S_OK);
  ComPtr<IEnumPins> c;
  ASSERT_EQ(e->Clone(c.put()), S_OK);
  EXPECT_EQ(c->Next(2, pins, &got), S_OK);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(pins[0], audio.get());
  EXPECT_EQ(pins[1], p.get());
  for (ULONG i = 0; i < got; ++i) pins[i]->Release();
  EXPECT_EQ(e->Next(1, pins, &got), S_OK);
  EXPECT_EQ(pins[0], audio.get());
  pins[0]->Release();

  IUnknown* outer = reinterpret_cast<IUnknown*>(f.get());
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(ZktMuxCreateInstance(outer, IID_IBaseFilter, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
}

TEST(ZktMuxFilter, MetadataAnswersFollowTheVideoConnection) {
  Mux m;
  ComPtr<IZktMetaData> md;
  ASSERT_EQ(m.filter.As(IID_IZktMetaData, &md), S_OK);
  double v = -5;
  EXPECT_EQ(md->GetFramerate(&v), S_FALSE);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(md->GetDuration(&v), S_FALSE);
  EXPECT_EQ(v, -1.0);
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 640, 360, 400000)), S_OK);
  EXPECT_EQ(md->GetFramerate(&v), S_OK);
  EXPECT_EQ(v, 25);
  EXPECT_EQ(md->GetWidth(&v), S_OK);
  EXPECT_EQ(v, 640);
  BSTR date = nullptr;
  EXPECT_EQ(md->GetCreationDate(&date), S_FALSE);
  m.filter->Pause();
  ASSERT_EQ(md->GetCreationDate(&date), S_OK);
  EXPECT_EQ(std::wstring(date).size(), 25u);
  SysFreeString(date);
}

TEST(ZktMuxInputPins, VideoConnectionsKeepCodecAndSizeAdjustment) {
  struct {
    uint32_t fourcc;
    LONG w, h;
    HRESULT hr;
    BYTE adjust;
    const wchar_t* name;
  } cases[] = {
      {kVP62, 640, 360, S_OK, 0x08, L"VP62"},
      {kVP62, 180, 120, S_OK, 0xC8, L"VP62"},
      {kVP62, 320, 240, S_OK, 0x00, L"VP62"},
      {kZKT7, 180, 120, S_OK, 0x00, L"ZKT7"},
      {kVP62, 0, 120, VFW_E_TYPE_NOT_ACCEPTED, 0, L"ZKTx"},
      {vtl::zktmux::zkt::MakeFourcc('H', '2', '6', '4'), 320, 240, VFW_E_TYPE_NOT_ACCEPTED, 0, L"ZKTx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Mux m;
    EXPECT_EQ(m.ConnectVideo(VideoType(c.fourcc, c.w, c.h)), c.hr);
    EXPECT_EQ(m.impl->video().size_adjustment(), c.adjust);
    PIN_INFO info{};
    m.video->QueryPinInfo(&info);
    info.pFilter->Release();
    EXPECT_EQ(std::wstring(info.achName), c.name);
    AM_MEDIA_TYPE mt{};
    EXPECT_EQ(m.video->ConnectionMediaType(&mt), c.hr == S_OK ? S_OK : VFW_E_NO_TYPES);
    if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  }
}

TEST(ZktMuxInputPins, AudioConnectionsGiveTheFlagsByte) {
  struct {
    const char* what;
    MediaType mt;
    HRESULT hr;
    BYTE flags;
    uint32_t frames_per_tag;
  } cases[] = {
      {"mp3 44100 stereo", Mp3Type(44100, 2), S_OK, 0x2F, 1},
      {"mp3 8000", Mp3Type(8000, 1), S_OK, 0x22, 1},
      {"pcm 22050 8 mono", PcmType(22050, 8, 1), S_OK, 0x08, 1},
      {"nelly 0xFFFF 8000", AudioType(FourccGuid(0xFFFF), 0xFFFF, 8000, 0, 1), S_OK, 0x52, 1},
      {"nelly ext 22050", NellyType(22050), S_OK, 0x6A, 2},
      {"aac 48000 mono", AacType(48000, 1), S_OK, 0xAF, 1},
      {"pcm 0 bits", PcmType(22050, 0, 1), VFW_E_TYPE_NOT_ACCEPTED, 0, 1},
      {"pcm 32000", PcmType(32000, 16, 1), VFW_E_TYPE_NOT_ACCEPTED, 0, 1},
      // A format block longer than the kept 40 bytes is refused, not copied past its end.
      {"aac cbSize 30", AudioType(MEDIASUBTYPE_AAC, 0xFF, 44100, 16, 2, 30), VFW_E_TYPE_NOT_ACCEPTED, 0, 1},
      // Extensible Nellymoser needs its SubFormat inside the block it came with.
      {"nelly ext short", AudioType(MEDIASUBTYPE_ZktNellymoser, 0xFFFE, 22050, 0, 1, 22, 18), VFW_E_TYPE_NOT_ACCEPTED,
       0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mux m;
    EXPECT_EQ(m.ConnectAudio(c.mt), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(m.impl->audio().audio_flags(), c.flags);
      EXPECT_EQ(m.impl->audio().frames_per_tag(), c.frames_per_tag);
    }
  }
  // MP3 at 8000 Hz connects but QueryAccept refuses it.
  Mux m;
  const MediaType mp3_8000 = Mp3Type(8000, 1), mp3_44100 = Mp3Type(44100, 2);
  EXPECT_EQ(m.audio->QueryAccept(&mp3_8000), S_FALSE);
  EXPECT_EQ(m.audio->QueryAccept(&mp3_44100), S_OK);
}

TEST(ZktMuxInputPins, AllocatorRequirementsAndConfig) {
  Mux m;
  ComPtr<IMemInputPin> vmem, amem;
  m.video.As(IID_IMemInputPin, &vmem);
  m.audio.As(IID_IMemInputPin, &amem);
  ComPtr<IAllocatorConfig> acfg;
  ASSERT_EQ(m.audio.As(IID_IAllocatorConfig, &acfg), S_OK);
  ALLOCATOR_PROPERTIES p{};
  EXPECT_EQ(amem->GetAllocatorRequirements(&p), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(m.ConnectAudio(PcmType(22050, 16, 1)), S_OK);
  EXPECT_EQ(amem->GetAllocatorRequirements(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 3);
  EXPECT_EQ(p.cbPrefix, 1);
  ComPtr<IAllocatorConfig> vcfg;
  ASSERT_EQ(m.video.As(IID_IAllocatorConfig, &vcfg), S_OK);
  vcfg->SetBufferCount(7);
  EXPECT_EQ(vmem->GetAllocatorRequirements(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 7);
  EXPECT_EQ(p.cbPrefix, 2);
  LONG n = 0;
  EXPECT_EQ(vcfg->GetNegotiatedBufferCount(&n), E_FAIL);
}

TEST(ZktMuxOutputPin, ConnectionAndConnectionPoints) {
  Mux m;
  ASSERT_EQ(m.ConnectSink(), S_OK);
  EXPECT_EQ(m.stream->Connect(m.sink, nullptr), VFW_E_ALREADY_CONNECTED);
  IPin* pins[2] = {};
  ULONG count = 1;
  EXPECT_EQ(m.stream->QueryInternalConnections(pins, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  ComPtr<IConnectionPointContainer> cpc;
  m.stream.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IPlcConfigSink, cp.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put()), S_OK);
  ComPtr<IEnumConnections> en;
  ASSERT_EQ(cp->EnumConnections(en.put()), S_OK);
  // Not an events sink: refused with cookie 0.
  ComPtr<IPin> stranger(new SourcePin, false);
  DWORD cookie = 99;
  EXPECT_EQ(cp->Advise(stranger.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EventSink* second = new EventSink;
  EXPECT_EQ(cp->Advise(second, &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);  // the fixture's sink holds 1
  CONNECTDATA cd[2];
  ULONG fetched = 0;
  EXPECT_EQ(en->Next(2, cd, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  en->Reset();
  EXPECT_EQ(en->Next(2, cd, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  for (auto& c : cd) c.pUnk->Release();
  EXPECT_EQ(cp->Unadvise(2), S_OK);
  EXPECT_EQ(cp->Unadvise(2), CONNECT_E_NOCONNECTION);
  second->Release();
}

// --- stream start and end -------------------------------------------------------------------

TEST(ZktMuxStream, StopBeforeAnySampleStillFinishesTheFileAndEndsTheSession) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Pause();
  m.filter->Pause();  // a second Pause starts nothing
  m.filter->Stop();
  EXPECT_EQ(m.events->events(),
            (std::vector<std::string>{"OnSessionStarted", "OnAudioStopped", "OnVideoStopped", "OnSessionStopped"}));
  ASSERT_GE(m.sink->bytes.size(), 13u + 11 + 13);
  EXPECT_EQ(std::vector<uint8_t>(m.sink->bytes.begin(), m.sink->bytes.begin() + 5),
            (std::vector<uint8_t>{'Z', 'K', 'T', 1, 0x05}));
  // 12 00 xx xx 00 00 00 00 00 00 00 02 00 0A "onMetaData"
  EXPECT_EQ(m.sink->bytes[13], 0x12);
  EXPECT_EQ(m.sink->bytes[24], 0x02);
  EXPECT_EQ(std::string(m.sink->bytes.begin() + 27, m.sink->bytes.begin() + 37), "onMetaData");
  std::string err;
  auto tags = ReadTags(m.sink->bytes, &err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(tags.size(), 1u);
  std::string text = vtl::zktmux::zkt::DescribeAmf0(tags[0].body.data(), tags[0].body.size());
  EXPECT_NE(text.find("duration: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("vtlversion: \"2.5.0.2086\""), std::string::npos) << text;
}

// An encoder waiting for a buffer of the video input's allocator, while every buffer sits in
// the multiplexer's queue waiting for audio, is woken by the stop instead of waiting for ever.
TEST(ZktMuxStream, StopWakesAnEncoderWaitingForAnInputBuffer) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  ComPtr<IAllocatorConfig> config;
  ASSERT_EQ(m.video.As(IID_IAllocatorConfig, &config), S_OK);
  ASSERT_EQ(config->SetAutoGrow(FALSE), S_OK);
  Pusher vp(m.video.get(), 4096, 2);
  ComPtr<IMemAllocator> alloc;
  ASSERT_EQ(vp.mem()->GetAllocator(alloc.put()), S_OK);
  ASSERT_EQ(m.filter->Run(0), S_OK);
  const BYTE frame[16] = {1};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(vp.Push(frame, sizeof frame, i * 400000, (i + 1) * 400000, true), S_OK);
  std::atomic<bool> woken{false};
  std::atomic<HRESULT> got{S_OK};
  std::thread encoder([&] {
    ComPtr<IMediaSample> s;
    got = alloc->GetBuffer(s.put(), nullptr, nullptr, 0);
    woken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong wake-up
  EXPECT_FALSE(woken);
  ASSERT_EQ(m.filter->Stop(), S_OK);
  vtl::testing::WaitUntil([&] { return woken.load(); });
  EXPECT_TRUE(woken) << "the stop left the encoder waiting";
  if (!woken) alloc->Decommit();
  encoder.join();
  EXPECT_EQ(got.load(), VFW_E_NOT_COMMITTED);
  // The next session commits the allocator again, as the encoder's filter does on leaving stop.
  EXPECT_EQ(alloc->Commit(), S_OK);
}

// Every frame that does not reach the stream is counted: an empty sample (lost upstream) and a
// frame later than a tag already written. An encoder that holds its last frame delivers it after
// the empty samples of the frames lost behind it: that frame is still written.
TEST(ZktMuxStream, FramesThatDoNotReachTheStreamAreCountedAsDropped) {
  struct Frame {
    int ms;
    bool empty;
  };
  const struct {
    const char* name;
    std::vector<Frame> frames;
    const char* tags;
    unsigned dropped;
  } cases[] = {
      {"a held frame after the empty samples behind it",
       {{0, false}, {40, false}, {120, true}, {160, true}, {80, false}, {200, false}},
       "V0 V40 V80 V200",
       2},
      {"a frame later than a written tag", {{0, false}, {100, false}, {50, false}, {150, false}}, "V0 V100 V150", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mux m;
    ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 180, 120)), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    m.filter->Run(0);
    Pusher v(m.video.get());
    std::vector<uint8_t> frame(100, 0xAB);
    for (const Frame& f : c.frames)
      EXPECT_EQ(v.Push(f.empty ? nullptr : frame.data(), f.empty ? 0 : 100, f.ms * kMs, f.ms * kMs + 1, f.ms == 0),
                S_OK);
    m.filter->Stop();
    EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), c.tags);
    EXPECT_EQ(m.out().counters().m_empty_frames, c.dropped);
    EXPECT_EQ(m.events->Count("OnFrameDropped"), static_cast<int>(c.dropped));
  }
}

// An empty audio sample is a block the encoder's queue lost: no tag, an audio drop.
TEST(ZktMuxStream, AnEmptyAudioSampleIsCountedAsAnAudioDrop) {
  Mux m;
  ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  ComPtr<IZktMuxStatistics> stats;
  ASSERT_EQ(m.stream.As(IID_IZktMuxStatistics, &stats), S_OK);
  m.filter->Run(0);
  Pusher a(m.audio.get(), 4096, 1);
  std::vector<uint8_t> d(100, 1);
  EXPECT_EQ(a.Push(d.data(), 100, 0, 26 * kMs, true), S_OK);
  EXPECT_EQ(a.Push(nullptr, 0, 26 * kMs, 52 * kMs, true), S_OK);
  EXPECT_EQ(a.Push(d.data(), 100, 52 * kMs, 78 * kMs, true), S_OK);
  ULONG recent = 0, total = 0;
  EXPECT_EQ(stats->GetAudioReserved1(&recent), S_OK);
  EXPECT_EQ(stats->GetAudioReserved2(&total), S_OK);
  EXPECT_EQ(recent, 1u);
  EXPECT_EQ(total, 1u);
  m.filter->Stop();
  EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "A0 A52");
}

// Empty samples before the first frame: an encoder that gives out a frame only with the next
// one lets the losses after its first frame come before that frame. Those are lost from the
// stream and count; a loss from before the first frame does not.
TEST(ZktMuxStream, VideoOnlyStartsAtAKeyFrameAndRestampsItToZero) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 180, 120)), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Run(0);
  Pusher v(m.video.get());
  std::vector<uint8_t> frame(100, 0xAB);
  EXPECT_EQ(v.Push(frame.data(), 100, 0, kMs, false), S_OK);  // inter frames before the first key frame: ignored
  EXPECT_EQ(v.Push(frame.data(), 100, 0, kMs, false), S_OK);
  EXPECT_EQ(v.Push(nullptr, 0, 300 * kMs, 340 * kMs, false), S_OK);  // lost before the first frame
  EXPECT_EQ(v.Push(nullptr, 0, 440 * kMs, 480 * kMs, false), S_OK);  // lost after it, overtaking it
  EXPECT_EQ(v.Push(nullptr, 0, 480 * kMs, 520 * kMs, false), S_OK);
  EXPECT_EQ(m.events->Count("OnFrameDropped"), 0);
  EXPECT_EQ(v.Push(frame.data(), 100, 400 * kMs, 440 * kMs, true), S_OK);
  EXPECT_EQ(m.events->Count("OnFrameDropped"), 2);
  EXPECT_EQ(v.Push(frame.data(), 100, 2500 * kMs, 2540 * kMs, true), S_OK);
  EXPECT_EQ(v.Push(nullptr, 0, 2540 * kMs, 2580 * kMs, false), S_OK);  // an empty frame: dropped
  m.filter->Stop();
  EXPECT_EQ(m.events->Count("OnVideoStarted"), 1);
  EXPECT_EQ(m.events->Count("OnFrameDropped"), 3);
  EXPECT_EQ(m.out().counters().m_empty_frames, 3u);
  auto tags = ReadTags(m.sink->bytes);
  EXPECT_EQ(Describe(tags), "V0 V2500");
  // One write per tag (header, body and size together), plus the start and the final rewrite.
  EXPECT_EQ(m.sink->writes, 4);
  // The 100-byte key frame at 2.5 s: 09 00 00 66 00 09 C4 00 00 00 00, 0x14, adjustment, data.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].body.size(), 102u);
  EXPECT_EQ(tags[2].body[0], 0x14);
  EXPECT_EQ(tags[2].body[1], 0xC8);
  // After the last tag comes its size, 0x71, and the file ends there.
  const auto& b = m.sink->bytes;
  EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), (std::vector<uint8_t>{0, 0, 0, 0x71}));
  std::vector<uint8_t> head(b.end() - 4 - 102 - 11, b.end() - 4 - 102);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x09, 0, 0, 0x66, 0, 0x09, 0xC4, 0, 0, 0, 0}));
  std::string text = vtl::zktmux::zkt::DescribeAmf0(tags[0].body.data(), tags[0].body.size());
  EXPECT_NE(text.find("duration: 2.54"), std::string::npos) << text;
}

// Two frames less than a millisecond apart would share a time stamp: the later one goes a
// millisecond on, so a stream's stamps only ever rise.
TEST(ZktMuxStream, AStreamsTimeStampsNeverRepeat) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 180, 120)), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Run(0);
  Pusher v(m.video.get());
  std::vector<uint8_t> frame(100, 0xAB);
  const int64_t tenth = kMs / 10;
  for (int64_t t : {int64_t{0}, 400 * tenth, 404 * tenth, 408 * tenth, 410 * tenth, 800 * tenth})
    EXPECT_EQ(v.Push(frame.data(), 100, t, t + 400 * tenth, true), S_OK);
  m.filter->Stop();
  EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "V0 V40 V41 V42 V43 V80");
}

// --- interleaving ---------------------------------------------------------------------------

// One step of a scripted session: 'v' video frame (key when `key`), 'a' audio sample of
// `bytes` bytes, 'V'/'A' end of stream of that input.
struct Step {
  char what;
  int64_t ms10;  // time in tenths of a millisecond
  int bytes = 0;
  bool key = false;
};

struct InterleaveCase {
  const char* name;
  MediaType audio;
  std::vector<Step> steps;
  const char* expected;
};

TEST(ZktMuxInterleave, TagOrderForEachAudioFormat) {
  std::vector<InterleaveCase> cases = {
      {"mp3: ties go to video", Mp3Type(), {{'v', 0, 50, true}, {'a', 1000, 100}, {'v', 1000, 50}}, "V0 V100 A100"},
      {"aac: three frames needed, two queued; the audio end releases them",
       AacType(44100),
       {{'v', 0, 50, true}, {'a', 10000, 100}, {'a', 10232, 100}, {'v', 10500, 50}, {'A', 0}},
       "A0s V0 A1000 A1023 V1050"},
      {"nellymoser 22050: waits for a second frame",
       NellyType(22050),
       {{'v', 0, 50, true}, {'a', 0, 64}, {'v', 1000, 50}, {'a', 290, 64}},
       "V0 A0 V100"},
      {"pcm: written up to each video time",
       PcmType(22050, 8, 1),
       {{'v', 0, 50, true}, {'a', 0, 2205}, {'v', 400, 50}, {'v', 800, 50}},
       "V0 A0 V40 A40 V80 A80"},
      {"mp3 after the video ended: kept up to one frame past the last video, then dropped",
       Mp3Type(),
       {{'v', 0, 50, true}, {'a', 0, 100}, {'V', 0}, {'a', 260, 100}, {'a', 520, 100}, {'a', 780, 100}},
       "V0 A0 A26"},
      {"video ended with audio queued behind it",
       AacType(44100),
       {{'v', 0, 50, true}, {'v', 400, 50}, {'V', 0}, {'a', 0, 10}, {'a', 232, 10}, {'a', 464, 10}, {'a', 696, 10}},
       // The AAC sequence header goes out with the first audio frame; audio is kept while the
       // last one written starts before the last video time plus one frame (80 ms).
       "A0s V0 A0 A23 V40 A46 A69"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mux m;
    ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240, 400000)), S_OK);
    ASSERT_EQ(m.ConnectAudio(c.audio), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    const BYTE asc[2] = {0x12, 0x10};
    ComPtr<IZktAacConfig> aac;
    ASSERT_EQ(m.stream.As(IID_IZktAacConfig, &aac), S_OK);
    aac->SetAudioSpecificConfig(asc, 2);
    m.filter->Run(0);
    {
      Pusher v(m.video.get()), a(m.audio.get(), 1 << 16, 1);
      std::vector<uint8_t> data(4096, 0x11);
      for (const Step& s : c.steps) {
        REFERENCE_TIME t = s.ms10 * 1000;
        switch (s.what) {
          case 'v': EXPECT_EQ(v.Push(data.data(), s.bytes, t, t + 1, s.key), S_OK); break;
          case 'a': EXPECT_EQ(a.Push(data.data(), s.bytes, t, t + 1, true), S_OK); break;
          case 'V': EXPECT_EQ(m.video->EndOfStream(), S_OK); break;
          case 'A': EXPECT_EQ(m.audio->EndOfStream(), S_OK); break;
        }
      }
      m.filter->Stop();
    }
    std::string err;
    EXPECT_EQ(Describe(ReadTags(m.sink->bytes, &err)), c.expected);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m.events->events().back(), "OnSessionStopped");
  }
}

TEST(ZktMuxInterleave, AudioRestampAndQueueOverflow) {
  {
    Mux m;
    ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    m.filter->Run(0);
    Pusher a(m.audio.get(), 4096, 1);
    std::vector<uint8_t> d(100, 1);
    a.Push(d.data(), 100, 2000 * kMs, 2026 * kMs, true);
    a.Push(d.data(), 100, 1990 * kMs, 2016 * kMs, true);  // earlier than the previous one: 5 ms after it
    m.filter->Stop();
    EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "A2000 A2005");
  }
  {
    Mux m;
    ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
    ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    EXPECT_EQ(m.out().SetVideoQueueLimit(0), S_FALSE);
    EXPECT_EQ(m.out().SetVideoQueueLimit(1.0), S_OK);
    m.filter->Run(0);
    Pusher v(m.video.get());
    std::vector<uint8_t> d(10, 1);
    // No audio arrives: the video waits for it and its queue grows past one second.
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(v.Push(d.data(), 10, i * 100 * kMs, i * 100 * kMs + 1, i == 0), S_OK);
    EXPECT_EQ(m.events->Count("OnVideoQueueOverflow"), 1);
    m.filter->Stop();
    // The twelve frames queued up to the overflow (0 to 1.1 s) are written at the end; later
    // ones were ignored, and so lost: counted as dropped frames.
    EXPECT_EQ(ReadTags(m.sink->bytes).size(), 1u + 12);
    EXPECT_EQ(m.out().counters().m_empty_frames, 4u);
    EXPECT_EQ(m.events->Count("OnFrameDropped"), 4);
  }
}

// After a queue overflowed, the multiplexer ignores what arrives until the next stream start:
// every audio block it ignores is lost, and the statistics the session reports (the drops of
// the last second and of the whole stream) say so. Either queue may be the one that overflowed.
TEST(ZktMuxInterleave, AudioIgnoredAfterAQueueOverflowCountsAsAudioDrops) {
  struct Case {
    const char* what;
    bool video_waits;  // the video queue overflows waiting for audio; else the audio queue
  };
  for (const Case c : {Case{"video queue", true}, Case{"audio queue", false}}) {
    SCOPED_TRACE(c.what);
    Mux m;
    ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
    ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    ComPtr<IZktMuxStatistics> stats;
    ASSERT_EQ(m.stream.As(IID_IZktMuxStatistics, &stats), S_OK);
    ASSERT_EQ(m.out().SetVideoQueueLimit(1.0), S_OK);
    ASSERT_EQ(m.out().SetAudioQueueLimit(1.0), S_OK);
    m.filter->Run(0);
    Pusher v(m.video.get());
    Pusher a(m.audio.get(), 4096, 1);
    std::vector<uint8_t> d(100, 1);
    REFERENCE_TIME t = 0;
    if (c.video_waits) {
      for (; m.events->Count("OnVideoQueueOverflow") == 0 && t < 3000 * kMs; t += 100 * kMs)
        ASSERT_EQ(v.Push(d.data(), 10, t, t + 1, t == 0), S_OK);
    } else {
      // The audio waits for a first video frame that never comes.
      for (; m.events->Count("OnAudioQueueOverflow") == 0 && t < 3000 * kMs; t += 26 * kMs)
        ASSERT_EQ(a.Push(d.data(), 100, t, t + 26 * kMs, true), S_OK);
    }
    ASSERT_EQ(m.events->Count(c.video_waits ? "OnVideoQueueOverflow" : "OnAudioQueueOverflow"), 1);
    ULONG recent = 0, total = 0;
    ASSERT_EQ(stats->GetAudioReserved1(&recent), S_OK);
    ASSERT_EQ(stats->GetAudioReserved2(&total), S_OK);
    EXPECT_EQ(recent, 0u);
    EXPECT_EQ(total, 0u);
    const size_t tags = ReadTags(m.sink->bytes).size();
    // Seven blocks in the discarding queue's wake, 26 ms apart: all lost.
    for (int i = 0; i < 7; ++i, t += 26 * kMs) ASSERT_EQ(a.Push(d.data(), 100, t, t + 26 * kMs, true), S_OK);
    ASSERT_EQ(stats->GetAudioReserved1(&recent), S_OK);
    ASSERT_EQ(stats->GetAudioReserved2(&total), S_OK);
    EXPECT_EQ(recent, 7u);
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(ReadTags(m.sink->bytes).size(), tags) << "an ignored block went out";
    m.filter->Stop();
  }
}

TEST(ZktMuxInterleave, IntakeRefusals) {
  Mux m;
  ASSERT_EQ(m.ConnectAudio(PcmType(22050, 16, 1)), S_OK);
  ComPtr<IPin> src(new SourcePin, false);
  Pusher a(m.audio.get(), 4096, 1);
  std::vector<uint8_t> d(100, 1);
  EXPECT_EQ(a.Push(d.data(), 100, 0, 1, true), VFW_E_WRONG_STATE);
  m.filter->Run(0);
  EXPECT_EQ(a.Push(d.data(), 99, 0, 1, true), E_INVALIDARG);  // not whole 2-byte blocks
  Pusher v(m.video.get());
  EXPECT_EQ(v.Push(d.data(), 10, 0, 1, true), VFW_E_SAMPLE_REJECTED);  // video not connected at start
  EXPECT_EQ(m.audio->EndOfStream(), S_OK);
  EXPECT_EQ(m.audio->EndOfStream(), S_FALSE);
  EXPECT_EQ(a.Push(d.data(), 100, 0, 1, true), VFW_E_SAMPLE_REJECTED_EOS);
}

// --- outputs --------------------------------------------------------------------------------

TEST(ZktMuxStream, AFullDiskEndsFileOutputAtATagBoundaryAndTheSessionStillEnds) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Run(0);
  const size_t start = m.sink->written_total;
  m.sink->budget = start + 2 * (11 + 1002 + 4) + 500;  // room for two tags and part of a third
  Pusher v(m.video.get());
  std::vector<uint8_t> d(1000, 7);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v.Push(d.data(), 1000, i * 40 * kMs, i * 40 * kMs + 1, true), S_OK);
  m.filter->Stop();
  EXPECT_EQ(m.events->events().back(), "OnSessionStopped");
  EXPECT_EQ(m.events->Count("OnSessionStopped"), 1);
  std::string err;
  auto tags = ReadTags(m.sink->bytes, &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Describe(tags), "V0 V40");
  EXPECT_EQ(m.out().counters().m_video_tags, 6u);  // counted although not written
  // The file's onMetaData gives the duration of what the file holds, as a normal close does.
  const std::string bytes(m.sink->bytes.begin(), m.sink->bytes.end());
  const size_t at = bytes.find("duration");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes[at + 8], 0);  // an AMF0 number
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(bytes[at + 9 + i]);
  double duration;
  std::memcpy(&duration, &bits, 8);
  EXPECT_DOUBLE_EQ(duration, 0.04);
}

TEST(ZktMuxEvents, ASinkThatUnadvisesItselfDuringTheFanOutDoesNotDisturbTheOthers) {
  Mux m;
  ComPtr<IConnectionPointContainer> cpc;
  m.stream.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IZktMuxEvents, cp.put());
  // The fixture's sink (cookie 1) unadvises itself on the session stop, as the engine does.
  m.events->on_event = [&](const std::string& e) {
    if (e == "OnSessionStopped") cp->Unadvise(1);
  };
  EventSink* later = new EventSink;
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(later, &cookie), S_OK);
  ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
  m.filter->Run(0);
  m.filter->Stop();
  EXPECT_EQ(m.events->Count("OnSessionStopped"), 1);
  EXPECT_EQ(later->Count("OnSessionStopped"), 1);
  cp->Unadvise(cookie);
  later->Release();
}

TEST(ZktMuxStream, ConfigurationRecordsAreBoundedAndAvcStartsWithItsSequenceHeader) {
  Mux m;
  ComPtr<IZktAvcConfig> avc;
  ASSERT_EQ(m.stream.As(IID_IZktAvcConfig, &avc), S_OK);
  std::vector<BYTE> big(1025, 1);
  EXPECT_EQ(avc->SetAvcDecoderConfig(big.data(), 1025), E_INVALIDARG);
  const BYTE rec[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0};
  ASSERT_EQ(avc->SetAvcDecoderConfig(rec, sizeof(rec)), S_OK);
  ASSERT_EQ(m.ConnectVideo(VideoType(kZKT7, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Run(0);
  Pusher v(m.video.get(), 4096, 1);
  const BYTE pkt[] = {1, 0, 0, 0, 0, 0, 0, 1, 0x65};
  EXPECT_EQ(v.Push(pkt, sizeof(pkt), 0, 1, true), S_OK);
  EXPECT_EQ(v.Push(nullptr, 0, 400000, 400001, false), S_OK);  // empty AVC frame: dropped, not read
  m.filter->Stop();
  auto tags = ReadTags(m.sink->bytes);
  EXPECT_EQ(Describe(tags), "V0s V0");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1].body, (std::vector<uint8_t>{0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0}));
  EXPECT_EQ(tags[2].body[0], 0x17);
  EXPECT_EQ(tags[2].body.size(), 1 + sizeof(pkt));
  EXPECT_EQ(m.events->Count("OnFrameDropped"), 1);
}

}  // namespace

namespace {

TEST(ZktMuxPublishingSide, StatisticsCustomMetadataAndCuePoints) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  ComPtr<IZktCustomMetaData> custom;
  ComPtr<IZktCuePoints> cues;
  ComPtr<IZktMuxStatistics> stats;
  ASSERT_EQ(m.stream.As(IID_IZktCustomMetaData, &custom), S_OK);
  ASSERT_EQ(m.stream.As(IID_IZktCuePoints, &cues), S_OK);
  ASSERT_EQ(m.stream.As(IID_IZktMuxStatistics, &stats), S_OK);

  EXPECT_EQ(custom->SetString("title", "Vantrel"), S_OK);
  EXPECT_EQ(custom->SetNumber("Duration", 5), E_INVALIDARG);  // reserved, whatever the case
  EXPECT_EQ(custom->SetNumber(nullptr, 5), E_POINTER);
  ZktScriptObject* cue = nullptr;
  ASSERT_EQ(custom->CreateObject(&cue), S_OK);
  EXPECT_EQ(cues->AddCuePoint(cue), E_INVALIDARG);  // no "time"
  cue->SetNumber("time", 0.5);
  cue->SetString("name", "chapter");
  EXPECT_EQ(cues->AddCuePoint(cue), S_OK);
  cue->Release();

  ULONG n = 1;
  EXPECT_EQ(stats->GetVideoDuration(&n), S_OK);
  EXPECT_EQ(n, 0u);  // not a wrapped "unset" time
  m.filter->Run(0);
  Pusher v(m.video.get());
  std::vector<uint8_t> d(1000, 3);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(v.Push(d.data(), i == 10 ? 0 : 1000, i * 40 * kMs, i * 40 * kMs + 1, i == 0), S_OK);
  EXPECT_EQ(stats->GetVideoFrameCount(&n), S_OK);
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(stats->GetVideoDroppedFrames(&n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(stats->GetVideoDuration(&n), S_OK);
  EXPECT_EQ(n, 1960u);
  EXPECT_EQ(stats->GetVideoAverageBitrate(&n), S_OK);
  EXPECT_EQ(n, static_cast<ULONG>((49 * 1002 + 2) / 1.96 / 128));
  double fps = 0;
  EXPECT_EQ(stats->GetVideoFramerate(&fps), S_OK);
  EXPECT_GE(fps, 25);
  EXPECT_LE(fps, 26);
  m.filter->Stop();

  auto tags = ReadTags(m.sink->bytes);
  ASSERT_GE(tags.size(), 2u);
  std::string meta = vtl::zktmux::zkt::DescribeAmf0(tags[0].body.data(), tags[0].body.size());
  EXPECT_NE(meta.find("title: \"Vantrel\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("cuepoints"), std::string::npos) << meta;
  // The cue point goes into the file right before the first video tag at or after 0.5 s.
  size_t i = 1;
  while (i < tags.size() && tags[i].type != 18) ++i;
  ASSERT_LT(i + 1, tags.size());
  EXPECT_EQ(tags[i].time, 500u);
  EXPECT_EQ(tags[i - 1].time, 480u);
  EXPECT_EQ(tags[i + 1].time, 520u);
}

}  // namespace

namespace {

class FakeGraph final : public Counted<IFilterGraph, IMediaEventSink> {
 public:
  std::vector<std::tuple<LONG, LONG_PTR, LONG_PTR>> notified;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink*>(this);
    } else if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return RefCounted::AddRef(); }
  ULONG Release() override { return RefCounted::Release(); }
  HRESULT AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }
  HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
    notified.emplace_back(code, p1, p2);
    return S_OK;
  }
};

class NotifySink final : public Counted<IAllocatorNotifySink> {
 public:
  std::vector<std::string> calls;
  bool throw_on_peak = false;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IAllocatorNotifySink) {
      *ppv = static_cast<IAllocatorNotifySink*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT OnTimeout() override { return calls.push_back("timeout"), S_OK; }
  HRESULT OnPeak(LONG n, LONG total) override {
    if (throw_on_peak) throw 1;
    return calls.push_back("peak " + std::to_string(n) + "/" + std::to_string(total)), S_OK;
  }
  HRESULT OnWaitBegin(LONG n) override { return calls.push_back("wait " + std::to_string(n)), S_OK; }
  HRESULT OnWaitEnd() override { return calls.push_back("wait end"), S_OK; }
  HRESULT OnGrow(LONG total) override { return calls.push_back("grow " + std::to_string(total)), S_OK; }
};

TEST(ZktMuxInputPins, AllocatorNotificationsReachSinksAndUserGraphEvents) {
  Mux m;
  FakeGraph* graph = new FakeGraph;
  m.filter->JoinFilterGraph(graph, L"mux");
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(m.video.As(IID_IConnectionPointContainer, &cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IAllocatorNotifySink, cp.put()), S_OK);
  NotifySink *first = new NotifySink, *second = new NotifySink;
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp->Advise(first, &c1), S_OK);
  ASSERT_EQ(cp->Advise(second, &c2), S_OK);
  ComPtr<IAllocatorConfig> cfg;
  m.video.As(IID_IAllocatorConfig, &cfg);
  cfg->SetGrowEvent(0x7FFF);  // below EC_USER: sinks only
  cfg->SetPeakEvent(0x8000);
  vtl::zktmux::InpinVideo& pin = m.impl->video();
  {
    vtl::zktmux::ZktMuxFilter::lock_t l(m.impl);
    pin.on_grow(5);
    pin.on_peak(4, 5);
    first->throw_on_peak = true;  // ends that fan-out; the graph still hears of it
    pin.on_peak(6, 7);
  }
  EXPECT_EQ(first->calls, (std::vector<std::string>{"grow 5", "peak 4/5"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"grow 5", "peak 4/5"}));
  ASSERT_EQ(graph->notified.size(), 2u);
  EXPECT_EQ(graph->notified[0], std::make_tuple(LONG{0x8000}, LONG_PTR{4}, LONG_PTR{5}));
  EXPECT_EQ(graph->notified[1], std::make_tuple(LONG{0x8000}, LONG_PTR{6}, LONG_PTR{7}));
  EXPECT_EQ(vtl::zktmux::DebugOutputForTests().back(),
            L"Exception Caught.[void Inpin::AllocatorNotify::apply(func2_t f, long arg1, long arg2)]");
  cp->Unadvise(c1);
  cp->Unadvise(c2);
  first->Release();
  second->Release();
  m.filter->JoinFilterGraph(nullptr, nullptr);
  graph->Release();
}

}  // namespace

namespace {

TEST(ZktMuxInterleave, VideoFlushWritesTheQueueAndRefusesSamplesUntilItEnds) {
  Mux m;
  ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
  ASSERT_EQ(m.ConnectAudio(Mp3Type()), S_OK);
  ASSERT_EQ(m.ConnectSink(), S_OK);
  m.filter->Run(0);
  Pusher v(m.video.get());
  std::vector<uint8_t> d(10, 1);
  EXPECT_EQ(v.Push(d.data(), 10, 0, 1, true), S_OK);
  EXPECT_EQ(v.Push(d.data(), 10, 40 * kMs, 40 * kMs + 1, false), S_OK);
  EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "");  // waiting for audio
  EXPECT_EQ(m.video->BeginFlush(), S_OK);
  EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "V0 V40");
  EXPECT_EQ(v.Push(d.data(), 10, 80 * kMs, 80 * kMs + 1, false), S_FALSE);
  EXPECT_EQ(m.video->EndFlush(), S_OK);
  EXPECT_EQ(v.Push(d.data(), 10, 120 * kMs, 120 * kMs + 1, false), S_OK);
  m.filter->Stop();
  EXPECT_EQ(Describe(ReadTags(m.sink->bytes)), "V0 V40 V120");
}

}  // namespace

namespace {

bool GoodSource(int64_t t, char* text) {
  std::snprintf(text, 12, "tc%09u", static_cast<unsigned>(t / 10000 % 1000000000));
  return true;
}
bool FailingSource(int64_t, char*) { return false; }

TEST(ZktMuxStream, TimeCodesGoOutOncePerIntervalAndNeverAsUndefined) {
  for (auto source : {&GoodSource, &FailingSource}) {
    Mux m;
    ASSERT_EQ(m.ConnectVideo(VideoType(kVP62, 320, 240)), S_OK);
    ASSERT_EQ(m.ConnectSink(), S_OK);
    m.out().SetTimecodeSource(source);
    m.out().SetTimecodeInterval(10000000);
    m.filter->Run(0);
    Pusher v(m.video.get());
    std::vector<uint8_t> d(10, 1);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(v.Push(d.data(), 10, i * 40 * kMs, i * 40 * kMs + 1, i == 0), S_OK);
    m.filter->Stop();
    std::vector<uint32_t> times;
    std::string first;
    for (const Tag& t : ReadTags(m.sink->bytes)) {
      if (t.type == 18 && t.body.size() > 7 && std::string(t.body.begin() + 3, t.body.begin() + 7) == "onFI") {
        times.push_back(t.time);
        if (first.empty()) first = vtl::zktmux::zkt::DescribeAmf0(t.body.data(), t.body.size());
      }
    }
    if (source == &GoodSource) {
      EXPECT_EQ(times, (std::vector<uint32_t>{0, 1040, 2040}));
      EXPECT_NE(first.find("tc: \"tc000000000\""), std::string::npos) << first;
    } else {
      EXPECT_TRUE(times.empty());
    }
  }
}

}  // namespace

namespace {

// A video-only AVC session with a ZKM file and no samples, stopped at once; `limit_file_size`
// caps the size of files at the size of the one just opened, so its close cannot write the
// index. Gives what the graph and the session sinks heard, in order.
std::string ZkmSessionEnd(const std::string& out, bool limit_file_size) {
  // The graph is told on the closing thread, which then ends the session; the sink's own wait
  // ends before its callback has run, so what was heard is waited for on a lock of its own,
  // which outlives the multiplexer (its closing thread may still be leaving the callback).
  std::string heard;
  size_t told = 0;
  bool closed = false;
  std::mutex heard_lock;
  std::condition_variable heard_changed;
  Mux m;
  FakeGraph* graph = new FakeGraph;
  m.filter->JoinFilterGraph(graph, L"mux");
  m.events->on_event = [&](const std::string& e) {
    std::lock_guard<std::mutex> g(heard_lock);
    if (closed) return;
    for (; told < graph->notified.size(); ++told) {
      char line[48];
      std::snprintf(line, sizeof line, "graph %lx/%lx ", static_cast<unsigned long>(std::get<0>(graph->notified[told])),
                    static_cast<unsigned long>(static_cast<uint32_t>(std::get<1>(graph->notified[told]))));
      heard += line;
    }
    heard += e + " ";
    heard_changed.notify_all();
  };
  ComPtr<IZKMWriterConfig> zkm;
  if (m.ConnectVideo(VideoType(kZKT7, 320, 240)) != S_OK || m.stream.As(IID_IZKMWriterConfig, &zkm) != S_OK ||
      zkm->SetOutputFilename(std::wstring(out.begin(), out.end()).c_str()) != S_OK)
    return "no session";
  m.filter->Run(0);
  struct stat st {};
  if (stat(out.c_str(), &st) != 0) return "no file";
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  if (limit_file_size) {
    rlimit limit = before;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  m.filter->Stop();
  std::unique_lock<std::mutex> g(heard_lock);
  const bool ended = heard_changed.wait_for(g, std::chrono::seconds(60),
                                            [&] { return heard.find("OnSessionStopped") != std::string::npos; });
  const std::string result = heard;
  closed = true;  // the graph goes away below
  g.unlock();
  setrlimit(RLIMIT_FSIZE, &before);  // the report goes through a file too
  if (!ended) return "no end";
  m.filter->JoinFilterGraph(nullptr, nullptr);
  graph->Release();
  return result;
}

// The ZKM file is finished on its own thread after the stop. A close that cannot write the file
// out (here a file-size limit: the disk space kept for the index does not help against it) is a
// failed file output, told to the graph before the session's end so that the engine hears it.
TEST(ZktMuxStream, AZkmFileItsCloseCannotFinishIsAFileOutputFailureBeforeTheSessionEnds) {
  fixtures::TempDir dir;
  EXPECT_EQ(ZkmSessionEnd(dir.File("whole.zkm"), false), "OnSessionStarted OnVideoStopped OnSessionStopped ");
  // The limit holds for the whole process: that session runs in a child of its own.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        std::fprintf(stderr, "[%s]\n", ZkmSessionEnd(dir.File("cut.zkm"), true).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[OnSessionStarted graph 8f01/80030070 OnVideoStopped OnSessionStopped \\]");
}

}  // namespace
