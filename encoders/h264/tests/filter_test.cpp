// The H.264 filter with a scripted engine: sample payloads, the hand-over between engine
// instances after a bit-rate change, the settings record, the decoder configuration record,
// frame thinning, draining at end of stream and a small fixed pool of output samples.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "dshow/base.h"
#include "dshow/seeking.h"
#include "dshow_testing/test_graph.h"
#include "fake_engine.h"
#include "zktmux_testing/media_fixtures.h"
#include "rig.h"
#include "vtl_testing/wait.h"

namespace {

int32_t at(const uint8_t* s, size_t off) {
  int32_t v;
  std::memcpy(&v, s + off, 4);
  return v;
}
double atf(const uint8_t* s, size_t off) {
  double v;
  std::memcpy(&v, s + off, 8);
  return v;
}
std::vector<int> frames_of(const fktest::TestSink& sink) {
  std::vector<int> f;
  for (auto& s : sink.samples) f.push_back(fake::frame_of(s.data));
  return f;
}
std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i < b; ++i) v.push_back(i);
  return v;
}

class H264Filter : public testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(H264Filter, EachNalUnitBecomesOneSampleOneFrameLater) {
  H264Rig rig(&fake::api);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.frame(i), S_OK);
  ASSERT_EQ(rig.sink.samples.size(), 3u);  // the fourth unit is still in the engine
  const auto& s0 = rig.sink.samples[0];
  std::vector<uint8_t> want{1, 0, 0, 0, 0, 0, 0, 5, 0x65, 0, 0, 0, 0};
  EXPECT_EQ(s0.data, want);
  EXPECT_TRUE(s0.sync);
  EXPECT_FALSE(rig.sink.samples[1].sync);
  EXPECT_EQ(rig.sink.samples[1].start, 333667);
  EXPECT_EQ(rig.sink.samples[1].stop, 2 * 333667);
  EXPECT_FALSE(rig.sink.samples[1].discontinuity);
  // End of stream drains the engine: the last frame is delivered too.
  ASSERT_EQ(rig.f->in_pin().EndOfStream(), S_OK);
  EXPECT_EQ(frames_of(rig.sink), range(0, 4));
  // Frames after the end of stream go to a fresh instance.
  ASSERT_EQ(rig.frame(10), S_OK);
  ASSERT_EQ(rig.frame(11), S_OK);
  EXPECT_EQ(rig.sink.samples.size(), 5u);
  // Preview pictures come from the ring, through the delivery thread.
  rig.preview.WaitForSamples(1);
  rig.f->Stop();
  rig.f->preview_pin().Disconnect();  // joins the delivery thread
  ASSERT_GE(rig.preview.samples.size(), 1u);
  EXPECT_TRUE(rig.preview.samples[0].sync);
  EXPECT_EQ(rig.preview.samples[0].data.size(), 64u * 48 * 3 / 2);
}

