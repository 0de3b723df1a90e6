// The MP3 encoder filter between a scripted upstream pin and a recording downstream pin:
// connection rules, the capability table, the output format, delivery and the end of stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mp3_trans_filter.h"
#include "filterkit/factories.h"
#include "nellymoser/nm_trans.h"
#include "mp3_testing/peer.h"
#include "filterkit_testing/test_pins.h"

namespace {

using fktest::TestSink;
using fktest::TestSource;
using vtl::mp3::FilterMP3Trans;
using vtl::mp3::Mp3Capability;

MediaType PcmType(DWORD rate, WORD channels, WORD bits = 16, WORD block_align = 0) {
  MediaType mt(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), true);
  auto* w = reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat);
  w->wFormatTag = WAVE_FORMAT_PCM;
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->wBitsPerSample = bits;
  w->nBlockAlign = block_align ? block_align : static_cast<WORD>(channels * bits / 8);
  w->nAvgBytesPerSec = rate * w->nBlockAlign;
  return mt;
}

MediaType Mp3Type(DWORD rate, WORD channels, DWORD bit_rate) {
  MediaType mt(MEDIATYPE_Audio, FourccGuid(WAVE_FORMAT_MPEGLAYER3), FORMAT_WaveFormatEx, sizeof(MPEGLAYER3WAVEFORMAT),
               true);
  auto* m = reinterpret_cast<MPEGLAYER3WAVEFORMAT*>(mt.pbFormat);
  m->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  m->wfx.nChannels = channels;
  m->wfx.nSamplesPerSec = rate;
  m->wfx.nAvgBytesPerSec = bit_rate / 8;
  m->wfx.nBlockAlign = 1;
  m->wfx.cbSize = 12;
  m->wID = 1;
  m->fdwFlags = 2;
  m->nBlockSize = 1;
  m->nFramesPerBlock = 1;
  return mt;
}

// Interleaved 16-bit sine, one tone per channel, continuing from sample `first`.
std::vector<uint8_t> Tone(size_t frames, WORD channels, DWORD rate, size_t first = 0) {
  std::vector<uint8_t> b(frames * channels * 2);
  for (size_t i = 0; i < frames; ++i)
    for (WORD c = 0; c < channels; ++c) {
      const auto v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440.0 * (c + 1) * double(first + i) / rate));
      std::memcpy(&b[(i * channels + c) * 2], &v, 2);
    }
  return b;
}

std::vector<uint8_t> Joined(const std::vector<fktest::ReceivedSample>& samples) {
  std::vector<uint8_t> v;
  for (const auto& s : samples) v.insert(v.end(), s.data.begin(), s.data.end());
  return v;
}

class Mp3Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MP3TransCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base_)), S_OK);
    filter_ = static_cast<FilterMP3Trans*>(base_);
    source_ = std::make_unique<TestSource>();
  }
  void TearDown() override {
    base_->Stop();
    filter_->outpin().Disconnect();
    sink_.Disconnect();
    if (sink_.notified) sink_.notified->Release();
    sink_.notified = nullptr;
    filter_->inpin().Disconnect();
    source_.reset();
    EXPECT_EQ(base_->Release(), 0u);
  }
  // PCM upstream, the bit rate through SetFormat, the sink downstream, running.
  void Start(DWORD rate, WORD channels, DWORD bit_rate) {
    ASSERT_EQ(source_->connect(&filter_->inpin(), PcmType(rate, channels), 1 << 16), S_OK);
    MediaType mp3 = Mp3Type(rate, channels, bit_rate);
    ASSERT_EQ(filter_->outpin().SetFormat(&mp3), S_OK);
    ASSERT_EQ(filter_->outpin().Connect(&sink_, nullptr), S_OK);
    ASSERT_EQ(base_->Run(0), S_OK);
  }
  // Feeds `seconds` of tone in chunks of `chunk` sample frames, stamped on the input clock,
  // whose first sample was captured at `t0_`.
  void Feed(double seconds, size_t chunk, DWORD rate, WORD channels, bool first_discontinuity = false) {
    const size_t total = static_cast<size_t>(seconds * rate);
    for (size_t at = 0; at < total; at += chunk) {
      const size_t n = std::min(chunk, total - at);
      const REFERENCE_TIME start = t0_ + static_cast<REFERENCE_TIME>(double(fed_) * 1e7 / rate);
      const REFERENCE_TIME stop = t0_ + static_cast<REFERENCE_TIME>(double(fed_ + n) * 1e7 / rate);
      last_result_ = source_->deliver(Tone(n, channels, rate, fed_), start, stop, first_discontinuity && at == 0);
      fed_ += n;
    }
  }

  IBaseFilter* base_ = nullptr;
  FilterMP3Trans* filter_ = nullptr;
  std::unique_ptr<TestSource> source_;
  TestSink sink_;
  size_t fed_ = 0;
  REFERENCE_TIME t0_ = 0;
  HRESULT last_result_ = S_OK;
};

