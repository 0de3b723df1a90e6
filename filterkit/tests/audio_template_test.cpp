// The audio filter family and the sample-rate fixer / gap filler, between scripted pins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_pass_filter.h"
#include "filterkit/fix_sample_rate.h"
#include "filterkit_testing/outer_unknown.h"
#include "filterkit_testing/test_pins.h"

using namespace fktest;

namespace {

// Builds a PCM type whose derived fields agree: 44100 Hz, 2 channels and 16 bits give a 4-byte
// frame and 176400 bytes a second. The format block has cb bytes, and since a whole WAVEFORMATEX
// is copied into it, cb must be at least 18.
MediaType pcm(DWORD rate, WORD channels, WORD bits = 16, ULONG cb = sizeof(WAVEFORMATEX)) {
  MediaType t(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, cb, true);
  t.bFixedSizeSamples = TRUE;
  t.lSampleSize = channels * bits / 8;
  WAVEFORMATEX w{
      WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
  std::memcpy(t.pbFormat, &w, sizeof w);
  return t;
}

// Fixture with one filter from the factory between a scripted source and sink. The check-failure
// count is taken when the fixture is constructed, before the filter exists, so a failed internal
// check during creation counts too.
struct Fixer : ::testing::Test {
  vtl::filterkit::FixSampleRate::Filter* f = nullptr;
  TestSource* src = new TestSource;
  TestSink sink;
  long failures_before = vtl::check_failures();

  void SetUp() override {
    IBaseFilter* b = nullptr;
    ASSERT_EQ(FixSampleRateCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&b)), S_OK);
    f = static_cast<vtl::filterkit::FixSampleRate::Filter*>(b);
  }
  // The order matters: the filter is stopped first because a pin refuses Disconnect while it runs,
  // and both connections are undone before the source is deleted. The final Release must return 0,
  // so a test that leaks one reference to the filter fails here.
  void TearDown() override {
    if (sink.notified) {
      sink.notified->Release();
      sink.notified = nullptr;
    }
    f->Stop();
    f->outpin().Disconnect();
    sink.Disconnect();
    f->inpin().Disconnect();
    delete src;
    EXPECT_EQ(f->Release(), 0u);
    EXPECT_EQ(vtl::check_failures(), failures_before) << "an internal check failed";
  }
  // Connects the input first, because the output is connected with no type of its own and offers
  // what the input agreed. Pass run = false for tests that look only at negotiation or need the
  // filter stopped.
  void connect(const MediaType& in, bool run = true) {
    ASSERT_EQ(src->connect(&f->inpin(), in, 1 << 20), S_OK);
    ASSERT_EQ(f->outpin().Connect(&sink, nullptr), S_OK);
    if (run) {
      ASSERT_EQ(f->Run(0), S_OK);
    }
  }
  static REFERENCE_TIME ms(double v) { return static_cast<REFERENCE_TIME>(v * 10000); }
};

std::wstring pin_name(IPin* p) {
  PIN_INFO info{};
  p->QueryPinInfo(&info);
  // QueryPinInfo hands out a counted reference to the filter; kept, it would make the last Release
  // in TearDown return more than 0.
  if (info.pFilter) info.pFilter->Release();
  return info.achName;
}