// An engine that paints a picture per frame through the preview descriptor, row by row
// through its planes and strides, either during the frame's own encode call or (late) during
// the next one. Every picture must reach the preview sample in the layout its subtype has,
// whether the engine wrote it straight into the sample or into the ring.
namespace painting {
int bytes_per_pixel(uint32_t fourcc) {
  if (fourcc == CorbrinFourcc('B', 'G', 'R', 'A')) return 4;
  if (fourcc == CorbrinFourcc('B', 'G', 'R', '3')) return 3;
  return 2;  // YUY2, UYVY
}
bool planar(uint32_t fourcc) {
  return fourcc == CorbrinFourcc('I', '4', '2', '0') || fourcc == CorbrinFourcc('Y', 'V', '1', '2');
}
uint8_t value(int frame, int plane, int x, int y) { return static_cast<uint8_t>(frame * 31 + plane * 70 + x + 3 * y); }
void paint(PreviewFrameDescriptor* d, int frame) {
  const int planes = planar(d->fourcc) ? 3 : 1;
  for (int p = 0; p < planes; ++p) {
    const int rows = p == 0 ? d->height : d->height / 2;
    const int row_bytes = !planar(d->fourcc) ? d->width * bytes_per_pixel(d->fourcc) : p == 0 ? d->width : d->width / 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < row_bytes; ++x)
        d->plane[p][static_cast<ptrdiff_t>(y) * d->stride[p] + x] = value(frame, p, x, y);
  }
  d->flags |= kCorbrinPreviewWritten;
}
// The sample bytes of frame f's picture, from the layout table of the preview buffer.
std::vector<uint8_t> expected(uint32_t fourcc, int w, int h, int frame) {
  std::vector<uint8_t> b;
  if (planar(fourcc)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.push_back(value(frame, 0, x, y));
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) b.push_back(value(frame, p, x, y));
    return b;
  }
  const int row = w * bytes_per_pixel(fourcc);
  const int stride = bytes_per_pixel(fourcc) == 3 ? (row + 3) & ~3 : row;
  b.assign(static_cast<size_t>(stride) * h, 0);
  const bool bottom_up = bytes_per_pixel(fourcc) != 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < row; ++x)
      b[static_cast<size_t>(bottom_up ? h - 1 - y : y) * stride + x] = value(frame, 0, x, y);
  return b;
}
PreviewFrameDescriptor* owed = nullptr;  // the late engine's descriptor of the previous frame
int owed_frame = 0;
int32_t encode_now(CorbrinHandle h, const uint8_t* data, int32_t stride, int32_t w, int32_t ht, uint32_t fourcc,
                   uint32_t flags, CorbrinFrameInfo* info) {
  const int frame = fake::g.frames;
  fake::encode(h, data, stride, w, ht, fourcc, flags, nullptr);
  if (info && info->preview) paint(info->preview, frame);
  return 0;
}
int32_t encode_late(CorbrinHandle h, const uint8_t* data, int32_t stride, int32_t w, int32_t ht, uint32_t fourcc,
                    uint32_t flags, CorbrinFrameInfo* info) {
  const int frame = fake::g.frames;
  fake::encode(h, data, stride, w, ht, fourcc, flags, nullptr);
  if (owed) paint(owed, owed_frame);
  owed = info ? info->preview : nullptr;
  owed_frame = frame;
  return 0;
}
}  // namespace painting

TEST_F(H264Filter, PreviewPicturesKeepTheirSubtypesLayoutWrittenNowOrLate) {
  struct Case {
    const GUID* sub;
    uint32_t fourcc;
  } subtypes[] = {{&MEDIASUBTYPE_I420, CorbrinFourcc('I', '4', '2', '0')},
                  {&MEDIASUBTYPE_YV12, CorbrinFourcc('Y', 'V', '1', '2')},
                  {&MEDIASUBTYPE_RGB32, CorbrinFourcc('B', 'G', 'R', 'A')},
                  {&MEDIASUBTYPE_RGB24, CorbrinFourcc('B', 'G', 'R', '3')},
                  {&MEDIASUBTYPE_YUY2, CorbrinFourcc('Y', 'U', 'Y', '2')}};
  const int w = 62, h = 48;  // RGB24 rows of 186 bytes are padded to 188
  for (const bool late : {false, true}) {
    for (const Case& c : subtypes) {
      SCOPED_TRACE(std::string(late ? "late " : "now ") + std::string(reinterpret_cast<const char*>(&c.fourcc), 4));
      fake::reset();
      painting::owed = nullptr;
      CorbrinApi api = fake::api;
      api.encode_frame = late ? &painting::encode_late : &painting::encode_now;
      H264Rig rig(&api, w, h, MEDIASUBTYPE_I420, 333667, false);
      rig.preview.accept = [&](const AM_MEDIA_TYPE* m) { return m->subtype == *c.sub; };
      ASSERT_EQ(rig.f->out_pin().Connect(&rig.sink, nullptr), S_OK);
      ASSERT_EQ(rig.f->preview_pin().Connect(&rig.preview, nullptr), S_OK);
      ASSERT_EQ(rig.f->Run(0), S_OK);
      const int frames = 8;
      for (int i = 0; i < frames; ++i) ASSERT_EQ(rig.frame(i), S_OK);
      rig.preview.WaitForSamples(1);
      rig.f->Stop();
      rig.f->preview_pin().Disconnect();  // joins the delivery thread
      ASSERT_GE(rig.preview.samples.size(), 1u);
      // Pictures may be skipped while the renderer holds one, never reordered or mixed.
      int last = -1;
      for (const auto& s : rig.preview.samples) {
        EXPECT_TRUE(s.sync);
        int found = -1;
        for (int f = last + 1; f < frames && found < 0; ++f)
          if (s.data == painting::expected(c.fourcc, w, h, f)) found = f;
        ASSERT_GE(found, 0) << "a preview sample holds no frame's picture after frame " << last;
        last = found;
      }
      if (late) {
        EXPECT_LT(last, frames - 1);  // the last picture is still owed
      }
    }
  }
}

