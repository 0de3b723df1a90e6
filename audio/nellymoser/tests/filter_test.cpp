// The Nellymoser filter between a fake upstream pin and a recording downstream pin.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filterkit/factories.h"
#include "filterkit_testing/test_pins.h"
#include "nellymoser/nm_trans.h"
#include "signals.h"
#include "zkt_nelly.h"

namespace {

// A recording sink whose next Receive can be made to fail (recording nothing for it).
class SinkPin : public fktest::TestSink {
 public:
  // The flag clears itself, so exactly one sample is refused and the next one is recorded as
  // usual.
  HRESULT Receive(IMediaSample* s) override {
    if (fail_next) {
      fail_next = false;
      return E_FAIL;
    }
    return TestSink::Receive(s);
  }
  bool fail_next = false;
};

// The seed is an offset into one long sine: n + seed samples are made and the first seed are
// dropped. Calls with a growing offset therefore continue the same wave without a jump.
std::vector<uint8_t> PcmBytes(size_t n, int seed = 0) {
  auto s = nelly_test::Sine(n + seed, 440, 22050, 5000);
  std::vector<uint8_t> b(n * 2);
  std::memcpy(b.data(), s.data() + seed, n * 2);
  return b;
}

// The returned type points at the caller's w and does not own it, so w must outlive every use of
// the type and the format must not be freed. Calling again with the same w also changes what
// earlier types point at.
AM_MEDIA_TYPE PcmType(WAVEFORMATEX* w, DWORD rate, WORD channels = 1, WORD bits = 16) {
  *w = {};
  w->wFormatTag = 1;
  w->nChannels = channels;
  w->nSamplesPerSec = rate;
  w->wBitsPerSample = bits;
  // Mono 16-bit gives 2 bytes per sample, and so 44100 bytes per second at 22050 Hz.
  w->nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w->nAvgBytesPerSec = rate * w->nBlockAlign;
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  // The size of WAVEFORMATEX, its cbSize field included.
  mt.cbFormat = 18;
  mt.pbFormat = reinterpret_cast<BYTE*>(w);
  return mt;
}

class NellyFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZktEncNMCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&base_)), S_OK);
    // The tests need the pins and the processor, which IBaseFilter does not expose. The unchecked
    // cast relies on the factory creating exactly this class.
    filter_ = static_cast<vtl::nelly::NMTrans::Filter*>(base_);
  }
  // Stops the filter first, then drops the allocator references and both sides of each connection.
  // The final Release must return 0, so a reference still held by a pin or a test fails here.
  void TearDown() override {
    if (base_) {
      base_->Stop();
      // As a graph does before releasing: the pins' allocator references go with the connections.
      if (sink_.notified) {
        sink_.notified->Release();
        sink_.notified = nullptr;
      }
      source_.release_input();
      filter_->outpin().Disconnect();
      filter_->inpin().Disconnect();
      sink_.Disconnect();
      source_.Disconnect();
      EXPECT_EQ(base_->Release(), 0u);
    }
  }
  // Connects PCM at `rate` upstream and the sink downstream, then runs.
  void ConnectPcm(DWORD rate) {
    WAVEFORMATEX w;
    AM_MEDIA_TYPE mt = PcmType(&w, rate);
    // The input is connected first, because it decides the direction: with PCM coming in, the
    // output offers Nellymoser. A null type below lets the pins agree on it themselves.
    ASSERT_EQ(source_.connect(&filter_->inpin(), mt, kLargestSample), S_OK);
    ASSERT_EQ(filter_->outpin().Connect(&sink_, nullptr), S_OK);
    EXPECT_EQ(sink_.mt.subtype, MEDIASUBTYPE_NM);
    ASSERT_EQ(base_->Run(0), S_OK);
  }
  // Delivers the next stretch of the running sine. The position moves on whether or not the sample
  // is accepted, and the times are passed through as given, so tests can make them inconsistent.
  HRESULT Feed(size_t samples, REFERENCE_TIME start, REFERENCE_TIME stop, bool disc = false) {
    const auto bytes = PcmBytes(samples, fed_);
    fed_ += static_cast<int>(samples);
    return source_.deliver(bytes, start, stop, disc);
  }
  static constexpr LONG kLargestSample = 1 << 14;
  // The cast is unchecked and fits only an input connected as PCM, so call this after ConnectPcm.
  vtl::nelly::NMTrans::EncodeProcessor* encoder() {
    return static_cast<vtl::nelly::NMTrans::EncodeProcessor*>(filter_->inpin().processor());
  }

  IBaseFilter* base_ = nullptr;
  vtl::nelly::NMTrans::Filter* filter_ = nullptr;
  fktest::TestSource source_;
  SinkPin sink_;
  int fed_ = 0;
};

}  // namespace

