// The Nellymoser filter between a fake upstream pin and a recording downstream pin.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filterkit/factories.h"
#include "nellymoser/nm_trans.h"
#include "signals.h"
#include "zkt_nelly.h"

namespace {

struct Delivered {
  REFERENCE_TIME start, stop;
  bool discontinuity;
  std::vector<uint8_t> data;
};

// A downstream input pin that records every sample; it has no allocator of its own.
class SinkPin : public IPin, public IMemInputPin {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin)
      *ppv = static_cast<IPin*>(this);
    else if (riid == IID_IMemInputPin)
      *ppv = static_cast<IMemInputPin*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE* mt) override {
    type_sub = mt->subtype;
    return S_OK;
  }
  HRESULT Disconnect() override { return S_OK; }
  HRESULT ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = PINDIR_INPUT;
    return S_OK;
  }
  HRESULT QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override {
    ++eos;
    return S_OK;
  }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
  HRESULT GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
  HRESULT NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT Receive(IMediaSample* s) override {
    if (fail_next) {
      fail_next = false;
      return E_FAIL;
    }
    Delivered d;
    s->GetTime(&d.start, &d.stop);
    d.discontinuity = s->IsDiscontinuity() == S_OK;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    d.data.assign(p, p + s->GetActualDataLength());
    got.push_back(d);
    return S_OK;
  }
  HRESULT ReceiveMultiple(IMediaSample**, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT ReceiveCanBlock() override { return S_FALSE; }

  std::vector<Delivered> got;
  GUID type_sub{};
  int eos = 0;
  bool fail_next = false;
};

// A bare upstream output pin.
class SourcePin : public IPin {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT Disconnect() override { return S_OK; }
  HRESULT ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = PINDIR_OUTPUT;
    return S_OK;
  }
  HRESULT QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }
};

class FakeSample : public IMediaSample {
 public:
  FakeSample(std::vector<uint8_t> data, REFERENCE_TIME start, REFERENCE_TIME stop, bool disc = false)
      : data_(std::move(data)), start_(start), stop_(stop), disc_(disc) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetPointer(BYTE** b) override {
    *b = data_.data();
    return S_OK;
  }
  LONG GetSize() override { return static_cast<LONG>(data_.size()); }
  HRESULT GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    *s = start_;
    *e = stop_;
    return S_OK;
  }
  HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
  HRESULT IsSyncPoint() override { return S_OK; }
  HRESULT SetSyncPoint(BOOL) override { return S_OK; }
  HRESULT IsPreroll() override { return S_FALSE; }
  HRESULT SetPreroll(BOOL) override { return S_OK; }
  LONG GetActualDataLength() override { return static_cast<LONG>(data_.size()); }
  HRESULT SetActualDataLength(LONG) override { return S_OK; }
  HRESULT GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
  HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT IsDiscontinuity() override { return disc_ ? S_OK : S_FALSE; }
  HRESULT SetDiscontinuity(BOOL) override { return S_OK; }
  HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return S_OK; }

 private:
  std::vector<uint8_t> data_;
  REFERENCE_TIME start_, stop_;
  bool disc_;
};

std::vector<uint8_t> PcmBytes(size_t n, int seed = 0) {
  auto s = nelly_test::Sine(n + seed, 440, 22050, 5000);
  std::vector<uint8_t> b(n * 2);
  std::memcpy(b.data(), s.data() + seed, n * 2);
  return b;
}

AM_MEDIA_TYPE PcmType(WAVEFORMATEX* w, DWORD rate, WORD channels = 1, WORD bits = 16) {
  *w = {};
  w->wFormatTag = 1;
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->wBitsPerSample = bits;
  w->nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w->nAvgBytesPerSec = rate * w->nBlockAlign;
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.cbFormat = 18;
  mt.pbFormat = reinterpret_cast<BYTE*>(w);
  return mt;
}

class NellyFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZktEncNMCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base_)), S_OK);
    filter_ = static_cast<vtl::nelly::NMTrans::Filter*>(base_);
  }
  void TearDown() override {
    if (base_) {
      base_->Stop();
      // As a graph does before releasing: the pins' allocator references go with the connections.
      filter_->outpin().Disconnect();
      filter_->inpin().Disconnect();
      EXPECT_EQ(base_->Release(), 0u);
    }
  }
  // Connects PCM at `rate` upstream and the sink downstream, then runs.
  void ConnectPcm(DWORD rate) {
    WAVEFORMATEX w;
    AM_MEDIA_TYPE mt = PcmType(&w, rate);
    ASSERT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), S_OK);
    ASSERT_EQ(filter_->outpin().Connect(&sink_, nullptr), S_OK);
    EXPECT_EQ(sink_.type_sub, MEDIASUBTYPE_NM);
    ASSERT_EQ(base_->Run(0), S_OK);
  }
  HRESULT Feed(size_t samples, REFERENCE_TIME start, REFERENCE_TIME stop, bool disc = false) {
    FakeSample s(PcmBytes(samples, fed_), start, stop, disc);
    fed_ += static_cast<int>(samples);
    return filter_->inpin().Receive(&s);
  }
  vtl::nelly::NMTrans::EncodeProcessor* encoder() {
    return static_cast<vtl::nelly::NMTrans::EncodeProcessor*>(filter_->inpin().processor());
  }

  IBaseFilter* base_ = nullptr;
  vtl::nelly::NMTrans::Filter* filter_ = nullptr;
  SourcePin source_;
  SinkPin sink_;
  int fed_ = 0;
};

}  // namespace