// A preview nobody sees (a null renderer, as in a headless session) costs the engine no
// picture and the filter no ring memory; a shown one allocates each ring slot as it is used.
TEST_F(H264Filter, PreviewRingIsAllocatedOnlyForShownPictures) {
  static int painted = 0;
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "null renderer");
    fake::reset();
    painted = 0;
    CorbrinApi api = fake::api;
    api.encode_frame = [](CorbrinHandle h, const uint8_t* data, int32_t stride, int32_t w, int32_t ht, uint32_t fourcc,
                          uint32_t flags, CorbrinFrameInfo* info) {
      if (info && info->preview) ++painted;
      return painting::encode_now(h, data, stride, w, ht, fourcc, flags, info);
    };
    H264Rig rig(&api, 64, 48, MEDIASUBTYPE_I420, 333667, false);
    ASSERT_EQ(rig.f->out_pin().Connect(&rig.sink, nullptr), S_OK);
    ComPtr<IBaseFilter> null_renderer = vtl::dshow_testing::NewNullRenderer();
    ComPtr<IPin> renderer_in;
    ASSERT_EQ(null_renderer->FindPin(L"In", renderer_in.put()), S_OK);
    ASSERT_EQ(rig.f->preview_pin().Connect(shown ? static_cast<IPin*>(&rig.preview) : renderer_in.get(), nullptr),
              S_OK);
    ASSERT_EQ(rig.f->Run(0), S_OK);
    const int frames = 12;
    for (int i = 0; i < frames; ++i) ASSERT_EQ(rig.frame(i), S_OK);
    rig.f->Stop();
    rig.f->preview_pin().Disconnect();                                    // joins the delivery thread
    EXPECT_EQ(rig.sink.samples.size(), static_cast<size_t>(frames - 1));  // one frame later
    EXPECT_EQ(painted, shown ? frames : 0);
    EXPECT_EQ(rig.f->preview_ring_slots(), shown ? 10u : 0u);
  }
}