TEST_F(Mp3Filter, PinsListPreferredTypesUntilTheInputConnects) {
  // The filter's two text logs are named and stay disabled.
  EXPECT_EQ(filter_->log().path(), "Mp3trans.txt");
  EXPECT_EQ(filter_->queue_log().path(), "Mp3Queue.txt");
  EXPECT_FALSE(filter_->log().enabled());
  EXPECT_FALSE(filter_->queue_log().enabled());
  IEnumMediaTypes* before = nullptr;
  ASSERT_EQ(filter_->outpin().EnumMediaTypes(&before), S_OK);
  AM_MEDIA_TYPE* types[10] = {};
  ULONG got = 0;
  ASSERT_EQ(before->Next(10, types, &got), S_OK);
  const DWORD rates[5] = {44100, 22050, 11025, 5512, 8000};
  for (int i = 0; i < 10; ++i) {
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(types[i]->pbFormat);
    EXPECT_EQ(types[i]->subtype, i < 5 ? MEDIASUBTYPE_PCM : FourccGuid(WAVE_FORMAT_MPEGLAYER3)) << i;
    EXPECT_EQ(w->nSamplesPerSec, rates[i % 5]) << i;
    EXPECT_EQ(types[i]->cbFormat, i < 5 ? 18u : 40u) << i;
    CoTaskMemFree(types[i]->pbFormat);
    CoTaskMemFree(types[i]);
  }
  before->Reset();

  ASSERT_EQ(source_->connect(&filter_->inpin(), PcmType(48000, 2), 8192), S_OK);
  EXPECT_EQ(before->Next(1, types, &got), VFW_E_ENUM_OUT_OF_SYNC);
  ASSERT_EQ(before->Reset(), S_OK);
  ASSERT_EQ(before->Next(10, types, &got), S_FALSE);
  EXPECT_EQ(got, 1u);
  CoTaskMemFree(types[0]->pbFormat);
  CoTaskMemFree(types[0]);
  before->Release();

  // The output's format follows the input, with no bit rate until SetFormat gives one.
  AM_MEDIA_TYPE* fmt = nullptr;
  ASSERT_EQ(filter_->outpin().GetFormat(&fmt), S_OK);
  ASSERT_EQ(fmt->cbFormat, 30u);
  const auto* m = reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(fmt->pbFormat);
  EXPECT_EQ(m->wfx.wFormatTag, WAVE_FORMAT_MPEGLAYER3);
  EXPECT_EQ(m->wfx.nChannels, 2);
  EXPECT_EQ(m->wfx.nSamplesPerSec, 48000u);
  EXPECT_EQ(m->wfx.nAvgBytesPerSec, 0u);
  EXPECT_EQ(m->nCodecDelay, 1201);
  CoTaskMemFree(fmt->pbFormat);
  CoTaskMemFree(fmt);
}

TEST_F(Mp3Filter, InputTakesOnlyPcmTheFilterCanCode) {
  struct Case {
    DWORD rate;
    WORD channels, bits, block_align;
    HRESULT want;
  } cases[] = {
      {48000, 2, 16, 4, S_OK},
      {8000, 1, 16, 2, S_OK},
      {32000, 1, 16, 2, VFW_E_TYPE_NOT_ACCEPTED},  // not a rate of the pins
      {44100, 1, 8, 1, VFW_E_TYPE_NOT_ACCEPTED},
      {44100, 3, 16, 6, VFW_E_TYPE_NOT_ACCEPTED},
      {44100, 2, 16, 2, VFW_E_TYPE_NOT_ACCEPTED},  // block align is not 2 x channels
      {5512, 1, 16, 2, VFW_E_TYPE_NOT_ACCEPTED},   // no MPEG rate: nothing could be coded
  };
  for (const Case& c : cases) {
    TestSource src;
    MediaType mt = PcmType(c.rate, c.channels, c.bits, c.block_align);
    EXPECT_EQ(filter_->inpin().ReceiveConnection(&src, &mt), c.want) << c.rate << " Hz " << c.channels << " ch";
    filter_->inpin().Disconnect();
  }
  TestSource other;
  MediaType mt = PcmType(44100, 2);
  ASSERT_EQ(source_->connect(&filter_->inpin(), mt, 8192), S_OK);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(source_.get(), &mt), E_NOTIMPL);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&other, &mt), VFW_E_ALREADY_CONNECTED);
}