TEST_F(NellyFilter, StampsFramesFromTheInputTimes) {
  ConnectPcm(22050);
  // 256 samples at 22050 Hz last 116099.77 units of 100 ns, cut to a whole number.
  EXPECT_EQ(encoder()->frame_duration(), 116099);
  // Its two text logs are named and stay disabled.
  EXPECT_EQ(encoder()->log().path(), "NMtrans.txt");
  EXPECT_EQ(encoder()->times_log().path(), "NMSampleTime.txt");
  EXPECT_FALSE(encoder()->log().enabled());
  EXPECT_FALSE(encoder()->times_log().enabled());
  ASSERT_EQ(Feed(1000, 0, 453514), S_OK);
  ASSERT_EQ(sink_.samples.size(), 3u);
  // Boundaries follow the input's own span of 453514 for 1000 samples: 256, 512 and 768 samples
  // give 116099.58, 232199.17 and 348298.75, each cut down. Adding up the rounded frame duration
  // would give 232198 for the second.
  const REFERENCE_TIME want[3][2] = {{0, 116099}, {116099, 232199}, {232199, 348298}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_.samples[i].start, want[i][0]) << i;
    EXPECT_EQ(sink_.samples[i].stop, want[i][1]) << i;
    EXPECT_EQ(sink_.samples[i].data.size(), 64u);
  }
  // 1000 samples less three frames of 256 leave 232, which begin where the third frame stopped.
  EXPECT_EQ(encoder()->buffered(), 232);
  EXPECT_EQ(encoder()->buffered_start(), 348298);
  ASSERT_EQ(Feed(1000, 453514, 907028), S_OK);
  ASSERT_GE(sink_.samples.size(), 4u);
  // The fourth frame mixes 232 old samples with 24 new ones and must keep the start time of the
  // old ones.
  EXPECT_EQ(sink_.samples[3].start, 348298);
}

TEST_F(NellyFilter, ShortFirstSampleAndExactFrame) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(100, 5000, 50000), S_OK);
  EXPECT_TRUE(sink_.samples.empty());
  // 100 + 156 fill one frame exactly, so it starts with the first sample's time and stops with the
  // second's, and nothing stays buffered.
  ASSERT_EQ(Feed(156, 50000, 120000), S_OK);
  ASSERT_EQ(sink_.samples.size(), 1u);
  EXPECT_EQ(sink_.samples[0].start, 5000);
  EXPECT_EQ(sink_.samples[0].stop, 120000);
  ASSERT_EQ(Feed(256, 120000, 236099), S_OK);
  ASSERT_EQ(sink_.samples.size(), 2u);
  EXPECT_EQ(sink_.samples[1].start, 120000);
  EXPECT_EQ(sink_.samples[1].stop, 236099);
}

TEST_F(NellyFilter, NegativeStartDropsTheEarlySamples) {
  ConnectPcm(8000);
  // At 8000 Hz a sample lasts 1250 units, so the 80 samples before time zero cover the 100000
  // units that are dropped. The other 256 make one frame ending at 320000.
  ASSERT_EQ(Feed(80 + 256, -100000, 320000), S_OK);
  ASSERT_EQ(sink_.samples.size(), 1u);
  EXPECT_EQ(sink_.samples[0].start, 0);
  EXPECT_EQ(sink_.samples[0].stop, 320000);
}