TEST_F(Fixer, PinOperationsOfTheWrongDirectionAreUnexpected) {
  EXPECT_EQ(f->inpin().Connect(&sink, nullptr), E_UNEXPECTED);
  // The cast binds the temporary type to a const reference so that its address can be taken; it
  // lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(f->outpin().ReceiveConnection(src, &static_cast<const AM_MEDIA_TYPE&>(pcm(44100, 2))), E_UNEXPECTED);
  EXPECT_EQ(f->outpin().EndOfStream(), E_UNEXPECTED);
  EXPECT_EQ(f->outpin().BeginFlush(), E_UNEXPECTED);
  EXPECT_EQ(f->outpin().EndFlush(), E_UNEXPECTED);
  EXPECT_EQ(f->outpin().NewSegment(0, 1, 1.0), E_UNEXPECTED);
  EXPECT_EQ(f->inpin().EndOfStream(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(f->outpin().Disconnect(), S_FALSE);
  EXPECT_EQ(f->inpin().Disconnect(), S_FALSE);
  GUID seek_fmt{};
  // Neither pin is connected here, and a seeking query on the output then reports a wrong state.
  EXPECT_EQ(f->outpin().GetTimeFormat(&seek_fmt), VFW_E_WRONG_STATE);
}

TEST_F(Fixer, PinEnumerationAndFindPin) {
  IEnumPins* e = nullptr;
  ASSERT_EQ(f->EnumPins(&e), S_OK);
  IPin* pins[3] = {};
  ULONG got = 0;
  // Asking for three of two pins yields both with S_FALSE, and the third slot keeps its null. Each
  // pin handed out carries a reference that the test must release.
  EXPECT_EQ(e->Next(3, pins, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(pins[0], static_cast<IPin*>(&f->inpin()));
  EXPECT_EQ(pins[1], static_cast<IPin*>(&f->outpin()));
  EXPECT_EQ(pins[2], nullptr);
  pins[0]->Release();
  pins[1]->Release();
  EXPECT_EQ(e->Next(1, pins, &got), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  // Skip(2) from the start reports S_FALSE although there are two pins to skip: landing on the end
  // already counts as running out. Skip(1) leaves one pin and gives S_OK.
  EXPECT_EQ(e->Skip(2), S_FALSE);
  // A clone starts where its original stands and moves on its own.
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  IEnumPins* c = nullptr;
  ASSERT_EQ(e->Clone(&c), S_OK);
  EXPECT_EQ(c->Next(2, pins, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(pins[0], static_cast<IPin*>(&f->outpin()));
  pins[0]->Release();
  c->Release();
  // The clone has already run to its end, yet the original still returns the output pin, so the
  // two positions are separate.
  EXPECT_EQ(e->Next(1, pins, &got), S_OK);
  EXPECT_EQ(pins[0], static_cast<IPin*>(&f->outpin()));
  pins[0]->Release();
  e->Release();

  connect(pcm(44100, 2), false);
  // The display name and the identifier differ: the connected input calls itself "In", while
  // FindPin knows it as "Input".
  EXPECT_EQ(pin_name(&f->inpin()), L"In");
  IPin* p = nullptr;
  EXPECT_EQ(f->FindPin(L"Input", &p), S_OK);
  p->Release();
  EXPECT_EQ(f->FindPin(L"Output", &p), S_OK);
  p->Release();
  // p still holds the old pointer from the previous lookup, so the null check that follows proves
  // that a failed FindPin clears its result.
  EXPECT_EQ(f->FindPin(L"PCM", &p), VFW_E_NOT_FOUND);
  EXPECT_EQ(p, nullptr);
}

TEST_F(Fixer, ReconnectionRules) {
  MediaType t = pcm(44100, 2);
  ASSERT_EQ(src->connect(&f->inpin(), t, 4096), S_OK);
  // Two different refusals: the same source offering again gets E_NOTIMPL, a second source is told
  // that the pin is taken.
  EXPECT_EQ(f->inpin().ReceiveConnection(src, &t), E_NOTIMPL);
  TestSource other;
  EXPECT_EQ(f->inpin().ReceiveConnection(&other, &t), VFW_E_ALREADY_CONNECTED);
  ASSERT_EQ(f->Run(5), S_OK);
  // A second Run while already running succeeds but does not move the start time, which stays at
  // 5.
  ASSERT_EQ(f->Run(9), S_OK);
  EXPECT_EQ(f->start_time(), 5);
  EXPECT_EQ(f->inpin().Disconnect(), VFW_E_NOT_STOPPED);
  EXPECT_EQ(f->outpin().Connect(&sink, nullptr), VFW_E_NOT_STOPPED);
  EXPECT_EQ(f->Stop(), S_OK);
  EXPECT_EQ(f->Stop(), S_OK);
}

TEST_F(Fixer, NegotiatesTwoSecondBuffersAndOffersTheInputType) {
  connect(pcm(44100, 2), false);
  ASSERT_EQ(sink.proposals.size(), 1u);
  const WAVEFORMATEX* w = reinterpret_cast<const WAVEFORMATEX*>(sink.proposals[0].pbFormat);
  EXPECT_EQ(w->nSamplesPerSec, 44100u);
  EXPECT_EQ(w->nChannels, 2);
  // The source's format block had 18 bytes, but the pin offers its own 40-byte block.
  EXPECT_EQ(sink.proposals[0].cbFormat, 40u);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_NE(sink.notified, nullptr);
  ASSERT_EQ(sink.notified->GetProperties(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 1);
  // 44100 frames of 4 bytes for two seconds make 352800 bytes, and the input asks its source for
  // the same size.
  EXPECT_EQ(p.cbBuffer, 44100 * 4 * 2);
  EXPECT_EQ(p.cbAlign, 2);
  EXPECT_EQ(p.cbPrefix, 0);
  ALLOCATOR_PROPERTIES req{};
  EXPECT_EQ(f->inpin().GetAllocatorRequirements(&req), S_OK);
  EXPECT_EQ(req.cbBuffer, 44100 * 4 * 2);
  EXPECT_EQ(f->inpin().ReceiveMultiple(nullptr, 0, nullptr), E_NOTIMPL);
}

TEST_F(Fixer, ShortFormatBlockIsCompletedWithoutReadingPastIt) {
  // Exactly 18 bytes: the pin's 40-byte block must be completed, not over-read.
  MediaType t = pcm(22050, 1, 16, sizeof(WAVEFORMATEX));
  ASSERT_EQ(src->connect(&f->inpin(), t, 4096), S_OK);
  AM_MEDIA_TYPE got{};
  ASSERT_EQ(f->inpin().ConnectionMediaType(&got), S_OK);
  ASSERT_EQ(got.cbFormat, 40u);
  static const BYTE zeros[22] = {};
  // The 40-byte block holds the 18 bytes given plus 22 more, which must be zero rather than
  // whatever lay behind the caller's block.
  EXPECT_EQ(std::memcmp(got.pbFormat + 18, zeros, 22), 0);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(got.pbFormat)->nSamplesPerSec, 22050u);
  clear_media_type(&got);
}

TEST_F(Fixer, QueryAcceptFollowsTheAgreedFormat) {
  EXPECT_EQ(f->inpin().QueryAccept(nullptr), E_POINTER);
  MediaType mp3 = pcm(44100, 2);
  mp3.subtype = FourccGuid(WAVE_FORMAT_MPEGLAYER3);
  reinterpret_cast<WAVEFORMATEX*>(mp3.pbFormat)->wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  // Before anything is agreed the pins differ: the input takes another audio format tag, the
  // output does not.
  EXPECT_EQ(f->inpin().QueryAccept(&mp3), S_OK);
  EXPECT_EQ(f->outpin().QueryAccept(&mp3), S_FALSE);
  MediaType video(MEDIASUBTYPE_RGB24, 8, 8, 0);
  EXPECT_EQ(f->inpin().QueryAccept(&video), S_FALSE);

  connect(pcm(44100, 2), false);
  // A stereo format change at the agreed rate is accepted; another rate or layout is not.
  EXPECT_EQ(f->inpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(44100, 2))), S_OK);
  EXPECT_EQ(f->inpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(48000, 2))), S_FALSE);
  EXPECT_EQ(f->inpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(44100, 1))), S_FALSE);
  // The output is looser than the input about the layout: mono at the agreed rate passes here but
  // was refused on the input, while a different rate is refused on both.
  EXPECT_EQ(f->outpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(44100, 1))), S_OK);
  EXPECT_EQ(f->outpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(22050, 2))), S_FALSE);
}

