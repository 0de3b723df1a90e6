// The preview pin and its delivery thread: a blocked renderer never holds up the encoder,
// the preview shows the decoded picture (with the alpha plane for 32-bit output), and the
// statistics intervals come from "custom.ini".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "zktmux_testing/media_fixtures.h"
#include "filter_rig.h"
#include "vtl_testing/wait.h"

namespace {

using namespace vp6test;

// A renderer whose Receive blocks until the test opens it. Pictures arrive on the pin's
// delivery thread, so the test reads copies of them.
class BlockingSink : public fktest::TestSink {
 public:
  HRESULT Receive(IMediaSample* s) override {
    std::unique_lock<std::mutex> l(m_);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    pictures_.emplace_back(p, p + s->GetActualDataLength());
    timed_.push_back(s->GetTime(nullptr, nullptr) == S_OK);
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return S_OK;
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n pictures arrived (the time-out only catches hangs); returns the count.
  size_t wait_for(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, vtl::testing::kHangTimeout, [&] { return pictures_.size() >= n; });
    return pictures_.size();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return pictures_.size();
  }
  std::vector<uint8_t> picture(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return pictures_.at(i);
  }
  bool timed(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return timed_.at(i);
  }

 private:
  std::vector<std::vector<uint8_t>> pictures_;
  std::vector<bool> timed_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The encoder with a renderer that can block on its preview pin.
struct PreviewRig : fktest::EncoderRig<vtl::vp6filter::FilterZktEncVP6, BlockingSink> {
  PreviewRig(LONG width, LONG height, const GUID& in_sub, const GUID& preview_sub, bool alpha = false)
      : EncoderRig(width, height) {
    f = new vtl::vp6filter::FilterZktEncVP6(&modules, nullptr, &SpyDriver);
    Log().clear();
    connect(MediaType(in_sub, width, height, 400000), FrameBytes(in_sub, width, height), false);
    if (alpha) {
      EXPECT_EQ(f->settings_interface()->set_AlphaEnabled(1), S_OK);
    }
    MediaType pt(preview_sub, width, height, 400000);
    connect_outputs_now(true, &pt);
  }
  // A renderer blocked inside Receive lets go before the rig stops the filter.
  ~PreviewRig() { preview.open(); }
};

TEST(Vp6FilterPreview, BlockedRendererNeverHoldsUpTheEncoder) {
  PreviewRig r(64, 48, MEDIASUBTYPE_YV12, MEDIASUBTYPE_YV12);
  ASSERT_TRUE(r.f->preview_pin().thread_running());
  ASSERT_EQ(r.f->Run(0), S_OK);
  std::vector<uint8_t> yuv;
  auto frame = [&](int n) {
    vtl::vp6::GenerateTestFrame(64, 48, n, &yuv);
    return r.src.deliver(yuv, n * 400000LL, (n + 1) * 400000LL);
  };
  ASSERT_EQ(frame(0), S_OK);
  ASSERT_EQ(r.preview.wait_for(1), 1u);  // the renderer now blocks inside Receive
  for (int i = 1; i < 20; ++i) ASSERT_EQ(frame(i), S_OK);
  EXPECT_EQ(r.sink.samples.size(), 20u) << "every frame was encoded and delivered";
  EXPECT_TRUE(r.f->preview_pin().has_pending()) << "one decoded picture waits";
  EXPECT_EQ(r.preview.count(), 1u);
  r.preview.open();
  EXPECT_EQ(r.preview.wait_for(2), 2u);                        // the waiting picture
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a picture that must not come
  EXPECT_EQ(r.preview.count(), 2u) << "nothing was queued behind it";
  ASSERT_EQ(frame(20), S_OK);
  EXPECT_EQ(r.preview.wait_for(3), 3u);  // the next frame produced afterwards
  EXPECT_FALSE(r.preview.timed(0)) << "preview samples carry no time stamps";
  // The preview is the decoded picture: close to the source of its frame.
  vtl::vp6::GenerateTestFrame(64, 48, 20, &yuv);
  const std::vector<uint8_t> pic = r.preview.picture(2);
  ASSERT_EQ(pic.size(), yuv.size());
  double diff = 0;
  for (size_t i = 0; i < 64 * 48; ++i) diff += std::abs(int(pic[i]) - int(yuv[i]));
  EXPECT_LT(diff / (64 * 48), 12.0);
}

TEST(Vp6FilterPreview, AlphaPlaneReachesThe32BitPreview) {
  PreviewRig r(64, 48, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB32, true);
  ASSERT_EQ(r.sink.mt.subtype, MEDIASUBTYPE_ZKT5);
  // The source is an ordinary bottom-up bitmap.
  ASSERT_EQ(r.f->settings_interface()->set_TopDown(0), S_OK);
  ASSERT_EQ(r.f->Run(0), S_OK);
  r.preview.open();
  // Bright and opaque upper half, dark and transparent lower half.
  std::vector<uint8_t> rgba(64 * 48 * 4, 128);
  for (int row = 0; row < 48; ++row) {
    const bool upper = row < 24;  // picture row, top first
    const int stored = 47 - row;
    for (int x = 0; x < 64; ++x) {
      uint8_t* px = &rgba[(stored * 64 + x) * 4];
      px[0] = px[1] = px[2] = upper ? 220 : 30;
      px[3] = upper ? 255 : 0;
    }
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.src.deliver(rgba, i * 400000LL, (i + 1) * 400000LL), S_OK);
  ASSERT_GE(r.preview.wait_for(1), 1u);
  const std::vector<uint8_t> pic = r.preview.picture(0);
  ASSERT_EQ(pic.size(), 64u * 48u * 4u);
  // The preview is asked for top-down: its first row is the top of the picture.
  double top = 0, bottom = 0, top_luma = 0, bottom_luma = 0;
  for (int x = 0; x < 64; ++x) {
    top += pic[(4 * 64 + x) * 4 + 3];
    bottom += pic[(43 * 64 + x) * 4 + 3];
    top_luma += pic[(4 * 64 + x) * 4 + 1];
    bottom_luma += pic[(43 * 64 + x) * 4 + 1];
  }
  EXPECT_GT(top_luma / 64, 150.0);
  EXPECT_LT(bottom_luma / 64, 100.0);
  EXPECT_GT(top / 64, 200.0);
  EXPECT_LT(bottom / 64, 55.0);
}

TEST(Vp6FilterPreview, EveryPreviewFormatShowsThePictureUpright) {
  struct Case {
    const GUID* sub;
    LONG row_bytes;
    int luma_offset;  // of the first pixel's luma (or green) byte in a row
  };
  const Case cases[] = {{&MEDIASUBTYPE_YV12, 64, 0},  {&MEDIASUBTYPE_I420, 64, 0},   {&MEDIASUBTYPE_YUY2, 128, 0},
                        {&MEDIASUBTYPE_UYVY, 128, 1}, {&MEDIASUBTYPE_RGB24, 192, 1}, {&MEDIASUBTYPE_RGB32, 256, 1}};
  // Bright upper half, dark lower half.
  std::vector<uint8_t> yuv(64 * 48 * 3 / 2, 128);
  for (int row = 0; row < 48; ++row) std::memset(&yuv[row * 64], row < 24 ? 200 : 40, 64);
  for (const Case& c : cases) {
    PreviewRig r(64, 48, MEDIASUBTYPE_YV12, *c.sub);
    ASSERT_TRUE(r.f->preview_pin().is_connected());
    r.preview.open();
    ASSERT_EQ(r.f->Run(0), S_OK);
    ASSERT_EQ(r.src.deliver(yuv, 0, 400000), S_OK);
    ASSERT_EQ(r.preview.wait_for(1), 1u);
    const std::vector<uint8_t> pic = r.preview.picture(0);
    ASSERT_GE(pic.size(), static_cast<size_t>(c.row_bytes * 48));
    const int top = pic[4 * c.row_bytes + c.luma_offset], bottom = pic[43 * c.row_bytes + c.luma_offset];
    EXPECT_GT(top, 150) << subtype_fourcc(*c.sub);
    EXPECT_LT(bottom, 90) << subtype_fourcc(*c.sub);
  }
}

TEST(Vp6FilterPreview, CustomIniSetsTheStatisticsIntervals) {
  fixtures::TempDir dir;
  struct Case {
    const char* text;  // null: no file
    double log_duration, session;
  };
  const Case cases[] = {
      {nullptr, 60, 600},
      {"[vp6_settings]\nLOGDURATION=0\n", 60, 600},
      {"[vp6_settings]\nLOGDURATION=15\nSESSION=30\n", 15, 30},
      {"[other]\nLOGDURATION=15\n[VP6_Settings]\n session = abc \n", 60, 600},
      {"[vp6_settings]\nSESSION=45\n", 60, 45},
  };
  for (const Case& c : cases) {
    std::remove(dir.File("custom.ini").c_str());
    if (c.text) std::ofstream(dir.File("custom.ini")) << c.text;
    double log_duration = 60, session = 600;
    vtl::vp6filter::read_custom_ini(std::wstring(dir.path.begin(), dir.path.end()), &log_duration, &session);
    EXPECT_EQ(log_duration, c.log_duration) << (c.text ? c.text : "no file");
    EXPECT_EQ(session, c.session) << (c.text ? c.text : "no file");
  }
  // The input pin reads it at its first frame.
  std::ofstream(dir.File("custom.ini")) << "[vp6_settings]\nLOGDURATION=5\nSESSION=1\n";
  Rig rig;
  rig.f->in_pin().set_ini_folder(std::wstring(dir.path.begin(), dir.path.end()));
  ASSERT_EQ(rig.f->Run(0), S_OK);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.frame(i), S_OK);
  EXPECT_EQ(rig.f->in_pin().log_duration(), 5);
  EXPECT_EQ(rig.f->in_pin().session(), 0) << "the summary was written after one second";
  EXPECT_EQ(rig.f->in_pin().totals().frames, 30u);
  EXPECT_EQ(rig.f->in_pin().totals().out_frames + rig.f->in_pin().totals().dropped, 30u);
}

}  // namespace
