// The level meter filter between a scripted PCM source and scripted renderers: channel pins,
// settings, connection of the channel pins, metering, stopping and lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "dshow/base.h"
#include "filterkit/audio_level_filter.h"
#include "filterkit_testing/test_pins.h"
#include "vtl_testing/wait.h"

namespace {

using vtl::filterkit::FilterAudioLevel;
using vtl::filterkit::PinOutputAudioLevel;
using namespace std::chrono_literals;

MediaType pcm(int channels, int bits, int rate = 8000) {
  MediaType t(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), true);
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = static_cast<DWORD>(rate);
  w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w.nAvgBytesPerSec = static_cast<DWORD>(rate) * w.nBlockAlign;
  w.wBitsPerSample = static_cast<WORD>(bits);
  std::memcpy(t.pbFormat, &w, sizeof w);
  return t;
}

// Interleaved 16-bit frames whose channel c swings between +amp[c] and -amp[c].
std::vector<uint8_t> frames16(int frames, std::vector<int16_t> amp) {
  std::vector<uint8_t> out;
  for (int i = 0; i < frames; ++i)
    for (int16_t a : amp) {
      const int16_t v = static_cast<int16_t>(i % 2 ? -a : a);
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  return out;
}

constexpr REFERENCE_TIME kSecond = 10000000;

// A renderer's input pin: records images from the channel worker's thread, can hold the
// samples it gets, can keep Receive waiting on a gate, and can refuse connections.
class ImageSink : public fktest::TestSink {
 public:
  HRESULT connect_result = S_OK;
  bool hold_samples = false;
  std::vector<IMediaSample*> held;

  ~ImageSink() override { release_held(); }
  HRESULT ReceiveConnection(IPin* from, const AM_MEDIA_TYPE* m) override {
    if (FAILED(connect_result)) return connect_result;
    return TestSink::ReceiveConnection(from, m);
  }
  HRESULT Receive(IMediaSample* s) override {
    std::unique_lock<std::mutex> l(m_);
    in_receive_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return gate_open_; });
    in_receive_ = false;
    HRESULT hr = TestSink::Receive(s);
    if (hold_samples) {
      s->AddRef();
      held.push_back(s);
    }
    cv_.notify_all();
    return hr;
  }
  void close_gate() {
    std::lock_guard<std::mutex> l(m_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> l(m_);
    gate_open_ = true;
    cv_.notify_all();
  }
  bool wait_in_receive(std::chrono::milliseconds t = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, t, [&] { return in_receive_; });
  }
  bool wait_images(size_t n, std::chrono::milliseconds t = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, t, [&] { return samples.size() >= n; });
  }
  size_t images() {
    std::lock_guard<std::mutex> l(m_);
    return samples.size();
  }
  fktest::ReceivedSample image(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return samples.at(i);
  }
  void release_held() {
    std::vector<IMediaSample*> h;
    {
      std::lock_guard<std::mutex> l(m_);
      h.swap(held);
    }
    for (IMediaSample* s : h) s->Release();
  }
  void drop_allocator() {
    if (notified) notified->Release();
    notified = nullptr;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  bool in_receive_ = false;
};

// The filter, created with a module counter so that its destruction can be seen, fed by a
// scripted source.
struct Meter {
  LONG modules = 0;
  FilterAudioLevel* f = nullptr;
  fktest::TestSource* src = new fktest::TestSource;
  Meter() {
    IBaseFilter* b = nullptr;
    EXPECT_EQ((vtl::filterkit::create_filter_instance<FilterAudioLevel>(&modules, nullptr, IID_IBaseFilter,
                                                                        reinterpret_cast<void**>(&b))),
              S_OK);
    f = static_cast<FilterAudioLevel*>(b);
  }
  ~Meter() {
    if (f) {
      f->Stop();
      for (int32_t i = 0; i < f->channel_count(); ++i) f->channel_pin(i)->Disconnect();
      f->input().Disconnect();
      delete src;
      EXPECT_EQ(f->Release(), 0u);
    } else {
      delete src;
    }
    EXPECT_EQ(modules, 0) << "the filter outlived its last reference";
  }
  HRESULT connect_input(const MediaType& t) { return src->connect(&f->input(), t, 4096); }
  PinOutputAudioLevel* pin(int i) { return f->channel_pin(i); }
  // Connects channel i to a sink with a complete RGB32 type of the given size.
  HRESULT connect_channel(int i, ImageSink& sink, LONG w = 96, LONG h = 96) {
    MediaType t(MEDIASUBTYPE_RGB32, w, h, 0);
    return pin(i)->Connect(&sink, &t);
  }
  void disconnect_channel(int i, ImageSink& sink) {
    sink.drop_allocator();
    pin(i)->Disconnect();
    sink.Disconnect();
  }
};