TEST_F(Fixer, SetFormatFixesBothPins) {
  MediaType fixed = pcm(32000, 1);
  // SetFormat is called on the unconnected output, yet it also gives the input its type: the input
  // then reports 32000 Hz mono with a sample size of 2 bytes and holds later offers to it.
  ASSERT_EQ(f->outpin().SetFormat(&fixed), S_OK);
  EXPECT_EQ(pin_name(&f->inpin()), L"PCM");
  EXPECT_EQ(pin_name(&f->outpin()), L"PCM");
  AM_MEDIA_TYPE in_type{};
  ASSERT_EQ(f->inpin().ConnectionMediaType(&in_type), S_OK);
  const WAVEFORMATEX* w = reinterpret_cast<const WAVEFORMATEX*>(in_type.pbFormat);
  EXPECT_EQ(w->nSamplesPerSec, 32000u);
  EXPECT_EQ(w->nChannels, 1);
  EXPECT_EQ(in_type.lSampleSize, 2u);
  clear_media_type(&in_type);
  EXPECT_EQ(f->inpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(32000, 1))), S_OK);
  EXPECT_EQ(f->inpin().QueryAccept(&static_cast<const AM_MEDIA_TYPE&>(pcm(44100, 1))), S_FALSE);
  // A different layout would pass unconverted: the connection is refused.
  MediaType stereo = pcm(32000, 2);
  EXPECT_EQ(f->inpin().ReceiveConnection(src, &stereo), VFW_E_TYPE_NOT_ACCEPTED);

  AM_MEDIA_TYPE* got = nullptr;
  ASSERT_EQ(f->outpin().GetFormat(&got), S_OK);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(got->pbFormat)->nSamplesPerSec, 32000u);
  // GetFormat allocates the structure as well as its format block, so both are freed here;
  // clear_media_type, used above for the type on the stack, frees only what the structure points
  // to.
  destroy_media_type(&got);

  ASSERT_EQ(f->outpin().SetFormat(nullptr), S_OK);
  EXPECT_EQ(pin_name(&f->outpin()), L"PCM");  // only the flag is cleared
  MediaType extensible = pcm(32000, 1);
  reinterpret_cast<WAVEFORMATEX*>(extensible.pbFormat)->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  EXPECT_EQ(f->outpin().SetFormat(&extensible), VFW_E_INVALIDMEDIATYPE);
}