TEST_F(NellyFilter, DiscontinuityReachesOnlyTheFirstFrame) {
  ConnectPcm(22050);
  // 800 samples make three frames in one delivery, so the mark has to be cleared after the first
  // frame and not at the end of the call.
  ASSERT_EQ(Feed(800, 0, 362811, true), S_OK);
  ASSERT_EQ(sink_.samples.size(), 3u);
  EXPECT_TRUE(sink_.samples[0].discontinuity);
  EXPECT_FALSE(sink_.samples[1].discontinuity);
  EXPECT_FALSE(sink_.samples[2].discontinuity);
}

TEST_F(NellyFilter, EndOfStreamCodesTheBufferedSamples) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(300, 0, 136054), S_OK);
  ASSERT_EQ(sink_.samples.size(), 1u);
  // 44 samples are still waiting. They must go out as a last frame that stops at the end of the
  // input, not a full frame duration after its start.
  EXPECT_EQ(filter_->inpin().EndOfStream(), S_OK);
  EXPECT_EQ(sink_.end_of_stream, 1);
  ASSERT_EQ(sink_.samples.size(), 2u);
  EXPECT_EQ(sink_.samples[1].start, sink_.samples[0].stop);
  EXPECT_EQ(sink_.samples[1].stop, 136054);
  EXPECT_EQ(encoder()->buffered(), 0);
}