TEST_F(Mp3Filter, SetFormatTakesOnlyBitRatesCodedAtTheInputRate) {
  MediaType mono128 = Mp3Type(44100, 1, 128000);
  EXPECT_EQ(filter_->outpin().SetFormat(&mono128), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(source_->connect(&filter_->inpin(), PcmType(44100, 1), 8192), S_OK);
  struct Case {
    DWORD rate;
    WORD channels;
    DWORD bit_rate;
    HRESULT want;
  } cases[] = {
      {44100, 1, 32000, VFW_E_INVALIDMEDIATYPE},   // the library would code this at 22050 Hz
      {44100, 2, 128000, VFW_E_INVALIDMEDIATYPE},  // the input is mono
      {22050, 1, 32000, VFW_E_INVALIDMEDIATYPE},   // the input is 44100 Hz
      {44100, 1, 128000, S_OK},
  };
  for (const Case& c : cases) {
    MediaType mt = Mp3Type(c.rate, c.channels, c.bit_rate);
    EXPECT_EQ(filter_->outpin().SetFormat(&mt), c.want) << c.rate << " " << c.channels << " " << c.bit_rate;
  }
  AM_MEDIA_TYPE* fmt = nullptr;
  ASSERT_EQ(filter_->outpin().GetFormat(&fmt), S_OK);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(fmt->pbFormat)->nAvgBytesPerSec, 16000u);
  CoTaskMemFree(fmt->pbFormat);
  CoTaskMemFree(fmt);
  ASSERT_EQ(base_->Pause(), S_OK);
  EXPECT_EQ(filter_->outpin().SetFormat(&mono128), VFW_E_NOT_STOPPED);
}

TEST_F(Mp3Filter, OutputBuffersAreAtLeastTwoKilobytesAndEvenlyAligned) {
  sink_.has_requirements = true;
  sink_.requirements = {1, 1024, 1, 0};
  Start(44100, 2, 128000);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_NE(sink_.notified, nullptr);
  ASSERT_EQ(sink_.notified->GetProperties(&p), S_OK);
  EXPECT_GE(p.cbBuffer, 2048);
  EXPECT_EQ(p.cbAlign, 2);
}

// Every frame decodes with two independent decoders, the stream keeps its time line, and
// the end of stream brings out all the audio that went in.
TEST_F(Mp3Filter, FramesDecodeKeepTheTimeLineAndTheEndOfStreamFlushes) {
  t0_ = 12345678;  // the first sample's capture time
  Start(44100, 2, 128000);
  Feed(1.0, 2205, 44100, 2);
  const size_t before_flag = sink_.samples.size();
  ASSERT_GT(before_flag, 0u);
  Feed(1.0, 4410, 44100, 2, true);
  ASSERT_EQ(last_result_, S_OK);
  const size_t before_end = sink_.samples.size();
  ASSERT_GT(before_end, before_flag + 1);
  ASSERT_EQ(filter_->inpin().EndOfStream(), S_OK);
  const auto& got = sink_.samples;
  ASSERT_GT(got.size(), before_end) << "the end of stream left frames in the library";
  for (size_t i = 0; i < got.size(); ++i) {
    // Only the first frame of the call whose input was flagged carries the flag.
    EXPECT_EQ(got[i].discontinuity, i == before_flag) << i;
    EXPECT_TRUE(got[i].sync) << i;
    EXPECT_FALSE(got[i].media_time_set) << i;
    // Every frame lasts 1152 samples, back to back from the first sample's capture time:
    // the coding delay moves no stamp.
    EXPECT_EQ(got[i].stop - got[i].start, 261224) << i;
    if (i > 0) {
      EXPECT_LE(std::llabs(got[i].start - got[i - 1].stop), 2) << i;  // truncation at each re-anchoring
    }
  }
  EXPECT_EQ(got[0].start, t0_);

  const auto mp3 = Joined(got);
  std::vector<int16_t> pcm;
  std::string log;
  if (mp3test::have_tool("ffmpeg")) {
    ASSERT_TRUE(mp3test::decode_ffmpeg(mp3, 2, &pcm, &log)) << log;
    EXPECT_GE(pcm.size() / 2, fed_) << "decoded audio is shorter than the input";
  }
  if (mp3test::have_tool("mpg123")) {
    ASSERT_TRUE(mp3test::decode_mpg123(mp3, 2, &pcm, &log)) << log;
    EXPECT_GE(pcm.size() / 2, fed_);
  }
}