TEST_F(Fixer, GetFormatBeforeAnythingIsAgreed) {
  AM_MEDIA_TYPE* got = nullptr;
  EXPECT_EQ(f->outpin().GetFormat(&got), VFW_E_NOT_CONNECTED);
  int32_t n = 0, size = 0;
  ASSERT_EQ(f->outpin().GetNumberOfCapabilities(&n, &size), S_OK);
  EXPECT_EQ(n, 2);
  // 52 is the size of AUDIO_STREAM_CONFIG_CAPS: a 16-byte GUID and nine 4-byte fields. With two
  // capabilities the valid indices are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(size, 52);
  AUDIO_STREAM_CONFIG_CAPS caps{};
  EXPECT_EQ(f->outpin().GetStreamCaps(2, &got, reinterpret_cast<BYTE*>(&caps)), E_INVALIDARG);
  ASSERT_EQ(f->outpin().GetStreamCaps(0, &got, reinterpret_cast<BYTE*>(&caps)), S_OK);
  const WAVEFORMATEX* w = reinterpret_cast<const WAVEFORMATEX*>(got->pbFormat);
  EXPECT_EQ(w->nBlockAlign, w->nChannels * w->wBitsPerSample / 8);
  EXPECT_EQ(w->nAvgBytesPerSec, w->nSamplesPerSec * w->nBlockAlign);
  EXPECT_EQ(caps.MaximumChannels, 12u);
  EXPECT_EQ(caps.MaximumSampleFrequency, 99944100u);
  destroy_media_type(&got);
}

TEST_F(Fixer, GapThresholdSetting) {
  IFixSampleRate* fix = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IFixSampleRate, reinterpret_cast<void**>(&fix)), S_OK);
  EXPECT_EQ(fix->set_gap_duration(0), S_FALSE);
  EXPECT_EQ(fix->set_gap_duration(-1), S_FALSE);
  // NaN compares false with every number, so a plain "less than or equal to zero" check would let
  // it through. Refused values return S_FALSE and leave the threshold at 0.05 seconds.
  EXPECT_EQ(fix->set_gap_duration(std::nan("")), S_FALSE);
  EXPECT_DOUBLE_EQ(f->inpin().gap_threshold.load(), 0.05);
  EXPECT_EQ(fix->set_gap_duration(2.5), S_OK);
  EXPECT_DOUBLE_EQ(f->inpin().gap_threshold.load(), 2.5);
  fix->Release();
}