TEST_F(NellyFilter, StampsFramesFromTheInputTimes) {
  ConnectPcm(22050);
  EXPECT_EQ(encoder()->frame_duration(), 116099);
  ASSERT_EQ(Feed(1000, 0, 453514), S_OK);
  ASSERT_EQ(sink_.got.size(), 3u);
  const REFERENCE_TIME want[3][2] = {{0, 116099}, {116099, 232199}, {232199, 348298}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_.got[i].start, want[i][0]) << i;
    EXPECT_EQ(sink_.got[i].stop, want[i][1]) << i;
    EXPECT_EQ(sink_.got[i].data.size(), 64u);
  }
  EXPECT_EQ(encoder()->buffered(), 232);
  EXPECT_EQ(encoder()->buffered_start(), 348298);
  ASSERT_EQ(Feed(1000, 453514, 907028), S_OK);
  ASSERT_GE(sink_.got.size(), 4u);
  EXPECT_EQ(sink_.got[3].start, 348298);
}

TEST_F(NellyFilter, ShortFirstSampleAndExactFrame) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(100, 5000, 50000), S_OK);
  EXPECT_TRUE(sink_.got.empty());
  ASSERT_EQ(Feed(156, 50000, 120000), S_OK);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].start, 5000);
  EXPECT_EQ(sink_.got[0].stop, 120000);
  ASSERT_EQ(Feed(256, 120000, 236099), S_OK);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[1].start, 120000);
  EXPECT_EQ(sink_.got[1].stop, 236099);
}

TEST_F(NellyFilter, NegativeStartDropsTheEarlySamples) {
  ConnectPcm(8000);
  ASSERT_EQ(Feed(80 + 256, -100000, 320000), S_OK);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].start, 0);
  EXPECT_EQ(sink_.got[0].stop, 320000);
}

TEST_F(NellyFilter, DiscontinuityReachesOnlyTheFirstFrame) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(800, 0, 362811, true), S_OK);
  ASSERT_EQ(sink_.got.size(), 3u);
  EXPECT_TRUE(sink_.got[0].discontinuity);
  EXPECT_FALSE(sink_.got[1].discontinuity);
  EXPECT_FALSE(sink_.got[2].discontinuity);
}

TEST_F(NellyFilter, EndOfStreamCodesTheBufferedSamples) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(300, 0, 136054), S_OK);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(filter_->inpin().EndOfStream(), S_OK);
  EXPECT_EQ(sink_.eos, 1);
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[1].start, sink_.got[0].stop);
  EXPECT_EQ(sink_.got[1].stop, 136054);
  EXPECT_EQ(encoder()->buffered(), 0);
}

TEST_F(NellyFilter, BadSamplesAreRefusedWithoutChangingState) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(100, 0, 45351), S_OK);
  FakeSample empty({}, 45351, 45352);
  EXPECT_EQ(filter_->inpin().Receive(&empty), S_OK);
  FakeSample odd(std::vector<uint8_t>(101), 45351, 50000);
  EXPECT_NE(filter_->inpin().Receive(&odd), S_OK);
  EXPECT_EQ(Feed(100, 60000, 60000), VFW_E_START_TIME_AFTER_END);
  EXPECT_EQ(encoder()->buffered(), 100);
  EXPECT_EQ(encoder()->buffered_start(), 0);
  // A failed downstream Receive is reported and later frames stay on their own times.
  sink_.fail_next = true;
  EXPECT_EQ(Feed(412, 45351, 232199), E_FAIL);
  ASSERT_EQ(Feed(256, 232199, 348298), S_OK);
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].start, 232199);
}