TEST_F(H264Filter, InputSamplesDroppedByTimeEmptinessAndThinning) {
  H264Rig rig(&fake::api);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  ASSERT_EQ(rig.frame(5), S_OK);
  ASSERT_EQ(rig.frame(5), S_OK);  // equal start time: encoded
  ASSERT_EQ(rig.frame(4), S_OK);  // earlier: not coded, lost, and goes on empty to be counted
  EXPECT_EQ(rig.src.deliver({}, 6 * 333667, 7 * 333667), S_OK);
  EXPECT_EQ(fake::g.encode_calls, 2);
  std::vector<REFERENCE_TIME> empty;
  for (const auto& s : rig.sink.samples)
    if (s.data.empty()) empty.push_back(s.start);
  EXPECT_EQ(empty, std::vector<REFERENCE_TIME>{4 * 333667});

  struct {
    int percent;
    HRESULT hr;
    int32_t period;
  } cases[] = {{95, S_OK, 10}, {80, S_OK, 5},        {70, S_OK, 3},         {60, S_OK, 3},
               {40, S_OK, 2},  {0, E_INVALIDARG, 2}, {110, E_INVALIDARG, 2}};
  for (auto& c : cases) {
    EXPECT_EQ(rig.f->compressor()->set_FrameRatePercent(c.percent), c.hr) << c.percent;
    EXPECT_EQ(rig.f->thinning_period(), c.period) << c.percent;
  }
  ASSERT_EQ(rig.f->compressor()->set_FrameRatePercent(80), S_OK);
  int before = fake::g.encode_calls;
  for (int i = 10; i < 20; ++i) rig.frame(i);
  EXPECT_EQ(fake::g.encode_calls - before, 8);  // one in five dropped
  ASSERT_EQ(rig.f->compressor()->set_FrameRatePercent(100), S_OK);
  before = fake::g.encode_calls;
  for (int i = 20; i < 25; ++i) rig.frame(i);
  EXPECT_EQ(fake::g.encode_calls - before, 5);
}

TEST_F(H264Filter, NewInstanceWaitsForTheOldOnesSamples) {
  H264Rig rig(&fake::api);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int i = 0; i < 5; ++i) rig.frame(i);
  ASSERT_EQ(rig.f->compressor()->change_TargetBitRate(300, 0), S_OK);
  ASSERT_EQ(fake::g.created.size(), 2u);
  EXPECT_EQ(fake::g.created[1]->bit_rate, 300 * 1024);
  EXPECT_EQ(rig.f->active_slot(), 1);
  for (int i = 5; i < 9; ++i) rig.frame(i);
  // Frame 4 is still owed by the old instance: the new one's units are held.
  EXPECT_EQ(frames_of(rig.sink), range(0, 4));
  EXPECT_EQ(rig.f->held(1), 3u);
  // The old instance finishes (its last unit arrives): everything follows in order.
  rig.f->in_pin().EndOfStream();
  EXPECT_EQ(frames_of(rig.sink), range(0, 9));
}

TEST_F(H264Filter, SeventhHeldSampleAbandonsAStalledOldInstance) {
  H264Rig rig(&fake::api);
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int i = 0; i < 5; ++i) rig.frame(i);
  fake::Instance* old = fake::g.created[0];
  old->muted = true;
  ASSERT_EQ(rig.f->compressor()->change_TargetBitRate(300, 0), S_OK);
  for (int i = 5; i < 12; ++i) rig.frame(i);  // units 5..10 arrive: six held
  EXPECT_EQ(rig.f->held(1), 6u);
  EXPECT_EQ(frames_of(rig.sink), range(0, 4));
  EXPECT_TRUE(rig.f->slot_open(0));
  rig.frame(12);  // unit 11 is the seventh: the old instance goes
  EXPECT_FALSE(rig.f->slot_open(0));
  EXPECT_EQ(fake::g.created[0], nullptr);
  std::vector<int> want = range(0, 4);
  for (int i = 5; i < 12; ++i) want.push_back(i);
  EXPECT_EQ(frames_of(rig.sink), want);
}

TEST_F(H264Filter, SmallFixedPoolCannotDeadlockOnAStalledInstance) {
  vtl::dshow::MemAllocator* pool = vtl::dshow::MemAllocator::Create();
  H264Rig rig(&fake::api, 64, 48, MEDIASUBTYPE_I420, 333667, false);
  rig.sink.offer_allocator = pool;
  ASSERT_EQ(rig.f->out_pin().Connect(&rig.sink, nullptr), S_OK);
  ASSERT_EQ(rig.f->preview_pin().Connect(&rig.preview, nullptr), S_OK);
  ALLOCATOR_PROPERTIES p{};
  pool->GetProperties(&p);
  EXPECT_EQ(p.cBuffers, 2);  // the least the output pin asks for
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int i = 0; i < 3; ++i) rig.frame(i);
  fake::g.created[0]->muted = true;
  ASSERT_EQ(rig.f->compressor()->change_TargetBitRate(300, 0), S_OK);
  auto run = std::async(std::launch::async, [&] {
    for (int i = 3; i < 20; ++i)
      if (rig.frame(i) != S_OK) return false;
    return true;
  });
  ASSERT_EQ(run.wait_for(vtl::testing::kHangTimeout), std::future_status::ready) << "streaming thread blocked";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(rig.sink.samples.size(), 18u);  // 0, 1 and 3..18: unit 2 died with the old instance
  rig.f->Stop();
  pool->Release();
}