// One sample after a gap: how much silence is sent, at which times.
struct GapCase {
  const char* name;
  WORD channels, bits;
  double threshold;
  // Times are in units of 100 ns, so 1000000 is 0.1 s. A first_stop of 0 means that no first
  // sample is sent and the gap counts from time 0.
  REFERENCE_TIME first_stop, second_start;  // the first sample starts at 0
  int64_t silence_frames;                   // -1: none
};

TEST_F(Fixer, FillsGapsWithSilenceOfTheRightLength) {
  // The small gaps in numbers: 3 * 10000000 / 44100 is 680 in whole units, plus 5 is 685, about
  // 3.02 frames, of which 2 are sent. One frame is 226 + 5 = 231 units and sends nothing. Both
  // exceed the threshold of 0.00001 s, which is 100 units, so it is the frame count and not the
  // threshold that decides.
  const GapCase cases[] = {
      {"0.1 s is filled", 2, 16, 0.05, 0, 1000000, 4410},
      {"0.04 s is not", 2, 16, 0.05, 0, 400000, -1},
      {"exactly 0.05 s falls just below", 2, 16, 0.05, 0, 500000, -1},
      {"3 frames become 2", 2, 16, 0.00001, 0, 3 * 10000000LL / 44100 + 5, 2},
      {"1 frame sends nothing", 2, 16, 0.00001, 0, 10000000LL / 44100 + 5, -1},
      {"8-bit mono", 1, 8, 0.05, 0, 1000000, 4410},
      {"overlap passes", 2, 16, 0.05, 2000000, 1000000, -1},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own filter, so neither the threshold nor the expected start time carries
    // over from the case before; the fixture's filter stays idle.
    IBaseFilter* b = nullptr;
    ASSERT_EQ(FixSampleRateCreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&b)), S_OK);
    auto* fx = static_cast<vtl::filterkit::FixSampleRate::Filter*>(b);
    TestSource* sp = new TestSource;
    TestSource& s = *sp;
    TestSink k;
    ASSERT_EQ(s.connect(&fx->inpin(), pcm(44100, c.channels, c.bits), 1 << 20), S_OK);
    ASSERT_EQ(fx->outpin().Connect(&k, nullptr), S_OK);
    fx->set_gap_duration(c.threshold);
    ASSERT_EQ(fx->Run(0), S_OK);
    const LONG frame = c.channels * c.bits / 8;
    // 441 frames last 10 ms at 44100 Hz, matching the 100000 units given to the second sample. The
    // fill 0x11 differs from both silence values, so silence cannot be mistaken for data.
    std::vector<uint8_t> data(441 * frame, 0x11);
    if (c.first_stop) {
      ASSERT_EQ(s.deliver(data, 0, c.first_stop), S_OK);
    }
    ASSERT_EQ(s.deliver(data, c.second_start, c.second_start + 100000), S_OK);
    const size_t before = c.first_stop ? 1 : 0;
    if (c.silence_frames < 0) {
      EXPECT_EQ(k.samples.size(), before + 1);
    } else {
      ASSERT_EQ(k.samples.size(), before + 2);
      const ReceivedSample& q = k.samples[before];
      EXPECT_EQ(static_cast<int64_t>(q.data.size()), c.silence_frames * frame);
      // 8-bit PCM is unsigned with its middle at 0x80; 16-bit PCM is signed, so its silence is all
      // zero bytes.
      const uint8_t silence = c.bits == 8 ? 0x80 : 0;
      EXPECT_EQ(std::count(q.data.begin(), q.data.end(), silence), static_cast<long>(q.data.size()));
      EXPECT_EQ(q.time_result, S_OK);
      // The silence starts at 0 because the cases that expect any send no first sample. A filled
      // case with a first sample would have to expect first_stop here.
      EXPECT_EQ(q.start, 0);
      // The stop time follows from the frames sent, not from the next sample's start: 4410 frames
      // end at 1000000, but 2 frames end at 453 although the next sample starts at 685.
      EXPECT_EQ(q.stop, static_cast<REFERENCE_TIME>(static_cast<double>(c.silence_frames) / 44100 * 1e7));
      EXPECT_TRUE(q.sync);
      EXPECT_FALSE(q.preroll);
      EXPECT_FALSE(q.media_time_set);
    }
    EXPECT_EQ(k.samples.back().data, data);  // the sample itself, unchanged
    if (k.notified) {
      k.notified->Release();
      k.notified = nullptr;
    }
    fx->Stop();
    fx->outpin().Disconnect();
    k.Disconnect();
    fx->inpin().Disconnect();
    delete sp;
    EXPECT_EQ(b->Release(), 0u);
  }
}