TEST_F(NellyFilter, ConnectionRules) {
  WAVEFORMATEX w;
  AM_MEDIA_TYPE mt = PcmType(&w, 48000);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), VFW_E_TYPE_NOT_ACCEPTED);
  mt = PcmType(&w, 22050, 2);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), VFW_E_TYPE_NOT_ACCEPTED);
  mt = PcmType(&w, 22050, 1, 8);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), VFW_E_TYPE_NOT_ACCEPTED);
  // Ten preferred types before any connection, one after.
  IEnumMediaTypes* e = nullptr;
  ASSERT_EQ(filter_->outpin().EnumMediaTypes(&e), S_OK);
  AM_MEDIA_TYPE* types[12] = {};
  ULONG n = 0;
  EXPECT_EQ(e->Next(12, types, &n), S_FALSE);
  EXPECT_EQ(n, 10u);
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(types[i]->pbFormat);
    CoTaskMemFree(types[i]);
  }
  mt = PcmType(&w, 22050);
  ASSERT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), S_OK);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), E_NOTIMPL);
  e->Reset();
  EXPECT_EQ(e->Next(12, types, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(types[0]->subtype, MEDIASUBTYPE_NM);
  const auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(types[0]->pbFormat);
  EXPECT_EQ(x->Format.nAvgBytesPerSec, 5512u);
  CoTaskMemFree(types[0]->pbFormat);
  CoTaskMemFree(types[0]);
  e->Release();
  EXPECT_EQ(filter_->outpin().SetFormat(&mt), VFW_E_ALREADY_CONNECTED);
  int32_t count = 0, size = 0;
  EXPECT_EQ(filter_->outpin().GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 52);
  AM_MEDIA_TYPE* cap = nullptr;
  BYTE caps[52];
  EXPECT_EQ(filter_->outpin().GetStreamCaps(2, &cap, caps), E_INVALIDARG);
  ASSERT_EQ(filter_->outpin().GetStreamCaps(1, &cap, caps), S_OK);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(cap->pbFormat)->nAvgBytesPerSec, 11025u);
  CoTaskMemFree(cap->pbFormat);
  CoTaskMemFree(cap);
  CLSID id;
  EXPECT_EQ(base_->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_AudioEncoderFilter);
}

TEST_F(NellyFilter, DecodesNellymoserInput) {
  // Output PCM first, so the input connects as Nellymoser.
  WAVEFORMATEX w;
  AM_MEDIA_TYPE pcm = PcmType(&w, 22050);
  ASSERT_EQ(filter_->outpin().Connect(&sink_, &pcm), S_OK);
  WAVEFORMATEXTENSIBLE x{};
  x.Format.wFormatTag = 0xFFFE;
  x.Format.nChannels = 1;
  x.Format.nSamplesPerSec = 22050;
  x.Format.cbSize = 22;
  x.SubFormat = MEDIASUBTYPE_NM;
  AM_MEDIA_TYPE nm{};
  nm.majortype = MEDIATYPE_Audio;
  nm.subtype = MEDIASUBTYPE_NM;
  nm.formattype = FORMAT_WaveFormatEx;
  nm.cbFormat = 40;
  nm.pbFormat = reinterpret_cast<BYTE*>(&x);
  ASSERT_EQ(filter_->inpin().ReceiveConnection(&source_, &nm), S_OK);
  ASSERT_EQ(base_->Run(0), S_OK);
  FakeSample s(std::vector<uint8_t>(192, 0x5A), 1000, 349298);
  ASSERT_EQ(filter_->inpin().Receive(&s), S_OK);
  ASSERT_EQ(sink_.got.size(), 3u);
  EXPECT_EQ(sink_.got[0].start, 1000);
  EXPECT_EQ(sink_.got[2].stop, 349298);
  EXPECT_EQ(sink_.got[1].start, sink_.got[0].stop);
  for (const auto& d : sink_.got) EXPECT_EQ(d.data.size(), 512u);
}

TEST_F(NellyFilter, FramesOfTheFilterDecodeWithFfmpeg) {
  if (nelly_test::RunCmd("ffmpeg -version") != 0) GTEST_SKIP() << "ffmpeg not installed";
  ConnectPcm(22050);
  // One second in uneven pieces, then the end of the stream.
  const auto sine = nelly_test::Sine(22050, 800, 22050, 8000);
  size_t at = 0;
  const size_t pieces[] = {1000, 37, 441, 2048, 300};
  for (int i = 0; at < sine.size(); ++i) {
    const size_t n = std::min(pieces[i % 5], sine.size() - at);
    std::vector<uint8_t> b(n * 2);
    std::memcpy(b.data(), &sine[at], n * 2);
    const REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(at * 1e7 / 22050),
                         t1 = static_cast<REFERENCE_TIME>((at + n) * 1e7 / 22050);
    FakeSample s(std::move(b), t0, t1);
    ASSERT_EQ(filter_->inpin().Receive(&s), S_OK);
    at += n;
  }
  ASSERT_EQ(filter_->inpin().EndOfStream(), S_OK);
  std::vector<uint8_t> frames;
  REFERENCE_TIME last = 0;
  for (const auto& d : sink_.got) {
    EXPECT_EQ(d.start, last);  // back to back
    EXPECT_GT(d.stop, d.start);
    last = d.stop;
    frames.insert(frames.end(), d.data.begin(), d.data.end());
  }
  EXPECT_EQ(frames.size(), (22050 + 255) / 256 * 64);
  char dir[] = "/tmp/nelly_filter_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string zkt = std::string(dir) + "/f.zkt", raw = std::string(dir) + "/f.raw";
  ASSERT_EQ(vtl::nelly::WriteFramesToZkt(frames, 22050, zkt), "");
  std::string log;
  EXPECT_EQ(nelly_test::RunCmd("ffmpeg -v error -xerror -y -f flv -i " + zkt + " -f s16le -ac 1 " + raw, &log), 0)
      << log;
  const auto dec = nelly_test::ReadS16(raw);
  EXPECT_GE(nelly_test::Snr(sine, dec, 128, 1024, 20000), 20.0);
  nelly_test::RunCmd("rm -rf " + std::string(dir));
}