TEST_F(H264Filter, SettingsRecordFieldsAndRationalFrameRate) {
  struct {
    REFERENCE_TIME avg;
    double fps;
    int32_t milli;
  } cases[] = {{333667, 1e7 / 333667, 29970}, {0, 30.0, 30000}, {400000, 25.0, 25000}};
  for (auto& c : cases) {
    fake::reset();
    H264Rig rig(&fake::api, 64, 48, MEDIASUBTYPE_I420, c.avg);
    IH264Compressor* h = rig.f->compressor();
    ASSERT_EQ(h->set_Profile(kH264MainProfile), S_OK);
    const uint8_t* s = rig.f->settings();
    EXPECT_EQ(at(s, 72), 0);
    EXPECT_EQ(at(s, 2212), 0);
    EXPECT_EQ(at(s, 0), 2);  // main loads preset 2
    ASSERT_EQ(h->set_TargetBitRate(800), S_OK);
    EXPECT_EQ(at(s, 80), 800 * 1024);
    EXPECT_EQ(at(s, 84), 800 * 1024);
    int32_t kbps = 0;
    h->get_TargetBitRate(&kbps);
    EXPECT_EQ(kbps, 800);
    ASSERT_EQ(h->set_Level(kH264Level1b), S_OK);
    EXPECT_EQ(at(s, 4), 16);
    ASSERT_EQ(rig.f->Run(0), S_OK);
    EXPECT_EQ(at(s, 24), 64);
    EXPECT_EQ(at(s, 28), 48);
    EXPECT_DOUBLE_EQ(atf(s, 32), c.fps);
    EXPECT_EQ(rig.f->frame_rate_milli(), c.milli);
  }
  fake::reset();
  H264Rig rig(&fake::api);
  IH264Compressor* h = rig.f->compressor();
  EXPECT_EQ(h->set_TargetBitRate(0), E_INVALIDARG);
  EXPECT_EQ(h->set_Level(0), E_INVALIDARG);
  EXPECT_EQ(h->set_FrameRate(0), E_FAIL);
  fake::g.check_result = 4;  // adjusted: still usable
  EXPECT_EQ(h->set_TargetBitRate(100), S_OK);
  fake::g.check_result = 2;
  EXPECT_EQ(h->set_TargetBitRate(200), E_FAIL);
  EXPECT_EQ(rig.f->Run(0), E_FAIL);
  fake::g.check_result = 0;
  // An unknown profile leaves the settings alone.
  std::vector<uint8_t> before(rig.f->settings(), rig.f->settings() + kCorbrinSettingsSize);
  EXPECT_EQ(h->set_Profile(2), E_FAIL);
  int32_t prof = 0;
  h->get_Profile(&prof);
  EXPECT_EQ(prof, 2);
  EXPECT_EQ(std::vector<uint8_t>(rig.f->settings(), rig.f->settings() + kCorbrinSettingsSize), before);
}