TEST_F(Fixer, RefusesSamplesItCannotPlace) {
  connect(pcm(44100, 2));
  std::vector<uint8_t> data(400, 1);
  // Equal start and stop times are refused as well, so a sample must have a positive length in
  // time.
  EXPECT_EQ(src->deliver(data, 1000, 1000), VFW_E_START_TIME_AFTER_END);
  EXPECT_EQ(src->deliver(data, 0, 0, false, false, true, /*timed=*/false), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(src->deliver(data, 0, 1000, false, /*preroll=*/true), VFW_E_SAMPLE_REJECTED);
  EXPECT_TRUE(sink.samples.empty());
  EXPECT_EQ(f->inpin().Receive(nullptr), E_POINTER);
}

TEST_F(Fixer, WithoutDownstreamTheSampleIsDroppedAndTheTimeLineStays) {
  ASSERT_EQ(src->connect(&f->inpin(), pcm(44100, 2), 1 << 16), S_OK);
  ASSERT_EQ(f->Run(0), S_OK);
  EXPECT_EQ(src->deliver(std::vector<uint8_t>(400, 1), 0, 1000000), S_FALSE);
  // The sample ended at 1000000, but since it was not delivered the expected start must not move
  // there.
  EXPECT_EQ(f->inpin().expected_start, 0);
}

TEST_F(Fixer, AMissingStopTimeEndsWhereTheDataEnds) {
  connect(pcm(44100, 2));
  // 4410 frames = 0.1 s, then the next sample follows directly: no silence in between.
  std::vector<uint8_t> data(4410 * 4, 1);
  IMediaSample* s = nullptr;
  ASSERT_EQ(src->alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  s->GetPointer(&p);
  std::memcpy(p, data.data(), data.size());
  s->SetActualDataLength(static_cast<LONG>(data.size()));
  REFERENCE_TIME start = 0;
  // Passing no stop time is the point of the test, so the sample is filled by hand. The filter has
  // to derive the end from the data length.
  s->SetTime(&start, nullptr);
  ASSERT_EQ(src->mem->Receive(s), S_OK);
  s->Release();
  EXPECT_EQ(f->inpin().expected_start, 1000000);
  ASSERT_EQ(src->deliver(data, 1000000, 2000000), S_OK);
  EXPECT_EQ(sink.samples.size(), 2u);
}

// A gap longer than ten seconds (a microphone away for a while) is filled whole, a jump of the
// time stamps by hours only up to the longest fill, in buffers of two seconds each.
TEST_F(Fixer, LongGapsAreFilledWholeAndTimeStampJumpsOnlyUpToTheLongestFill) {
  struct Case {
    REFERENCE_TIME gap;
    REFERENCE_TIME filled;
    bool discontinuity;
  };
  const REFERENCE_TIME kSecond = 10000000;
  connect(pcm(8000, 1));  // buffers of two seconds: 32000 bytes
  for (const Case& c : {Case{12 * kSecond, 12 * kSecond, false}, Case{59 * kSecond, 59 * kSecond, false},
                        Case{3600 * kSecond, vtl::filterkit::FixSampleRate::Inpin::kMaxFill, true}}) {
    SCOPED_TRACE(c.gap);
    // All cases share one run, so the time line is put back by hand. Otherwise the next case's
    // first sample at 0 would count as an overlap with the previous case.
    f->inpin().expected_start = 0;
    sink.samples.clear();
    std::vector<uint8_t> data(160, 1);
    ASSERT_EQ(src->deliver(data, 0, 100000), S_OK);
    ASSERT_EQ(src->deliver(data, 100000 + c.gap, 200000 + c.gap), S_OK);
    ASSERT_GE(sink.samples.size(), 3u);
    REFERENCE_TIME t = 100000;
    size_t bytes = 0;
    // The first and last samples are the data; everything between them is silence, and each piece
    // must start where the one before it stopped.
    for (size_t i = 1; i + 1 < sink.samples.size(); ++i) {
      EXPECT_EQ(sink.samples[i].start, t) << "silence " << i;
      EXPECT_LE(sink.samples[i].data.size(), 32000u);
      t = sink.samples[i].stop;
      bytes += sink.samples[i].data.size();
    }
    EXPECT_EQ(t, 100000 + c.filled);
    // A 12 s gap gives 12 * 8000 * 2 = 192000 bytes, which needs at least six buffers of 32000.
    // The integer division relies on whole seconds of filling.
    EXPECT_EQ(bytes, static_cast<size_t>(c.filled / kSecond) * 8000 * 2);
    EXPECT_EQ(sink.samples.back().discontinuity, c.discontinuity);
    // After a capped fill the time line still jumps to the end of the delivered sample, so the
    // unfilled rest of the gap is not made up later.
    EXPECT_EQ(f->inpin().expected_start, 200000 + c.gap);
  }
}

TEST_F(Fixer, LongGapsAreSplitOverBuffersWithContinuousTimes) {
  connect(pcm(8000, 1));  // buffers of two seconds: 32000 bytes
  std::vector<uint8_t> data(160, 1);
  // The 160 bytes last only 10 ms, but the stop time says 20 ms. The silence below is expected
  // from 200000, so a given stop time wins over the data length.
  ASSERT_EQ(src->deliver(data, 0, 200000), S_OK);
  ASSERT_EQ(src->deliver(data, 200000 + 50000000, 200000 + 50200000), S_OK);  // 5 s gap
  ASSERT_EQ(sink.samples.size(), 5u);                                         // 2 + 2 + 1 seconds of silence
  REFERENCE_TIME t = 200000;
  size_t bytes = 0;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sink.samples[i].start, t);
    t = sink.samples[i].stop;
    bytes += sink.samples[i].data.size();
  }
  EXPECT_EQ(bytes, 5u * 8000 * 2);
  EXPECT_EQ(t, 200000 + 50000000);
}