// Inputs shorter than a frame complete at most one frame each, so every frame the library
// makes reaches the sink (which records refused ones too): frame k must be stamped k frame
// durations after the first sample, whether or not an earlier one was refused.
TEST_F(Mp3Filter, RefusedFrameIsReportedAndLaterFramesStayInStep) {
  t0_ = 5000000;
  Start(22050, 1, 32000);
  Feed(0.5, 500, 22050, 1);
  const size_t ok_before = sink_.samples.size();
  ASSERT_GT(ok_before, 0u);
  sink_.receive_result = E_FAIL;
  while (sink_.samples.size() == ok_before) Feed(500.0 / 22050, 500, 22050, 1);
  EXPECT_EQ(last_result_, E_FAIL);
  sink_.receive_result = S_OK;
  Feed(0.5, 500, 22050, 1);
  EXPECT_EQ(last_result_, S_OK);
  const auto& got = sink_.samples;
  ASSERT_GT(got.size(), ok_before + 10);
  const double frame = 576 / 22050.0 * 1e7;
  for (size_t k = 0; k < got.size(); ++k) {
    const double want = static_cast<double>(t0_) + k * frame;
    EXPECT_NEAR(static_cast<double>(got[k].start), want, 4.0) << "frame " << k;
  }
}

// An empty sample must not reach the library (an empty call flushes it) and a stray byte
// must not stall the coding: the stream goes on and still decodes.
TEST_F(Mp3Filter, EmptyAndOddSamplesLeaveTheStreamIntact) {
  Start(44100, 2, 128000);
  Feed(0.5, 4410, 44100, 2);
  const size_t before = sink_.samples.size();
  EXPECT_EQ(source_->deliver({}, 5000000, 5000000), S_OK);
  auto odd = Tone(441, 2, 44100, fed_);
  odd.push_back(0x7F);
  EXPECT_EQ(source_->deliver(odd, 5000000, 5100000), S_OK);
  fed_ += 441;
  Feed(0.5, 4410, 44100, 2);
  ASSERT_EQ(filter_->inpin().EndOfStream(), S_OK);
  ASSERT_GT(sink_.samples.size(), before + 10);
  for (size_t i = before; i < sink_.samples.size(); ++i) {
    EXPECT_LE(std::llabs(sink_.samples[i].start - sink_.samples[i - 1].stop), 2) << i;
  }
  std::vector<int16_t> pcm;
  std::string log;
  if (mp3test::have_tool("ffmpeg")) {
    ASSERT_TRUE(mp3test::decode_ffmpeg(Joined(sink_.samples), 2, &pcm, &log)) << log;
    EXPECT_GE(pcm.size() / 2, fed_);
  }
}