std::wstring pin_id(IPin* p) {
  LPWSTR id = nullptr;
  if (FAILED(p->QueryId(&id))) return L"?";
  std::wstring s = id;
  CoTaskMemFree(id);
  return s;
}

// The colour (0x00BBGGRR) of the first pixel of a row of an RGB32 image.
DWORD rgb32_row(const std::vector<uint8_t>& img, int width, int row) {
  const size_t o = static_cast<size_t>(row) * width * 4;
  return static_cast<DWORD>(img[o + 2]) | img[o + 1] << 8 | img[o] << 16;
}

// Lit rows of a default (white on black, bottom-up, vertical) meter image.
int lit_rows(const std::vector<uint8_t>& img, int width = 96, int height = 96) {
  int lit = 0;
  for (int r = 0; r < height; ++r) lit += rgb32_row(img, width, r) == 0xFFFFFF;
  return lit;
}

// True while another thread holds the mutex: a try from this thread, given back at once.
bool held_elsewhere(HANDLE mutex) {
  if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return true;
  ReleaseMutex(mutex);
  return false;
}

// Runs fn on a thread of its own and waits for it; a hang fails the test (and ends the
// process, since the hung thread cannot be taken back).
void finishes_within(std::chrono::milliseconds limit, const char* what, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([fn, done] {
    fn();
    done->set_value();
  }).detach();
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    std::fflush(stdout);
    std::abort();
  }
}