TEST_F(Fixer, ARestartedGraphFindsItsGapsAgain) {
  connect(pcm(44100, 2));
  std::vector<uint8_t> data(400, 1);
  ASSERT_EQ(src->deliver(data, 0, 50000000), S_OK);  // the first run ended at 5 s
  ASSERT_EQ(f->Stop(), S_OK);
  // Run must reset the expected start. If it stayed at 5 s, the sample at 0.1 s would look like an
  // overlap and pass without silence before it.
  ASSERT_EQ(f->Run(0), S_OK);
  sink.samples.clear();
  ASSERT_EQ(src->deliver(data, 1000000, 1100000), S_OK);  // the new run starts again near 0
  ASSERT_EQ(sink.samples.size(), 2u);
  EXPECT_EQ(sink.samples[0].start, 0);
  EXPECT_EQ(sink.samples[0].data.size(), 4410u * 4);
}

// Refuses at the allocator step, after the type has been accepted, which is where the two sets of
// conventions part ways.
struct RefusingAllocatorSink : TestSink {
  HRESULT NotifyAllocator(IMemAllocator*, BOOL) override { return E_FAIL; }
};

struct ConventionCase {
  const char* name;
  vtl::filterkit::AudioTemplate::Conventions conventions;
  HRESULT preroll;            // Receive of a preroll sample
  HRESULT refused_allocator;  // Connect when the receiver refuses the allocator
  bool keeps_refused_offer;   // the type Connect chose stays when the receiver refuses it
};

// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of the structure.
void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class TemplateConventions : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(TemplateConventions, CornersWhereTheFamiliesDiffer) {
  const ConventionCase& c = GetParam();
  const long failures_before = vtl::check_failures();
  // A pass-through on the bare template with the family's conventions.
  auto* f = new PassFilter(nullptr, nullptr, c.conventions);
  const MediaType type = pcm(44100, 2);
  {
    TestSink sink;
    sink.accept = [](const AM_MEDIA_TYPE*) { return false; };
    EXPECT_EQ(f->out_.Connect(&sink, &type), VFW_E_TYPE_NOT_ACCEPTED);
    AM_MEDIA_TYPE kept{};
    // Connect fails with the same code under both conventions; they differ in whether the output
    // still reports the type it had chosen.
    EXPECT_EQ(f->out_.ConnectionMediaType(&kept) == S_OK, c.keeps_refused_offer);
    clear_media_type(&kept);
    // Drops a type that may have been kept, so the next block starts without an agreed one.
    f->out_.forget_type();
  }
  {
    RefusingAllocatorSink sink;
    EXPECT_EQ(f->out_.Connect(&sink, &type), c.refused_allocator);
    // Either the refusal is tolerated and both ends stay connected, or Connect fails and both ends
    // are cleared. A half-connected pair would fail one of these two checks.
    EXPECT_EQ(f->out_.is_connected(), SUCCEEDED(c.refused_allocator));
    EXPECT_EQ(sink.peer != nullptr, SUCCEEDED(c.refused_allocator));
    f->out_.Disconnect();
    sink.Disconnect();
  }
  {
    TestSource src;
    TestSink sink;
    ASSERT_EQ(src.connect(&f->in_, type, 4096), S_OK);
    // No type is passed, so the input has to be connected first: PassIn::on_connected hands its
    // type to the output, and PassOut::connect_type refuses when none is agreed.
    ASSERT_EQ(f->out_.Connect(&sink, nullptr), S_OK);
    ASSERT_EQ(f->Run(0), S_OK);
    // The result differs by convention, but the sample is withheld in both: S_OK here means
    // quietly dropped, not passed on. The ordinary sample after it must still get through.
    EXPECT_EQ(src.deliver(std::vector<uint8_t>(64), 0, 1000, false, /*preroll=*/true), c.preroll);
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_EQ(src.deliver(std::vector<uint8_t>(64), 1000, 2000), S_OK);
    EXPECT_EQ(sink.samples.size(), 1u);
    f->Stop();
    f->out_.Disconnect();
    sink.Disconnect();
    if (sink.notified) sink.notified->Release();
    sink.notified = nullptr;
    f->in_.Disconnect();
  }
  EXPECT_EQ(f->Release(), 0u);
  EXPECT_EQ(vtl::check_failures(), failures_before) << "an internal check failed";
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Families, TemplateConventions,
                         ::testing::Values(ConventionCase{"kit", {}, VFW_E_SAMPLE_REJECTED, S_OK, true},
                                           ConventionCase{"encoders",
                                                          vtl::filterkit::AudioTemplate::coded::kConventions, S_OK,
                                                          E_FAIL, false}),
                         [](const ::testing::TestParamInfo<ConventionCase>& i) { return std::string(i.param.name); });

TEST(FixSampleRateFactory, AggregationRules) {
  // Starts as a non-null marker, so the check after the failing call proves that the factory
  // writes null itself.
  void* p = reinterpret_cast<void*>(1);
  fktest::OuterUnknown outer;
  // An aggregated object may be requested only through IUnknown, because the outer object needs
  // the inner, non-delegating one to control its lifetime.
  EXPECT_EQ(FixSampleRateCreateInstance(&outer, IID_IBaseFilter, &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(FixSampleRateCreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  IBaseFilter* bf = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&bf)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2);  // the filter's references go to the outer object
  bf->Release();
  EXPECT_EQ(outer.refs.load(), 1);
  // The inner IUnknown keeps its own count apart from the outer object's, so this release brings
  // it to 0 while the outer count stays at 1.
  EXPECT_EQ(inner->Release(), 0u);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(FixSampleRateCreateInstance(nullptr, IID_IPin, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