TEST_F(H264Filter, DecoderConfigurationRecord) {
  struct {
    int32_t profile, level;
    uint8_t byte1, byte3;
  } cases[] = {{kH264BaseProfile, 16, 66, 11}, {kH264BaseProfile, 31, 66, 31}, {kH264MainProfile, 40, 77, 40}};
  for (auto& c : cases) {
    H264Rig rig(&fake::api);
    IH264Compressor* h = rig.f->compressor();
    ASSERT_EQ(h->set_Profile(c.profile), S_OK);
    ASSERT_EQ(h->set_Level(c.level), S_OK);
    uint8_t* rec = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(h->GetDecoderConfig(&rec, &len), S_OK);
    // One SPS of 5 bytes and one PPS of 4: 11 + 5 + 4; the SEI is not taken.
    std::vector<uint8_t> want{1, c.byte1, 0,    c.byte3, 0xFF, 0xE1, 0,    5,    0x67, c.byte1,
                              0, c.byte3, 0xAC, 1,       0,    4,    0x68, 0xCE, 0x38, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + len), want);
    CoTaskMemFree(rec);
  }
  H264Rig rig(&fake::api);
  EXPECT_EQ(rig.f->compressor()->GetDecoderConfig(nullptr, nullptr), E_POINTER);
}

TEST_F(H264Filter, ConnectionRules) {
  LONG modules = 0;
  auto* f = new vtl::h264::FilterZktEncH264(&modules, nullptr, &fake::api);
  fktest::TestSink sink;
  EXPECT_EQ(f->out_pin().Connect(&sink, nullptr), E_UNEXPECTED);  // input first
  IPin* pin = nullptr;
  EXPECT_EQ(f->FindPin(L"Preview", &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(&f->preview_pin()));
  pin->Release();
  EXPECT_EQ(f->FindPin(L"Other", &pin), VFW_E_NOT_FOUND);
  EXPECT_EQ(f->get_pin(3), nullptr);
  EXPECT_EQ(f->pin_count(), 3);
  EXPECT_EQ(modules, 1);
  f->nondelegating()->Release();
  EXPECT_EQ(modules, 0);

  H264Rig rig(&fake::api, 64, 48, MEDIASUBTYPE_I420, 333667, false);
  fktest::TestSink other;
  MediaType wrong_size = MediaType(MEDIASUBTYPE_ZKT7, 32, 48, 333667);
  if (BITMAPINFOHEADER* b = bitmap_info_header(&wrong_size)) b->biBitCount = 12;
  EXPECT_EQ(rig.f->out_pin().Connect(&other, &wrong_size), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(rig.f->Run(0), VFW_E_NOT_CONNECTED);
  // With the output connected but no preview, streaming cannot start.
  ASSERT_EQ(rig.f->out_pin().Connect(&rig.sink, nullptr), S_OK);
  EXPECT_EQ(rig.f->Run(0), E_FAIL);
  AM_MEDIA_TYPE got{};
  ASSERT_EQ(rig.f->out_pin().ConnectionMediaType(&got), S_OK);
  EXPECT_EQ(got.subtype, MEDIASUBTYPE_ZKT7);
  EXPECT_EQ(bitmap_info_header(&got)->biBitCount, 12);
  clear_media_type(&got);
  IKsPropertySet* ks = nullptr;
  ASSERT_EQ(rig.f->preview_pin().QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&ks)), S_OK);
  GUID cat{};
  DWORD n = 0;
  EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, sizeof cat, &n), S_OK);
  EXPECT_EQ(cat, PIN_CATEGORY_PREVIEW);
  EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, 8, &n), E_INVALIDARG);
  ks->Release();
}

// A source whose seeking interface is itself a pass-through with nothing behind it: each
// call that reaches it is counted and answered with S_FALSE.
class SeekableSource : public fktest::TestSource, public vtl::dshow::UpstreamSeeking {
 public:
  SeekableSource() : UpstreamSeeking(S_FALSE) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IMediaSeeking) return TestSource::QueryInterface(riid, ppv);
    *ppv = static_cast<IMediaSeeking*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return TestSource::AddRef(); }
  ULONG Release() override { return TestSource::Release(); }
  int reached = 0;

 protected:
  IMediaSeeking* upstream_seeking() override {
    ++reached;
    return nullptr;
  }
};