TEST(AudioLevelFilter, ChannelPinsFollowTheInputConnection) {
  ImageSink sink;
  Meter m;
  EXPECT_EQ(m.f->pin_count(), 1);
  IPin* found = nullptr;
  EXPECT_EQ(m.f->FindPin(L"Channel 0", &found), VFW_E_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // The input takes PCM with a format block only.
  MediaType video(MEDIASUBTYPE_RGB32, 16, 16, 0);
  EXPECT_EQ(m.f->input().QueryAccept(&video), S_FALSE);
  MediaType no_block(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 0, false);
  EXPECT_EQ(m.f->input().QueryAccept(&no_block), S_FALSE);
  const MediaType six_channels = pcm(6, 24);
  EXPECT_EQ(m.f->input().QueryAccept(&six_channels), S_OK);

  ASSERT_EQ(m.connect_input(pcm(2, 16)), S_OK);
  ASSERT_EQ(m.f->pin_count(), 3);
  IEnumPins* e = nullptr;
  ASSERT_EQ(m.f->EnumPins(&e), S_OK);
  IPin* pins[4] = {};
  ULONG got = 0;
  EXPECT_EQ(e->Next(4, pins, &got), S_FALSE);
  ASSERT_EQ(got, 3u);
  const wchar_t* ids[] = {L"Input", L"Channel 0", L"Channel 1"};
  for (ULONG i = 0; i < got; ++i) {
    EXPECT_EQ(pin_id(pins[i]), ids[i]);
    pins[i]->Release();
  }
  ASSERT_EQ(m.f->FindPin(L"Channel 1", &found), S_OK);
  EXPECT_EQ(found, static_cast<IPin*>(m.pin(1)));

  // A second connection is refused, a repeated one is not the pin's to make.
  fktest::TestSource other;
  const MediaType mono = pcm(1, 16), stereo = pcm(2, 16);
  EXPECT_EQ(m.f->input().ReceiveConnection(&other, &mono), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(m.f->input().ReceiveConnection(m.src, &stereo), E_NOTIMPL);

  ASSERT_EQ(m.f->Run(0), S_OK);
  EXPECT_EQ(m.f->input().Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(m.f->Stop(), S_OK);

  e->Reset();
  ASSERT_EQ(m.f->input().Disconnect(), S_OK);
  EXPECT_EQ(m.f->pin_count(), 1);
  EXPECT_EQ(e->Next(1, pins, &got), VFW_E_ENUM_OUT_OF_SYNC);
  e->Release();

  // The pin held across the disconnection outlives the filter's hold on it, but cannot be
  // connected without an input.
  EXPECT_EQ(found->Connect(&sink, nullptr), E_UNEXPECTED);
  PIN_INFO info{};
  ASSERT_EQ(found->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_STREQ(info.achName, L"Channel 1");
  info.pFilter->Release();
  found->Release();

  // Reconnecting builds the pins of the new format.
  m.src->Disconnect();
  delete m.src;
  m.src = new fktest::TestSource;
  ASSERT_EQ(m.connect_input(pcm(1, 8)), S_OK);
  EXPECT_EQ(m.f->pin_count(), 2);
}

TEST(AudioLevelFilter, SettingsThroughIAudioLevel) {
  Meter m;
  IAudioLevel* level = nullptr;
  ASSERT_EQ(m.f->QueryInterface(IID_IAudioLevel, reinterpret_cast<void**>(&level)), S_OK);

  COLORREF bg = 1, c1 = 0, c2 = 0, c3 = 0;
  EXPECT_EQ(level->get_colors(0, &bg, &c1, &c2, &c3), S_FALSE);
  EXPECT_EQ(bg, 0u);
  EXPECT_EQ(c1, 0xFFFFFFu);
  EXPECT_EQ(c2, 0xFFFFFFu);
  EXPECT_EQ(c3, 0xFFFFFFu);
  EXPECT_EQ(level->get_thresholds(0, nullptr, nullptr), S_FALSE);  // null out pointers are skipped

  // Before the input connects any channel is stored, and a stored size shapes the types
  // the channel pin offers once it exists.
  EXPECT_EQ(level->set_range(5, -60.0f), S_OK);
  float range = 0;
  EXPECT_EQ(level->get_range(5, &range), S_OK);
  EXPECT_EQ(range, -60.0f);
  DWORD flags = 7;
  EXPECT_EQ(level->get_flags(5, &flags), S_OK);  // the other fields took their defaults
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(level->set_size(1, 200, 50), S_OK);

  ASSERT_EQ(m.connect_input(pcm(2, 16)), S_OK);
  EXPECT_EQ(level->set_flags(2, 0x103), E_INVALIDARG);
  EXPECT_EQ(level->set_flags(-1, 0x103), E_INVALIDARG);
  EXPECT_EQ(level->set_flags(1, 0x103), S_OK);
  EXPECT_EQ(m.pin(1)->settings().flags, 0x103u);
  EXPECT_EQ(m.pin(1)->settings().width, 200u);
  EXPECT_EQ(m.pin(0)->settings().width, 96u);
  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(m.pin(1)->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* t = nullptr;
  ULONG got = 0;
  ASSERT_EQ(types->Next(1, &t, &got), S_OK);
  EXPECT_EQ(t->subtype, MEDIASUBTYPE_RGB24);
  EXPECT_EQ(video_width(t), 200);
  EXPECT_EQ(video_height(t), 50);
  destroy_media_type(&t);
  types->Release();
  // A size set while the channel pin exists, unconnected, is offered at once.
  EXPECT_EQ(level->set_size(0, 120, 30), S_OK);
  MediaType offered;
  ASSERT_EQ(m.pin(0)->get_media_type(1, &offered), S_OK);
  EXPECT_EQ(offered.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(video_width(&offered), 120);
  EXPECT_EQ(video_height(&offered), 30);
  // Settings of channels that do not exist survive.
  EXPECT_EQ(level->get_range(5, &range), S_OK);

  // Persistence: the number of channels with settings; Load changes nothing but the dirty flag.
  IPersistStream* ps = nullptr;
  ASSERT_EQ(m.f->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&ps)), S_OK);
  fktest::MemStream st;
  EXPECT_EQ(ps->IsDirty(), S_FALSE);
  EXPECT_EQ(ps->Save(&st, TRUE), S_OK);
  ASSERT_EQ(st.data.size(), 4u);
  EXPECT_EQ(st.data, (std::vector<uint8_t>{3, 0, 0, 0}));  // channels 0, 1 and 5
  ULARGE_INTEGER max{};
  EXPECT_EQ(ps->GetSizeMax(&max), S_OK);
  EXPECT_EQ(max.QuadPart, 4u);
  fktest::MemStream in;
  in.data = {9, 9, 9, 9};
  EXPECT_EQ(ps->Load(&in), S_OK);
  EXPECT_EQ(ps->IsDirty(), S_OK);
  EXPECT_EQ(level->get_range(5, &range), S_OK);
  EXPECT_EQ(range, -60.0f);
  ps->Release();
  level->Release();
}

// How a channel pin agrees on a type with a renderer.
TEST(AudioLevelFilter, ChannelPinConnection) {
  const MediaType rgb32_200x50(MEDIASUBTYPE_RGB32, 200, 50, 0);
  MediaType partial565(MEDIATYPE_Video, MEDIASUBTYPE_RGB565, GUID_NULL, 0, false);
  const MediaType yuy2(MEDIASUBTYPE_YUY2, 96, 96, 0);
  struct Case {
    const char* name;
    const AM_MEDIA_TYPE* given;
    MediaTypeList offered;  // what the renderer lists (empty: it lists nothing)
    std::function<bool(const AM_MEDIA_TYPE*)> accept;
    HRESULT connect_result;
    HRESULT want;
    GUID sub;
    LONG w, h;
  };
  auto all = [](const AM_MEDIA_TYPE*) { return true; };
  auto rgb32 = [](const AM_MEDIA_TYPE* t) { return t->subtype == MEDIASUBTYPE_RGB32; };
  const Case cases[] = {
      {"renderer's proposal, any size", nullptr, {rgb32_200x50}, rgb32, S_OK, S_OK, MEDIASUBTYPE_RGB32, 200, 50},
      {"own list, first type", nullptr, {}, all, S_OK, S_OK, MEDIASUBTYPE_RGB24, 96, 96},
      {"own list, past refused types", nullptr, {}, rgb32, S_OK, S_OK, MEDIASUBTYPE_RGB32, 96, 96},
      {"partial type", &partial565, {rgb32_200x50}, all, S_OK, S_OK, MEDIASUBTYPE_RGB565, 96, 96},
      {"complete type", &rgb32_200x50, {}, all, S_OK, S_OK, MEDIASUBTYPE_RGB32, 200, 50},
      {"complete type not RGB", &yuy2, {}, all, S_OK, VFW_E_TYPE_NOT_ACCEPTED, GUID_NULL, 0, 0},
      {"nothing acceptable",
       nullptr,
       {},
       [](const AM_MEDIA_TYPE*) { return false; },
       S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES,
       GUID_NULL,
       0,
       0},
      {"renderer's own failure", nullptr, {}, all, E_OUTOFMEMORY, E_OUTOFMEMORY, GUID_NULL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSink sink;
    Meter m;
    ASSERT_EQ(m.connect_input(pcm(1, 16)), S_OK);
    sink.enumerates = !c.offered.empty();
    sink.offered = c.offered;
    sink.accept = c.accept;
    sink.connect_result = c.connect_result;
    ASSERT_EQ(m.pin(0)->Connect(&sink, c.given), c.want);
    if (FAILED(c.want)) {
      EXPECT_FALSE(m.pin(0)->is_connected());
      AM_MEDIA_TYPE mt{};
      EXPECT_EQ(m.pin(0)->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
      continue;
    }
    EXPECT_EQ(sink.mt.subtype, c.sub);
    EXPECT_EQ(video_width(&sink.mt), c.w);
    EXPECT_EQ(video_height(&sink.mt), c.h);
    // Without an allocator of the renderer's the pin's own one is sized for a whole image.
    ALLOCATOR_PROPERTIES p{};
    ASSERT_NE(sink.notified, nullptr);
    ASSERT_EQ(sink.notified->GetProperties(&p), S_OK);
    EXPECT_GE(p.cbBuffer, video_sample_size(&sink.mt));
    EXPECT_GE(p.cBuffers, 1);
    // While connected the pin offers the connection type only.
    EXPECT_EQ(m.pin(0)->media_type_count(), 1);
    EXPECT_EQ(m.pin(0)->Connect(&sink, nullptr), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(m.f->Pause(), S_OK);
    EXPECT_EQ(m.pin(0)->Disconnect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(m.f->Stop(), S_OK);
    m.disconnect_channel(0, sink);
    EXPECT_EQ(m.pin(0)->media_type_count(), 4);
  }
}

TEST(AudioLevelFilter, MetersOncePerSecondAndDrawsEachChannel) {
  ImageSink left, right;
  Meter m;
  ASSERT_EQ(m.connect_input(pcm(2, 16)), S_OK);
  ASSERT_EQ(m.connect_channel(0, left), S_OK);
  // The right renderer asks for 200 x 50: the image follows the connection, the bar's
  // orientation the settings (96 x 96: vertical).
  ASSERT_EQ(m.connect_channel(1, right, 200, 50), S_OK);
  ASSERT_EQ(m.f->Run(0), S_OK);

  // Peaks of -12 dB and -6 dB light 0.70 and 0.85 of the bar: rows 0..67 of 96 and 0..42 of 50.
  ASSERT_EQ(m.src->deliver(frames16(100, {8231, 16423}), 0, kSecond / 10), S_OK);
  ASSERT_TRUE(left.wait_images(1));
  ASSERT_TRUE(right.wait_images(1));
  const auto l0 = left.image(0), r0 = right.image(0);
  ASSERT_EQ(l0.data.size(), 96u * 96 * 4);
  EXPECT_EQ(lit_rows(l0.data), 68);
  EXPECT_EQ(rgb32_row(l0.data, 96, 67), 0xFFFFFFu);
  EXPECT_EQ(rgb32_row(l0.data, 96, 68), 0x000000u);
  ASSERT_EQ(r0.data.size(), 200u * 50 * 4);
  EXPECT_EQ(lit_rows(r0.data, 200, 50), 43);
  EXPECT_EQ(l0.time_result, S_OK);
  EXPECT_EQ(l0.start, 0);
  EXPECT_EQ(l0.stop, kSecond / 10);
  EXPECT_TRUE(l0.sync);
  EXPECT_FALSE(l0.discontinuity);
  EXPECT_FALSE(l0.preroll);
  EXPECT_FALSE(l0.media_time_set);

  // Within a second of the last metered sample nothing is metered, before it neither.
  ASSERT_EQ(m.src->deliver(frames16(100, {0, 0}), kSecond / 2, kSecond / 2 + kSecond / 10), S_OK);
  ASSERT_EQ(m.src->deliver(frames16(100, {0, 0}), -kSecond, -kSecond + 1), S_OK);
  // A second later the silent left channel lights its first row only.
  ASSERT_EQ(m.src->deliver(frames16(100, {0, 16423}), kSecond, kSecond + kSecond / 10), S_OK);
  ASSERT_TRUE(left.wait_images(2));
  ASSERT_TRUE(right.wait_images(2));
  EXPECT_EQ(left.images(), 2u);
  EXPECT_EQ(left.image(1).start, kSecond);
  EXPECT_EQ(lit_rows(left.image(1).data), 1);
  EXPECT_EQ(lit_rows(right.image(1).data, 200, 50), 43);

  ASSERT_EQ(m.f->Stop(), S_OK);
  EXPECT_EQ(m.src->deliver(frames16(100, {0, 0}), 3 * kSecond, 3 * kSecond + 1), VFW_E_WRONG_STATE);

  // A new run meters from its first sample, although its time stamps begin again at 0.
  ASSERT_EQ(m.f->Run(0), S_OK);
  ASSERT_EQ(m.src->deliver(frames16(100, {8231, 0}), 0, kSecond / 10), S_OK);
  ASSERT_TRUE(left.wait_images(3));
  EXPECT_EQ(left.image(2).start, 0);
  EXPECT_EQ(lit_rows(left.image(2).data), 68);
  ASSERT_EQ(m.f->Stop(), S_OK);
  m.disconnect_channel(0, left);
  m.disconnect_channel(1, right);
}

// The level each sample size gives: 8 and 16 bits are measured, anything else is silence
// (and formats below 8 bits per sample are not measured at all).
TEST(AudioLevelFilter, LevelOfEachSampleFormat) {
  struct Case {
    int bits;
    std::vector<uint8_t> data;  // mono
    float want;
  };
  const Case cases[] = {
      {16, frames16(8, {8231}), 0.70f},
      {8, {128, 200, 56, 128}, 1.0f + 20.0f * std::log10(72.0f / 128) / 40},
      {8, {128, 128}, 0.0f},
      {24, {0, 0, 0x40, 0, 0, 0xC0}, 0.0f},
      {4, {0xFF, 0x77}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    ImageSink sink;
    Meter m;
    ASSERT_EQ(m.connect_input(pcm(1, c.bits)), S_OK);
    ASSERT_EQ(m.connect_channel(0, sink), S_OK);
    ASSERT_EQ(m.f->Run(0), S_OK);
    ASSERT_EQ(m.src->deliver(c.data, 0, 100), S_OK);
    EXPECT_NEAR(m.pin(0)->level(), c.want, 1e-4);
    if (c.bits >= 8) {
      EXPECT_TRUE(sink.wait_images(1));
    }
    ASSERT_EQ(m.f->Stop(), S_OK);
    m.disconnect_channel(0, sink);
  }
}

TEST(AudioLevelFilter, StreamControlReachesTheRenderers) {
  ImageSink right;
  Meter m;
  EXPECT_EQ(m.f->input().EndOfStream(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(m.f->input().ReceiveCanBlock(), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(m.connect_input(pcm(2, 16)), S_OK);
  EXPECT_EQ(m.f->input().EndOfStream(), S_OK);  // no channel pin connected
  right.eos_result = E_ABORT;
  ASSERT_EQ(m.connect_channel(1, right), S_OK);
  EXPECT_EQ(m.f->input().EndOfStream(), E_ABORT);
  EXPECT_EQ(m.f->input().ReceiveCanBlock(), S_FALSE);
  EXPECT_EQ(m.f->input().QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);
  IMediaSeeking* seek = nullptr;
  ASSERT_EQ(m.pin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
  LONGLONG d = 0;
  EXPECT_EQ(seek->GetDuration(&d), E_NOINTERFACE);  // the source has no seeking
  seek->Release();
  m.disconnect_channel(1, right);
}

// A renderer without an allocator of its own gets the pin's: the worker's GetBuffer then must
// not need the filter lock, which Stop holds while it waits for the worker.
TEST(AudioLevelFilter, StopWhileTheWorkerDrawsIntoItsOwnAllocator) {
  ImageSink sink;
  Meter m;
  ASSERT_EQ(m.connect_input(pcm(1, 16)), S_OK);
  ASSERT_EQ(m.connect_channel(0, sink), S_OK);
  ASSERT_EQ(m.f->Run(0), S_OK);
  sink.close_gate();
  ASSERT_EQ(m.src->deliver(frames16(8, {1000}), 0, 100), S_OK);
  ASSERT_TRUE(sink.wait_in_receive());
  // The next image request waits for the worker, which waits in the renderer.
  std::atomic<bool> delivered{false};
  std::thread streaming([&] {
    m.src->deliver(frames16(8, {2000}), kSecond, kSecond + 100);
    delivered = true;
  });
  // Once the streaming thread holds the streaming lock, nothing but the worker stands between
  // it and its wait for the worker (it takes no other lock on the way).
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return held_elsewhere(m.f->streaming_lock().handle()); }));
  std::atomic<bool> stopped{false};
  std::thread control([&] {
    m.f->Stop();
    stopped = true;
  });
  // Nothing else takes the filter lock now: once it is held, Stop holds it.
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return held_elsewhere(m.f->lock()); }));
  EXPECT_FALSE(delivered);  // the streaming thread still waits for the worker
  sink.open_gate();         // the worker goes on to the next image
  finishes_within(vtl::testing::kHangTimeout, "Stop", [&] {
    control.join();
    streaming.join();
  });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(m.pin(0)->worker_running());
  m.disconnect_channel(0, sink);
}

// A renderer that holds every buffer of its allocator: the worker waits in GetBuffer, and a
// streaming thread waits for the worker; Stop must still end both waits.
TEST(AudioLevelFilter, StopWhileTheRendererHoldsEveryBuffer) {
  ImageSink sink;
  Meter m;
  ASSERT_EQ(m.connect_input(pcm(1, 16)), S_OK);
  vtl::dshow::MemAllocator* pool = vtl::dshow::MemAllocator::Create();
  sink.offer_allocator = pool;
  sink.has_requirements = true;
  sink.requirements = {1, -1, -1, -1};
  sink.hold_samples = true;
  ASSERT_EQ(m.connect_channel(0, sink), S_OK);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_EQ(pool->GetProperties(&p), S_OK);
  ASSERT_EQ(p.cBuffers, 1);
  ASSERT_EQ(m.f->Run(0), S_OK);
  ASSERT_EQ(m.src->deliver(frames16(8, {1000}), 0, 100), S_OK);
  ASSERT_TRUE(sink.wait_images(1));
  ASSERT_EQ(m.src->deliver(frames16(8, {2000}), kSecond, kSecond + 100), S_OK);  // worker: GetBuffer waits
  std::atomic<bool> delivered{false};
  std::thread streaming([&] {
    m.src->deliver(frames16(8, {3000}), 2 * kSecond, 2 * kSecond + 100);
    delivered = true;
  });
  // The streaming thread in the streaming lock is on its way to the wait for the worker, with
  // no other lock to take.
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return held_elsewhere(m.f->streaming_lock().handle()); }));
  EXPECT_FALSE(delivered);
  finishes_within(vtl::testing::kHangTimeout, "Stop", [&] {
    EXPECT_EQ(m.f->Stop(), S_OK);
    streaming.join();
  });
  EXPECT_EQ(sink.images(), 1u);
  sink.release_held();
  m.disconnect_channel(0, sink);
  sink.offer_allocator = nullptr;
  pool->Release();
}

// References to a channel pin, including the samples of its own allocator that a renderer
// still holds, keep the filter alive; the last one lets both go.
TEST(AudioLevelFilter, ChannelPinsAndTheirSamplesKeepTheFilterAlive) {
  ImageSink sink;
  Meter m;
  ASSERT_EQ(m.connect_input(pcm(2, 16)), S_OK);
  sink.hold_samples = true;
  ASSERT_EQ(m.connect_channel(0, sink), S_OK);
  ASSERT_EQ(m.f->Run(0), S_OK);
  ASSERT_EQ(m.src->deliver(frames16(8, {1000, 1000}), 0, 100), S_OK);
  ASSERT_TRUE(sink.wait_images(1));
  ASSERT_EQ(m.f->Stop(), S_OK);
  IPin* channel1 = nullptr;
  ASSERT_EQ(m.f->FindPin(L"Channel 1", &channel1), S_OK);
  m.disconnect_channel(0, sink);
  ASSERT_EQ(m.f->input().Disconnect(), S_OK);
  delete m.src;
  m.src = nullptr;
  m.f->Release();
  m.f = nullptr;
  EXPECT_EQ(m.modules, 1) << "the held sample and pin keep the filter";

  sink.release_held();  // hands the buffer back to the pin's allocator
  EXPECT_EQ(m.modules, 1);
  PIN_INFO info{};
  ASSERT_EQ(channel1->QueryPinInfo(&info), S_OK);
  ASSERT_NE(info.pFilter, nullptr);
  CLSID id{};
  EXPECT_EQ(info.pFilter->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_FilterAudioLevel);
  info.pFilter->Release();
  channel1->Release();
  EXPECT_EQ(m.modules, 0);
}

}  // namespace