TEST_F(NellyFilter, BadSamplesAreRefusedWithoutChangingState) {
  ConnectPcm(22050);
  ASSERT_EQ(Feed(100, 0, 45351), S_OK);
  // An empty sample is accepted and ignored, whereas the next two are refused: 101 bytes end in
  // half a sample, and a start equal to the stop leaves no duration.
  EXPECT_EQ(source_.deliver({}, 45351, 45352), S_OK);
  EXPECT_NE(source_.deliver(std::vector<uint8_t>(101), 45351, 50000), S_OK);
  EXPECT_EQ(Feed(100, 60000, 60000), VFW_E_START_TIME_AFTER_END);
  EXPECT_EQ(encoder()->buffered(), 100);
  EXPECT_EQ(encoder()->buffered_start(), 0);
  // A failed downstream Receive is reported and later frames stay on their own times.
  sink_.fail_next = true;
  // With the 100 buffered samples this makes two frames. The first is refused downstream and the
  // second is not sent afterwards, so the only sample recorded below is the frame starting at
  // 232199.
  EXPECT_EQ(Feed(412, 45351, 232199), E_FAIL);
  ASSERT_EQ(Feed(256, 232199, 348298), S_OK);
  ASSERT_EQ(sink_.samples.size(), 1u);
  EXPECT_EQ(sink_.samples[0].start, 232199);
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
  // Twelve are asked for and fewer exist, which Next reports as S_FALSE while still filling in the
  // count.
  EXPECT_EQ(e->Next(12, types, &n), S_FALSE);
  EXPECT_EQ(n, 10u);
  for (ULONG i = 0; i < n; ++i) {
    // The caller owns each returned type, and the format block must go before the structure that
    // points to it.
    CoTaskMemFree(types[i]->pbFormat);
    CoTaskMemFree(types[i]);
  }
  mt = PcmType(&w, 22050);
  ASSERT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), S_OK);
  EXPECT_EQ(filter_->inpin().ReceiveConnection(&source_, &mt), E_NOTIMPL);
  // The same enumerator is used again, so it has to reflect the new connection and not a list
  // fixed when it was created.
  e->Reset();
  EXPECT_EQ(e->Next(12, types, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(types[0]->subtype, MEDIASUBTYPE_NM);
  const auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(types[0]->pbFormat);
  // 64 bytes per 256 samples is a quarter byte per sample: 22050 / 4 = 5512.5, cut to 5512.
  EXPECT_EQ(x->Format.nAvgBytesPerSec, 5512u);
  CoTaskMemFree(types[0]->pbFormat);
  CoTaskMemFree(types[0]);
  e->Release();
  // The output pin itself is still unconnected here; the connected input is enough to refuse a new
  // format.
  EXPECT_EQ(filter_->outpin().SetFormat(&mt), VFW_E_ALREADY_CONNECTED);
  int32_t count = 0, size = 0;
  EXPECT_EQ(filter_->outpin().GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 52);
  AM_MEDIA_TYPE* cap = nullptr;
  BYTE caps[52];
  // With two capabilities the valid indexes are 0 and 1.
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
  // 22 bytes follow the 18 of the basic header, which gives the 40 in cbFormat.
  x.Format.cbSize = 22;
  x.SubFormat = MEDIASUBTYPE_NM;
  AM_MEDIA_TYPE nm{};
  nm.majortype = MEDIATYPE_Audio;
  nm.subtype = MEDIASUBTYPE_NM;
  nm.formattype = FORMAT_WaveFormatEx;
  nm.cbFormat = 40;
  nm.pbFormat = reinterpret_cast<BYTE*>(&x);
  ASSERT_EQ(source_.connect(&filter_->inpin(), nm, kLargestSample), S_OK);
  ASSERT_EQ(base_->Run(0), S_OK);
  // 192 bytes are three frames, each decoding to 256 samples or 512 bytes. The payload is
  // arbitrary, as only sizes and times are checked.
  ASSERT_EQ(source_.deliver(std::vector<uint8_t>(192, 0x5A), 1000, 349298), S_OK);
  ASSERT_EQ(sink_.samples.size(), 3u);
  EXPECT_EQ(sink_.samples[0].start, 1000);
  EXPECT_EQ(sink_.samples[2].stop, 349298);
  EXPECT_EQ(sink_.samples[1].start, sink_.samples[0].stop);
  for (const auto& d : sink_.samples) EXPECT_EQ(d.data.size(), 512u);
}

TEST_F(NellyFilter, FramesOfTheFilterDecodeWithFfmpeg) {
  if (nelly_test::RunCmd("ffmpeg -version") != 0) GTEST_SKIP() << "ffmpeg not installed";
  ConnectPcm(22050);
  // One second in uneven pieces, then the end of the stream.
  const auto sine = nelly_test::Sine(22050, 800, 22050, 8000);
  size_t at = 0;
  // The sizes do not line up with 256, so frames straddle deliveries: 1000 leaves 232 buffered,
  // and 37 more complete a frame with 13 left over.
  const size_t pieces[] = {1000, 37, 441, 2048, 300};
  for (int i = 0; at < sine.size(); ++i) {
    const size_t n = std::min(pieces[i % 5], sine.size() - at);
    std::vector<uint8_t> b(n * 2);
    std::memcpy(b.data(), &sine[at], n * 2);
    // Both times come from the absolute sample position, so rounding does not build up and each
    // piece starts exactly where the last one stopped.
    const REFERENCE_TIME t0 = static_cast<REFERENCE_TIME>(at * 1e7 / 22050),
                         t1 = static_cast<REFERENCE_TIME>((at + n) * 1e7 / 22050);
    ASSERT_EQ(source_.deliver(b, t0, t1), S_OK);
    at += n;
  }
  ASSERT_EQ(filter_->inpin().EndOfStream(), S_OK);
  std::vector<uint8_t> frames;
  REFERENCE_TIME last = 0;
  for (const auto& d : sink_.samples) {
    EXPECT_EQ(d.start, last);  // back to back
    EXPECT_GT(d.stop, d.start);
    last = d.stop;
    frames.insert(frames.end(), d.data.begin(), d.data.end());
  }
  // 22050 samples need 87 frames, the last one only partly filled by real samples.
  EXPECT_EQ(frames.size(), (22050 + 255) / 256 * 64);
  char dir[] = "/tmp/nelly_filter_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string zkt = std::string(dir) + "/f.zkt", raw = std::string(dir) + "/f.raw";
  ASSERT_EQ(vtl::nelly::WriteFramesToZkt(frames, 22050, zkt), "");
  std::string log;
  EXPECT_EQ(nelly_test::RunCmd("ffmpeg -v error -xerror -y -f flv -i " + zkt + " -f s16le -ac 1 " + raw, &log), 0)
      << log;
  const auto dec = nelly_test::ReadS16(raw);
  // The range stops at 20000 to stay clear of the partly filled last frame.
  EXPECT_GE(nelly_test::Snr(sine, dec, 128, 1024, 20000), 20.0);
  nelly_test::RunCmd("rm -rf " + std::string(dir));
}