TEST(Mp3Capabilities, TheWholeTableIsListedAndEveryAcceptedEntryCodesAtItsRate) {
  IBaseFilter* base = nullptr;
  ASSERT_EQ(MP3TransCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
  auto* f = static_cast<FilterMP3Trans*>(base);
  int32_t count = 0, size = 0;
  // The input pin asks its upstream for one buffer of 1024 bytes, aligned on 2.
  ALLOCATOR_PROPERTIES req{};
  ASSERT_EQ(f->inpin().GetAllocatorRequirements(&req), S_OK);
  EXPECT_EQ(req.cBuffers, 1);
  EXPECT_EQ(req.cbBuffer, 1024);
  EXPECT_EQ(req.cbAlign, 2);
  EXPECT_EQ(req.cbPrefix, 0);
  ASSERT_EQ(f->outpin().GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(size, 52);
  EXPECT_EQ(count, 107);
  AM_MEDIA_TYPE* mt = nullptr;
  BYTE caps[52];
  EXPECT_EQ(f->outpin().GetStreamCaps(107, &mt, caps), E_INVALIDARG);
  EXPECT_EQ(f->outpin().GetStreamCaps(-1, &mt, caps), E_INVALIDARG);
  std::vector<Mp3Capability> listed;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(f->outpin().GetStreamCaps(i, &mt, caps), S_OK);
    const auto* m = reinterpret_cast<const MPEGLAYER3WAVEFORMAT*>(mt->pbFormat);
    listed.push_back({m->wfx.nChannels, m->wfx.nAvgBytesPerSec * 8, m->wfx.nSamplesPerSec});
    AUDIO_STREAM_CONFIG_CAPS c;
    std::memcpy(&c, caps, sizeof c);
    EXPECT_EQ(c.MinimumSampleFrequency, 8000u);
    EXPECT_EQ(c.MaximumSampleFrequency, 48000u);
    EXPECT_EQ(c.MaximumChannels, 2u);
    CoTaskMemFree(mt->pbFormat);
    CoTaskMemFree(mt);
  }
  base->Release();
  // Mono first (0-55), then stereo; index 82 is stereo 44100 Hz at 80 kbit/s (10000 bytes/s).
  EXPECT_EQ(listed[0].channels, 1);
  EXPECT_EQ(listed[55].channels, 1);
  EXPECT_EQ(listed[56].channels, 2);
  EXPECT_EQ(listed[82].channels, 2);
  EXPECT_EQ(listed[82].rate, 44100u);
  EXPECT_EQ(listed[82].bit_rate, 80000u);
  EXPECT_EQ(listed[106].rate, 48000u);
  EXPECT_EQ(listed[106].bit_rate, 320000u);

  // SetFormat takes the entries the library codes at their own rate, and only those.
  std::vector<Mp3Capability> offered;
  for (const Mp3Capability& c : listed) {
    ASSERT_EQ(MP3TransCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
    f = static_cast<FilterMP3Trans*>(base);
    TestSource src;
    if (src.connect(&f->inpin(), PcmType(c.rate, c.channels), 1 << 16) == S_OK) {
      MediaType fmt = Mp3Type(c.rate, c.channels, c.bit_rate);
      if (f->outpin().SetFormat(&fmt) == S_OK) offered.push_back(c);
      f->inpin().Disconnect();
    }
    base->Release();
  }
  auto offers = [&](WORD ch, DWORD rate, DWORD bit_rate) {
    for (const Mp3Capability& c : offered)
      if (c.channels == ch && c.rate == rate && c.bit_rate == bit_rate) return true;
    return false;
  };
  // The library codes stereo 80 kbit/s at 22050 Hz: 44100 Hz input would be resampled.
  EXPECT_FALSE(offers(2, 44100, 80000));
  EXPECT_TRUE(offers(2, 22050, 80000));
  EXPECT_TRUE(offers(1, 8000, 8000));
  EXPECT_TRUE(offers(2, 48000, 320000));
  // Rates the pins refuse are refused here too.
  for (const Mp3Capability& c : offered)
    EXPECT_FALSE(c.rate == 12000 || c.rate == 16000 || c.rate == 24000 || c.rate == 32000) << c.rate;

  // Each one, chosen through SetFormat, yields frames at that rate.
  for (const Mp3Capability& c : offered) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz " << c.bit_rate << " bit/s");
    ASSERT_EQ(MP3TransCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
    f = static_cast<FilterMP3Trans*>(base);
    {
      TestSource src;
      TestSink sink;
      ASSERT_EQ(src.connect(&f->inpin(), PcmType(c.rate, c.channels), 1 << 16), S_OK);
      MediaType fmt = Mp3Type(c.rate, c.channels, c.bit_rate);
      ASSERT_EQ(f->outpin().SetFormat(&fmt), S_OK);
      ASSERT_EQ(f->outpin().Connect(&sink, nullptr), S_OK);
      ASSERT_EQ(base->Run(0), S_OK);
      const size_t n = c.rate / 4;
      EXPECT_EQ(src.deliver(Tone(n, c.channels, c.rate), 0, 2500000), S_OK);
      EXPECT_EQ(f->inpin().EndOfStream(), S_OK);
      ASSERT_FALSE(sink.samples.empty());
      for (const auto& s : sink.samples)
        EXPECT_EQ(vtl::mp3trans::Mp3FrameLength(s.data.data(), s.data.size(), c.rate), s.data.size());
      base->Stop();
      f->outpin().Disconnect();
      sink.Disconnect();
      if (sink.notified) sink.notified->Release();
      sink.notified = nullptr;
      f->inpin().Disconnect();
    }
    EXPECT_EQ(base->Release(), 0u);
  }
}

// Both audio encoders report one class identifier; the kit's table tells them apart by
// their creators' names, and each creator builds its own filter.
TEST(AudioEncoderFactories, EachCreatorBuildsItsOwnFilter) {
  bool mp3_listed = false, nelly_listed = false;
  for (const FilterFactoryEntry& e : filter_factories()) {
    if (std::strcmp(e.function, "MP3TransCreateInstance") == 0) mp3_listed = e.clsid == CLSID_AudioEncoderFilter;
    if (std::strcmp(e.function, "ZktEncNMCreateInstance") == 0) nelly_listed = e.clsid == CLSID_AudioEncoderFilter;
  }
  EXPECT_TRUE(mp3_listed);
  EXPECT_TRUE(nelly_listed);
  struct Case {
    const char* creator;
    HRESULT stereo;  // what the input pin says to stereo PCM
  } cases[] = {{"MP3TransCreateInstance", S_OK}, {"ZktEncNMCreateInstance", VFW_E_TYPE_NOT_ACCEPTED}};
  for (const Case& c : cases) {
    IBaseFilter* f = nullptr;
    ASSERT_EQ(create_filter(c.creator, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK) << c.creator;
    CLSID id{};
    EXPECT_EQ(f->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_AudioEncoderFilter);
    IPin* in = nullptr;
    ASSERT_EQ(f->FindPin(L"Input", &in), S_OK);
    TestSource src;
    MediaType stereo = PcmType(44100, 2);
    EXPECT_EQ(in->ReceiveConnection(&src, &stereo), c.stereo) << c.creator;
    in->Disconnect();
    in->Release();
    EXPECT_EQ(f->Release(), 0u);
  }
  // Aggregation asks for the inner unknown only.
  IUnknown* p = reinterpret_cast<IUnknown*>(1);
  TestSource outer;
  EXPECT_EQ(MP3TransCreateInstance(&outer, IID_IBaseFilter, reinterpret_cast<void**>(&p)), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
}

// An upstream pin whose seeking interface remembers the last call and its numbers.
class SeekableSource : public TestSource, public IMediaSeeking {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IMediaSeeking) return TestSource::QueryInterface(riid, ppv);
    *ppv = static_cast<IMediaSeeking*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return TestSource::AddRef(); }
  ULONG Release() override { return TestSource::Release(); }

  HRESULT GetCapabilities(DWORD* c) override { return Seen("GetCapabilities", {}, c, 0x1Fu); }
  HRESULT CheckCapabilities(DWORD*) override { return Seen("CheckCapabilities", {}); }
  HRESULT IsFormatSupported(const GUID*) override { return Seen("IsFormatSupported", {}); }
  HRESULT QueryPreferredFormat(GUID*) override { return Seen("QueryPreferredFormat", {}); }
  HRESULT GetTimeFormat(GUID*) override { return Seen("GetTimeFormat", {}); }
  HRESULT IsUsingTimeFormat(const GUID*) override { return Seen("IsUsingTimeFormat", {}); }
  HRESULT SetTimeFormat(const GUID*) override { return Seen("SetTimeFormat", {}); }
  HRESULT GetDuration(LONGLONG* d) override { return Seen("GetDuration", {}, d, 90000000LL); }
  HRESULT GetStopPosition(LONGLONG*) override { return Seen("GetStopPosition", {}); }
  HRESULT GetCurrentPosition(LONGLONG*) override { return Seen("GetCurrentPosition", {}); }
  HRESULT ConvertTimeFormat(LONGLONG*, const GUID*, LONGLONG source, const GUID*) override {
    return Seen("ConvertTimeFormat", {source});
  }
  HRESULT SetPositions(LONGLONG* c, DWORD cf, LONGLONG* st, DWORD sf) override {
    return Seen("SetPositions", {c ? *c : -1, cf, st ? *st : -1, sf});
  }
  HRESULT GetPositions(LONGLONG*, LONGLONG*) override { return Seen("GetPositions", {}); }
  HRESULT GetAvailable(LONGLONG*, LONGLONG*) override { return Seen("GetAvailable", {}); }
  HRESULT SetRate(double r) override { return Seen("SetRate", {static_cast<int64_t>(r * 100)}); }
  HRESULT GetRate(double*) override { return Seen("GetRate", {}); }
  HRESULT GetPreroll(LONGLONG*) override { return Seen("GetPreroll", {}); }

  std::string last;
  std::vector<int64_t> args;

 private:
  template <class T = int, class V = int>
  HRESULT Seen(const char* name, std::vector<int64_t> a, T* out = nullptr, V value = 0) {
    last = name;
    args = std::move(a);
    if (out) *out = static_cast<T>(value);
    return S_FALSE;  // an answer neither success nor the no-upstream code would give
  }
};

// The output pin of either audio encoder answers seeking for the pin feeding its input:
// each call arrives there with its numbers and returns its answer; with nothing upstream
// (never connected, or disconnected again) every call is refused as being in the wrong state.
TEST(AudioEncoderSeeking, OutputPinSeeksThroughTheSourceFeedingTheInput) {
  struct Call {
    const char* name;
    std::function<HRESULT(IMediaSeeking*)> run;
    std::vector<int64_t> args;
  };
  const std::vector<Call> calls = {
      {"GetDuration",
       [](IMediaSeeking* s) {
         LONGLONG d = 0;
         const HRESULT hr = s->GetDuration(&d);
         return hr == S_FALSE && d != 90000000LL ? E_FAIL : hr;  // the upstream value comes back
       },
       {}},
      {"GetCapabilities",
       [](IMediaSeeking* s) {
         DWORD c = 0;
         const HRESULT hr = s->GetCapabilities(&c);
         return hr == S_FALSE && c != 0x1Fu ? E_FAIL : hr;
       },
       {}},
      {"SetPositions",
       [](IMediaSeeking* s) {
         LONGLONG cur = 20000000, stop = 50000000;
         return s->SetPositions(&cur, 1, &stop, 2);
       },
       {20000000, 1, 50000000, 2}},
      {"ConvertTimeFormat",
       [](IMediaSeeking* s) {
         LONGLONG t = 0;
         return s->ConvertTimeFormat(&t, nullptr, 777, nullptr);
       },
       {777}},
      {"SetRate", [](IMediaSeeking* s) { return s->SetRate(1.5); }, {150}},
  };
  for (const char* creator : {"MP3TransCreateInstance", "ZktEncNMCreateInstance"}) {
    SCOPED_TRACE(creator);
    IBaseFilter* f = nullptr;
    ASSERT_EQ(create_filter(creator, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
    IPin *in = nullptr, *out = nullptr;
    ASSERT_EQ(f->FindPin(L"Input", &in), S_OK);
    ASSERT_EQ(f->FindPin(L"Output", &out), S_OK);
    IMediaSeeking* seek = nullptr;
    ASSERT_EQ(out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);

    for (const Call& c : calls) EXPECT_EQ(c.run(seek), VFW_E_WRONG_STATE) << c.name << " before connecting";

    SeekableSource src;
    MediaType mono = PcmType(22050, 1);
    ASSERT_EQ(in->ReceiveConnection(&src, &mono), S_OK);
    for (const Call& c : calls) {
      src.last.clear();
      EXPECT_EQ(c.run(seek), S_FALSE) << c.name;
      EXPECT_EQ(src.last, c.name);
      EXPECT_EQ(src.args, c.args) << c.name;
    }

    in->Disconnect();
    for (const Call& c : calls) EXPECT_EQ(c.run(seek), VFW_E_WRONG_STATE) << c.name << " after disconnecting";
    EXPECT_EQ(src.refs.load(), 1);  // the input pin gave back what it held of the source
    seek->Release();
    out->Release();
    in->Release();
    EXPECT_EQ(f->Release(), 0u);
  }
}

}  // namespace