// Both outputs seek through the source feeding the encoder's own "Input"; with nothing
// seekable upstream every call is refused as being in the wrong state.
TEST_F(H264Filter, OutputsSeekThroughTheSourceFeedingTheInput) {
  LONG modules = 0;
  auto* f = new vtl::h264::FilterZktEncH264(&modules, nullptr, &fake::api);
  const std::vector<std::function<HRESULT(IMediaSeeking*)>> calls = {
      [](IMediaSeeking* s) {
        LONGLONG d = 0;
        return s->GetDuration(&d);
      },
      [](IMediaSeeking* s) {
        LONGLONG c = 0, e = 0;
        return s->SetPositions(&c, 1, &e, 0);
      },
      [](IMediaSeeking* s) { return s->SetRate(2.0); },
  };
  SeekableSource seekable;
  fktest::TestSource plain;
  struct Case {
    fktest::TestSource* source;
    HRESULT want;
  } cases[] = {{&plain, VFW_E_WRONG_STATE}, {&seekable, S_FALSE}};
  for (const Case& c : cases) {
    MediaType in(MEDIASUBTYPE_I420, 64, 48, 333667);
    ASSERT_EQ(f->in_pin().ReceiveConnection(c.source, &in), S_OK);
    for (IPin* pin : {static_cast<IPin*>(&f->out_pin()), static_cast<IPin*>(&f->preview_pin())}) {
      IMediaSeeking* seek = nullptr;
      ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
      for (const auto& call : calls) EXPECT_EQ(call(seek), c.want);
      seek->Release();
    }
    f->in_pin().Disconnect();
  }
  EXPECT_EQ(seekable.reached, 6);  // every call of both pins
  f->nondelegating()->Release();
}

TEST_F(H264Filter, TwoFiltersInOneProcessEachGetTheirOwnUnits) {
  H264Rig a(&fake::api), b(&fake::api);
  ASSERT_EQ(a.f->Run(0), S_OK);
  ASSERT_EQ(b.f->Run(0), S_OK);
  std::vector<int> sent_a, sent_b;
  for (int i = 0; i < 6; ++i) {
    sent_a.push_back(fake::g.frames);
    a.frame(i);
    sent_b.push_back(fake::g.frames);
    b.frame(i);
  }
  a.f->in_pin().EndOfStream();
  b.f->in_pin().EndOfStream();
  EXPECT_EQ(frames_of(a.sink), sent_a);
  EXPECT_EQ(frames_of(b.sink), sent_b);
}

}  // namespace

namespace {

// The statistics periods come from "custom.ini"; what is missing, zero or no number keeps
// the defaults of 60 and 600 seconds.
TEST(H264Diagnostics, StatisticsPeriodsFromCustomIni) {
  struct Case {
    const char* text;  // null: no file
    float log, summary;
  } cases[] = {
      {nullptr, 60, 600},
      {"[h264_settings]\nLOGDURATION=5\nSUMMARYDURATION=30\n", 5, 30},
      {"[H264_Settings]\r\n logduration = 2.5 \r\n", 2.5f, 600},
      {"[h264_settings]\nLOGDURATION=0\nSUMMARYDURATION=abc\n", 60, 600},
      {"[h264_settings]\nLOGDURATION=-4\n", 60, 600},
      {"[vp6_settings]\nLOGDURATION=5\n[h264_settings]\nSUMMARYDURATION=20\n", 60, 20},
  };
  fixtures::TempDir dir;
  const std::wstring folder(dir.path.begin(), dir.path.end());
  for (const Case& c : cases) {
    std::remove(dir.File("custom.ini").c_str());
    if (c.text) std::ofstream(dir.File("custom.ini")) << c.text;
    float log = 0, summary = 0;
    vtl::h264::ReadH264Settings(folder, &log, &summary);
    EXPECT_FLOAT_EQ(log, c.log) << (c.text ? c.text : "(none)");
    EXPECT_FLOAT_EQ(summary, c.summary) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
