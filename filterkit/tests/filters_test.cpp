/*
 * Pushes pseudo-random frames through the crop, packed-to-YV12, deinterlace, resize and preview
 * filters and compares the delivered bytes with references built by hand or by the plain
 * conversion routines. A test usually applies the settings first, connects the input and then the
 * output, runs the filter and delivers a frame, because output types are derived from both the
 * settings and the connected input. Other tests pin down which types and settings are refused, and
 * at which of these stages. The last test links five filters in a row and repeats their work step
 * by step on plain buffers. The table of YV12 converters is shared by the whole process, so a test
 * that changes it has to restore it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ffmpeg_util.h"
#include "filterkit/cpu.h"
#include "filterkit/diagnostics.h"
#include "filterkit/filters.h"
#include "filterkit/yv12_converters.h"
#include "filter_rig.h"

using namespace vtl::filterkit;
using fktest::Rig;
using fktest::TestSink;
using fktest::TestSource;
using fktest::video;

namespace {

// Keeps the low byte of each generator output. A given seed yields the same bytes on every run, so
// a failing comparison can be repeated.
std::vector<uint8_t> random_frame(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reference crop of a packed or planar picture (planes one after the other).
std::vector<uint8_t> crop_ref(const std::vector<uint8_t>& in, const GUID& sub, int w, int h, int l, int t, int r,
                              int b) {
  std::vector<uint8_t> out;
  // What is left after the margins. An I420 picture of 64x48 with margins 2, 4, 6, 8 leaves 56x36.
  int ow = w - l - r, oh = h - t - b;
  if (is_planar_yuv(sub)) {
    // Chroma is reduced by this factor in both directions: 4 for YVU9, 2 for the other planar
    // types.
    int f = sub == MEDIASUBTYPE_YVU9 ? 4 : 2;
    for (int y = 0; y < oh; ++y) out.insert(out.end(), &in[(t + y) * w + l], &in[(t + y) * w + l] + ow);
    size_t off = static_cast<size_t>(w) * h;
    // Both chroma planes have the same size and are cropped alike, so it does not matter here
    // whether U or V comes first.
    for (int p = 0; p < 2; ++p) {
      for (int y = 0; y < oh / f; ++y) {
        // The margins shrink with the plane, so they must be multiples of f or the chroma would
        // shift against the luma. For I420 at 64x48 with left 2 and top 4, the first plane starts
        // at 3072 and the copy at 3072 + 2 * 32 + 1 = 3137.
        const uint8_t* s = &in[off + (t / f + y) * (w / f) + l / f];
        out.insert(out.end(), s, s + ow / f);
      }
      off += static_cast<size_t>(w / f) * (h / f);
    }
    return out;
  }
  // This is in bits, hence the divisions by 8 below. A left margin of 3 in RGB24 skips 24 * 3 / 8
  // = 9 bytes of each row.
  int bpp = subtype_bit_count(sub);
  int ss = row_bytes(sub, w), ds = row_bytes(sub, ow);
  // Output rows are ds bytes apart, which may be more than the picture bytes copied into them. The
  // zero fill gives any such padding a defined value.
  out.assign(static_cast<size_t>(ds) * oh, 0);
  for (int y = 0; y < oh; ++y)
    std::memcpy(&out[y * ds], &in[(t + y) * ss + bpp * l / 8], static_cast<size_t>(bpp * ow / 8));
  return out;
}

// The input size, then the margins in the order set_crop takes them: left, top, right, bottom.
struct CropCase {
  const GUID* sub;
  int w, h, l, t, r, b;
};

TEST(Crop, PicturesOfEveryFamily) {
  // Margins respect each layout's chroma grid: even for YV12 and I420, multiples of 4 for YVU9,
  // even only horizontally for YUY2. The RGB types have no shared chroma, so odd margins and odd
  // widths are used there.
  const CropCase cases[] = {{&MEDIASUBTYPE_YV12, 320, 240, 8, 0, 8, 0}, {&MEDIASUBTYPE_I420, 64, 48, 2, 4, 6, 8},
                            {&MEDIASUBTYPE_YUY2, 34, 9, 2, 1, 4, 3},    {&MEDIASUBTYPE_RGB24, 31, 9, 3, 1, 2, 1},
                            {&MEDIASUBTYPE_RGB32, 17, 5, 1, 0, 0, 2},   {&MEDIASUBTYPE_YVU9, 32, 16, 4, 4, 8, 0},
                            {&MEDIASUBTYPE_RGB565, 21, 3, 5, 1, 1, 1}};
  for (const auto& c : cases) {
    Rig<FilterCrop> rig(&CreateInstance_Crop);
    // Set before connecting, because the type offered to the sink is already reduced by the
    // margins.
    ASSERT_EQ(rig.f->set_crop(c.l, c.t, c.r, c.b), S_OK);
    MediaType in = video(*c.sub, c.w, c.h);
    ASSERT_EQ(rig.connect(in), S_OK) << c.w;
    const MediaType& out = rig.sink.mt;
    EXPECT_EQ(video_width(&out), c.w - c.l - c.r);
    EXPECT_EQ(video_height(&out), c.h - c.t - c.b);
    // The widths in the table all differ, so using the width as seed gives each case its own
    // content.
    auto frame = random_frame(static_cast<size_t>(video_sample_size(&in)), static_cast<unsigned>(c.w));
    auto got = rig.process(frame);
    auto expect = crop_ref(frame, *c.sub, c.w, c.h, c.l, c.t, c.r, c.b);
    ASSERT_EQ(got.size(), static_cast<size_t>(video_sample_size(&out)));
    if (is_rgb_subtype(*c.sub)) {  // row padding of the output is not written
      // ds is the distance between rows and n the picture bytes in one. The RGB565 case leaves 21
      // - 5 - 1 = 15 pixels, so n is 16 * 15 / 8 = 30.
      int ds = row_bytes(*c.sub, c.w - c.l - c.r), n = subtype_bit_count(*c.sub) * (c.w - c.l - c.r) / 8;
      for (int y = 0; y < c.h - c.t - c.b; ++y)
        ASSERT_TRUE(std::equal(got.begin() + y * ds, got.begin() + y * ds + n, expect.begin() + y * ds)) << y;
    } else {
      // YVU9's nominal image size (9 bits per pixel) is a little larger than its planes.
      ASSERT_GE(got.size(), expect.size());
      // Cut down to the planes so that the two vectors can be compared whole.
      got.resize(expect.size());
      ASSERT_EQ(got, expect) << c.w << "x" << c.h;
    }
  }
}

TEST(Crop, ProposalSizeAndSampleFlags) {
  Rig<FilterCrop> rig(&CreateInstance_Crop);
  rig.f->set_crop(8, 0, 8, 0);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YV12, 320, 240)), S_OK);
  // 320 - 8 - 8 = 304 pixels by 240 rows at 12 bits each: 304 * 240 * 3 / 2 = 109440.
  EXPECT_EQ(bitmap_info_header(&rig.sink.mt)->biSizeImage, 109440u);
  std::vector<uint8_t> frame(115200, 9);
  ASSERT_EQ(rig.src->deliver(frame, 100, 200, true, true, false), S_OK);
  const auto& s = rig.sink.samples.back();
  EXPECT_TRUE(s.sync);
  EXPECT_FALSE(s.preroll);
  EXPECT_TRUE(s.discontinuity);
  EXPECT_FALSE(s.media_time_set);
  EXPECT_EQ(s.start, 100);
  EXPECT_EQ(s.stop, 200);
  // A frame without times must come out without times, and not with the 100 to 200 of the frame
  // before.
  ASSERT_EQ(rig.src->deliver(frame, 0, 0, false, false, false, false), S_OK);
  EXPECT_EQ(rig.sink.samples.back().time_result, VFW_E_SAMPLE_TIME_NOT_SET);
}

TEST(Crop, MarginRulesAndBadMargins) {
  struct Case {
    const GUID* sub;
    LONG l, t, r, b;
    HRESULT expect;
  };
  // Refused are margins that split a chroma sample (1 for YV12, 1 across for YUY2, 2 for YVU9) and
  // margins that use up the picture: 20 + 20 exceeds the width of 32, and 16 + 16 leaves no rows.
  // YUY2 shares chroma only along a row, so odd top and bottom margins pass.
  const Case cases[] = {{&MEDIASUBTYPE_YV12, 1, 0, 0, 0, VFW_E_TYPE_NOT_ACCEPTED},
                        {&MEDIASUBTYPE_YUY2, 1, 0, 0, 0, VFW_E_TYPE_NOT_ACCEPTED},
                        {&MEDIASUBTYPE_YUY2, 0, 1, 0, 3, S_OK},
                        {&MEDIASUBTYPE_YVU9, 2, 0, 2, 0, VFW_E_TYPE_NOT_ACCEPTED},
                        {&MEDIASUBTYPE_RGB24, 1, 1, 1, 1, S_OK},
                        {&MEDIASUBTYPE_RGB24, 20, 0, 20, 0, VFW_E_TYPE_NOT_ACCEPTED},  // nothing left
                        {&MEDIASUBTYPE_YV12, 0, 16, 0, 16, VFW_E_TYPE_NOT_ACCEPTED}};
  for (const auto& c : cases) {
    Rig<FilterCrop> rig(&CreateInstance_Crop);
    // Margins that do not suit the format are still stored here, and the input still connects. The
    // refusal comes only when the output is connected, once both the margins and the format are
    // known.
    ASSERT_EQ(rig.f->set_crop(c.l, c.t, c.r, c.b), S_OK);
    MediaType in = video(*c.sub, 32, 32);
    ASSERT_EQ(rig.connect_input(in), S_OK);
    MediaType out = video(*c.sub, 32 - c.l - c.r, 32 - c.t - c.b);
    EXPECT_EQ(rig.f->output().Connect(&rig.sink, &out), c.expect) << c.l << c.t << c.r << c.b;
    // In the accepted cases both ends are now connected, so both must be released before the
    // second attempt, which leaves the choice of type to the filter.
    rig.f->output().Disconnect();
    rig.sink.Disconnect();
    EXPECT_EQ(rig.f->output().Connect(&rig.sink, nullptr), c.expect);  // the proposal too
  }
  Rig<FilterCrop> rig(&CreateInstance_Crop);
  // A negative margin fits no format, so it is refused at once and not left for the connection.
  EXPECT_EQ(rig.f->set_crop(-2, 0, 0, 0), E_INVALIDARG);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_YV12, 32, 32)), S_OK);
  MediaType wrong = video(MEDIASUBTYPE_YV12, 32, 30);  // not the input minus the margins
  EXPECT_EQ(rig.f->output().Connect(&rig.sink, &wrong), VFW_E_TYPE_NOT_ACCEPTED);
}

// ----------------------------------------------------------------- packed to YV12

TEST(PackedToYv12, Yuy2LayoutAndPlaneOrder) {
  for (const GUID* out_sub : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420}) {
    Rig<FilterYUV12> rig(&CreateInstance_YUV12);
    rig.f->set_output_subtype(*out_sub);
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YUY2, 320, 240)), S_OK);
    EXPECT_EQ(rig.sink.mt.subtype, *out_sub);
    // Choosing a subtype reduces the offered list to that one entry. Without a choice it has
    // three, as the next test shows.
    EXPECT_EQ(rig.f->output().media_types().size(), 1u);
    auto frame = random_frame(320 * 240 * 2, 4);
    auto got = rig.process(frame);
    // 76800 luma bytes and two chroma planes of 160 * 120 = 19200.
    ASSERT_EQ(got.size(), 115200u);
    std::vector<uint8_t> y(76800), u(19200), v(19200);
    yuy2_to_yv12_c(frame.data(), 320, 240, y.data(), u.data(), v.data(), 640, 320);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), got.begin()));
    // YV12 stores V before U and I420 stores U before V. The chroma planes therefore start at
    // 76800 and at 76800 + 19200 = 96000 in both, with their contents exchanged.
    const auto& first = *out_sub == MEDIASUBTYPE_YV12 ? v : u;
    const auto& second = *out_sub == MEDIASUBTYPE_YV12 ? u : v;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin() + 76800));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + 96000));
  }
}

TEST(PackedToYv12, OutputListFollowsTheInput) {
  Rig<FilterYUV12> rig(&CreateInstance_YUV12);
  // The three subtypes are on offer before there is an input. Connecting one keeps the subtypes
  // and gives the entries the input's size.
  EXPECT_EQ(rig.f->output().media_types().size(), 3u);
  EXPECT_EQ(rig.f->output().media_types()[0].subtype, MEDIASUBTYPE_YV12);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_UYVY, 64, 32)), S_OK);
  const auto& list = rig.f->output().media_types();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(video_width(&list[1]), 64);
  EXPECT_EQ(list[2].subtype, MEDIASUBTYPE_IYUV);
  GUID g{};
  rig.f->get_input_subtype(&g);
  EXPECT_EQ(g, MEDIASUBTYPE_UYVY);
  MediaType other = video(MEDIASUBTYPE_YV12, 64, 30);
  EXPECT_EQ(rig.f->output().QueryAccept(&other), S_FALSE);  // not the input size
}

TEST(PackedToYv12, RgbOrientationAndNarrowPackedWidths) {
  struct Case {
    const GUID* sub;
    int w, h;
    bool bottom_up;
  };
  // Widths 16 and 352 are multiples of 16, while 30, 36 and 360 are not, so rows that leave a
  // remainder are covered as well.
  const Case cases[] = {{&MEDIASUBTYPE_RGB24, 30, 10, true}, {&MEDIASUBTYPE_RGB32, 30, 10, false},
                        {&MEDIASUBTYPE_RGB32, 16, 4, true},  {&MEDIASUBTYPE_UYVY, 36, 6, false},
                        {&MEDIASUBTYPE_YVYU, 360, 4, false}, {&MEDIASUBTYPE_YVYU, 352, 4, false}};
  for (const auto& c : cases) {
    Rig<FilterYUV12> rig(&CreateInstance_YUV12);
    // In a bitmap header a positive height means the bottom row is stored first and a negative one
    // the top row first.
    MediaType in = video(*c.sub, c.w, c.bottom_up ? c.h : -c.h);
    ASSERT_EQ(rig.connect(in), S_OK);
    auto frame = random_frame(static_cast<size_t>(video_sample_size(&in)), 7);
    auto got = rig.process(frame);
    const int w = c.w, h = c.h;
    ASSERT_EQ(got.size(), static_cast<size_t>(w * h * 3 / 2));
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    if (is_rgb_subtype(*c.sub)) {
      int bpp = *c.sub == MEDIASUBTYPE_RGB32 ? 4 : 3, stride = row_bytes(*c.sub, w);
      // The plain routines are handed the top row first, so a bottom-up frame is turned over
      // beforehand: with 10 rows, row 0 is taken from row 9.
      std::vector<uint8_t> upright(frame.size());
      for (int r = 0; r < h; ++r)
        std::memcpy(&upright[r * stride], &frame[(c.bottom_up ? h - 1 - r : r) * stride], static_cast<size_t>(stride));
      (bpp == 4 ? rgb32_to_yv12_c : rgb24_to_yv12_c)(upright.data(), w, h, y.data(), u.data(), v.data(), stride, w);
    } else if (*c.sub == MEDIASUBTYPE_UYVY) {
      uyvy_to_yv12_c(frame.data(), w, h, y.data(), u.data(), v.data(), w * 2, w);
    } else {  // YVYU: the YUY2 routine with the chroma planes exchanged
      yuy2_to_yv12_c(frame.data(), w, h, y.data(), v.data(), u.data(), w * 2, w);
    }
    EXPECT_TRUE(std::equal(y.begin(), y.end(), got.begin())) << w;
    // No output subtype was set, so the result has the layout of the first list entry, YV12: V
    // directly after the luma, then U.
    EXPECT_TRUE(std::equal(v.begin(), v.end(), got.begin() + w * h)) << w;
    EXPECT_TRUE(std::equal(u.begin(), u.end(), got.begin() + w * h + w * h / 4)) << w;
  }
}

TEST(PackedToYv12, PlainSetGivesTheSamePictures) {
  {
    // Must be in force before the filter is created, as the next check expects the plain routine
    // to be installed by then. Being declared first, it also outlives the rig.
    vtl::cpu::ScopedFeatureMask plain(0);
    Rig<FilterYUV12> rig(&CreateInstance_YUV12);
    EXPECT_EQ(to_yv12_converters.yuy2.load(), &yuy2_to_yv12_c);
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YUY2, 64, 8)), S_OK);
    auto frame = random_frame(64 * 8 * 2, 11);
    auto got = rig.process(frame);
    std::vector<uint8_t> ref(64 * 8 * 3 / 2);
    // The reference comes from the MMX routine, so equality shows that both sets give the same
    // bytes. Luma takes 64 * 8 = 512 bytes, V follows at 512 and U at 640.
    yuy2_to_yv12_mmx(frame.data(), 64, 8, ref.data(), ref.data() + 512 + 128, ref.data() + 512, 128, 64);
    EXPECT_EQ(got, ref);
  }
  // Runs after the block has lifted the mask, so the shared table is chosen again from the
  // unmasked features and later tests do not inherit the plain set.
  install_to_yv12_converters();
}

// ----------------------------------------------------------------- deinterlace

TEST(Deinterlace, BlendsAndKeepsFlags) {
  Rig<FilterDeinterlace> rig(&CreateInstance_Deinterlace);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YUY2, 34, 10)), S_OK);
  auto frame = random_frame(34 * 2 * 10, 3);
  ASSERT_EQ(rig.src->deliver(frame, 5, 6, true, true, false), S_OK);
  const auto& s = rig.sink.samples.back();
  std::vector<uint8_t> ref(frame.size());
  // A YUY2 row of 34 pixels is 68 bytes, and the blend works on bytes without regard to which
  // component they hold.
  deinterlace_blend_c(frame.data(), ref.data(), 68, 10, 68, 68);
  EXPECT_EQ(s.data, ref);
  EXPECT_TRUE(s.preroll);
  EXPECT_FALSE(s.sync);
  EXPECT_TRUE(s.discontinuity);
  // The mode can no longer be changed once the filter is connected and running; the next test sets
  // it before connecting and succeeds.
  EXPECT_EQ(rig.f->set_mode(3), E_UNEXPECTED);
}

TEST(Deinterlace, ColumnValuesSizesAndRefusals) {
  {
    Rig<FilterDeinterlace> rig(&CreateInstance_Deinterlace);
    EXPECT_EQ(rig.f->set_mode(5), S_OK);  // changes nothing in the pictures
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_RGB32, 1, 4), nullptr), S_OK);
    std::vector<uint8_t> frame = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 10, 20, 30, 40};
    auto got = rig.process(frame);
    // Inner rows become (above + 2 * own + below + 2) / 4, rounded down, while the first and last
    // rows stay as they are. Row 1 gives (0 + 510 + 0 + 2) / 4 = 128. Row 2 starts with (255 + 0 +
    // 10 + 2) / 4 = 66, which uses the original 255 above it and not the blended 128.
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 128, 128, 128, 128, 66, 69, 71, 74, 10, 20, 30, 40}));
  }
  {
    Rig<FilterDeinterlace> rig(&CreateInstance_Deinterlace);
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YUY2, 8, 2)), S_OK);
    auto frame = random_frame(32, 1);
    EXPECT_EQ(rig.process(frame), frame);  // two rows pass unchanged
  }
  {
    Rig<FilterDeinterlace> rig(&CreateInstance_Deinterlace);
    MediaType odd = video(MEDIASUBTYPE_YUY2, 8, 5);
    // The input takes an odd height; it is the output that refuses it, both when asked and when
    // connected.
    ASSERT_EQ(rig.connect_input(odd), S_OK);
    EXPECT_EQ(rig.f->output().QueryAccept(&odd), S_FALSE);
    EXPECT_EQ(rig.f->output().Connect(&rig.sink, &odd), VFW_E_TYPE_NOT_ACCEPTED);
  }
  {
    // YVU9: quarter-size chroma planes, each blended on its own.
    Rig<FilterDeinterlace> rig(&CreateInstance_Deinterlace);
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YVU9, 16, 8)), S_OK);
    // 128 luma bytes, then two chroma planes of 4x2, 8 bytes each, starting at 128 and 136.
    // Blending across a plane boundary would mix luma into chroma or one chroma plane into the
    // other.
    auto frame = random_frame(16 * 8 + 2 * 4 * 2, 2);
    auto got = rig.process(frame);
    std::vector<uint8_t> ref(frame.size());
    deinterlace_blend_c(frame.data(), ref.data(), 16, 8, 16, 16);
    deinterlace_blend_c(frame.data() + 128, ref.data() + 128, 4, 2, 4, 4);
    deinterlace_blend_c(frame.data() + 136, ref.data() + 136, 4, 2, 4, 4);
    EXPECT_EQ(got, ref);
  }
}

// ----------------------------------------------------------------- resize

TEST(Resize, UnsetSizeCopiesFrames) {
  Rig<FilterResize> rig(&CreateInstance_Resize);
  // Start values other than zero, so the check shows that the call really writes 0 for an
  // unconnected input.
  LONG w = -1, h = -1;
  EXPECT_EQ(rig.f->get_input_size(&w, &h), S_OK);
  EXPECT_EQ(w + h, 0);
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YV12, 64, 48)), S_OK);
  EXPECT_EQ(video_width(&rig.sink.mt), 64);
  auto frame = random_frame(64 * 48 * 3 / 2, 5);
  EXPECT_EQ(rig.process(frame), frame);
}

TEST(Resize, ScalesThreePlanesToTheConfiguredSize) {
  Rig<FilterResize> rig(&CreateInstance_Resize);
  ASSERT_EQ(rig.f->set_size(320, 240), S_OK);
  EXPECT_EQ(rig.f->IsDirty(), S_OK);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_YV12, 640, 480)), S_OK);
  // Read after the input is connected, since the entries combine the configured size with the
  // frame duration of the input.
  const auto& list = rig.f->output().media_types();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].subtype, MEDIASUBTYPE_I420);
  EXPECT_EQ(video_width(&list[0]), 320);
  EXPECT_EQ(avg_time_per_frame(&list[2]), 400000);
  ASSERT_EQ(rig.f->output().Connect(&rig.sink, nullptr), S_OK);
  // The rig's connect() would have started the filter; connecting in two steps leaves that to the
  // test.
  rig.f->Run(0);
  auto frame = random_frame(640 * 480 * 3 / 2, 8);
  auto got = rig.process(frame);
  ASSERT_EQ(got.size(), 115200u);
  // One scaler serves the luma and a second one both chroma planes, which are half as wide and
  // half as high on either side.
  PpScaler *luma = nullptr, *chroma = nullptr;
  pp_scaler_create(&luma, 2, 640, 480, 320, 240, 1);
  pp_scaler_create(&chroma, 2, 320, 240, 160, 120, 1);
  std::vector<uint8_t> ref(115200);
  pp_scaler_process(luma, frame.data(), ref.data(), 640, 320);
  // The input planes start at 0, 640 * 480 = 307200 and 307200 + 76800; the output planes at 0,
  // 320 * 240 = 76800 and 76800 + 19200 = 96000.
  pp_scaler_process(chroma, frame.data() + 307200, ref.data() + 76800, 320, 160);
  pp_scaler_process(chroma, frame.data() + 307200 + 76800, ref.data() + 96000, 320, 160);
  pp_scaler_destroy(&luma);
  pp_scaler_destroy(&chroma);
  EXPECT_EQ(got, ref);
}

TEST(Resize, SettingsAndRefusals) {
  Rig<FilterResize> rig(&CreateInstance_Resize);
  EXPECT_EQ(rig.f->set_size(0, 0), S_OK);
  EXPECT_EQ(rig.f->IsDirty(), S_FALSE);  // unchanged: not dirty
  fktest::MemStream s;
  // The stored form is 9 bytes: width and height as 32-bit little-endian numbers, then the flag.
  // 0x40, 0x01 reads as 0x0140 = 320 and 0xF0 as 240.
  s.data = {0x40, 0x01, 0, 0, 0xF0, 0, 0, 0, 7};
  ASSERT_EQ(rig.f->Load(&s), S_OK);
  LONG w = 0, h = 0;
  BYTE flag = 0;
  rig.f->get_size(&w, &h);
  rig.f->get_flag(&flag);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(flag, 7);
  // Loading counts as a change. The save below passes TRUE, which clears the dirty state.
  EXPECT_EQ(rig.f->IsDirty(), S_OK);
  fktest::MemStream out;
  ASSERT_EQ(rig.f->Save(&out, TRUE), S_OK);
  EXPECT_EQ(out.data, s.data);
  EXPECT_EQ(rig.f->IsDirty(), S_FALSE);
  ULARGE_INTEGER size{};
  rig.f->GetSizeMax(&size);
  EXPECT_EQ(size.QuadPart, 9u);
  // An odd width cannot be halved for the chroma planes, so connecting the output fails even with
  // the filter's own proposal.
  rig.f->set_size(321, 240);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_YV12, 640, 480)), S_OK);
  EXPECT_EQ(rig.f->output().Connect(&rig.sink, nullptr), VFW_E_TYPE_NOT_ACCEPTED);
  // Still possible because the output is not connected. After the successful connection below, the
  // same call returns E_UNEXPECTED.
  rig.f->set_size(320, 240);
  MediaType big = video(MEDIASUBTYPE_YV12, 640, 480);  // larger than the configured picture
  EXPECT_EQ(rig.f->output().Connect(&rig.sink, &big), VFW_E_TYPE_NOT_ACCEPTED);
  ASSERT_EQ(rig.f->output().Connect(&rig.sink, nullptr), S_OK);
  EXPECT_EQ(rig.f->set_size(100, 100), E_UNEXPECTED);
}

// ----------------------------------------------------------------- YV12 to preview

TEST(Preview, OutputListsAndNegotiation) {
  Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
  ASSERT_EQ(rig.f->output().media_types().size(), 10u);
  EXPECT_TRUE(rig.f->output().media_types()[6].pbFormat != nullptr);
  // Before an input is connected the entries already carry a format block, but with no picture
  // size in it.
  EXPECT_EQ(bitmap_info_header(&rig.f->output().media_types()[6])->biWidth, 0);
  // Preset to a real subtype, so the check proves that the call overwrites it with GUID_NULL.
  GUID g = MEDIASUBTYPE_RGB24;
  rig.f->get_input_subtype(&g);
  EXPECT_EQ(g, GUID_NULL);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_YV12, 320, 240)), S_OK);
  const auto& list = rig.f->output().media_types();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[7].subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(video_width(&list[7]), 320);
  EXPECT_EQ(avg_time_per_frame(&list[7]), 400000);
  // RGB32 is not the first entry, so the filter has to go on through its list after the sink's
  // refusals.
  rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_RGB32; };
  ASSERT_EQ(rig.f->output().Connect(&rig.sink, nullptr), S_OK);
  EXPECT_EQ(rig.sink.mt.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(rig.f->output().media_types().size(), 10u);  // the list does not shrink
  EXPECT_EQ(rig.f->set_output_subtype(MEDIASUBTYPE_RGB32), E_UNEXPECTED);
}

TEST(Preview, RendererPreferencesComeFirst) {
  Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
  ASSERT_EQ(rig.connect_input(video(MEDIASUBTYPE_YV12, 64, 32)), S_OK);
  rig.sink.enumerates = true;
  rig.sink.offered.push_back(video(MEDIASUBTYPE_YUY2, 64, 32));
  ASSERT_EQ(rig.f->output().Connect(&rig.sink, nullptr), S_OK);
  EXPECT_EQ(rig.sink.mt.subtype, MEDIASUBTYPE_YUY2);
  // A single proposal shows that the sink's own type was tried before anything from the filter's
  // list.
  ASSERT_EQ(rig.sink.proposals.size(), 1u);
}

TEST(Preview, BottomUpRgbIsWrittenUpright) {
  Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
  rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_RGB32; };
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YV12, 16, 8)), S_OK);
  // A positive height: the first output row has to be the bottom row of the picture.
  ASSERT_GT(bitmap_info_header(&rig.sink.mt)->biHeight, 0);
  auto frame = random_frame(16 * 8 * 3 / 2, 6);
  auto got = rig.process(frame);
  ASSERT_EQ(got.size(), 16u * 8 * 4);
  // Reference: the plain formulas on the picture read from its last row upwards.
  const auto& t = yv12_colour_tables();
  for (int r = 0; r < 8; ++r) {
    // Output row 0 comes from picture row 7 and chroma row 7 / 2 = 3. V starts at 128 and U at 128
    // + 32 = 160, each with 8 bytes to a row.
    int sr = 7 - r;
    for (int x = 0; x < 16; ++x) {
      int Y = t.Yt[frame[sr * 16 + x]];
      int V = frame[128 + (sr / 2) * 8 + x / 2], U = frame[128 + 32 + (sr / 2) * 8 + x / 2];
      // Blue is byte 0 and depends on U, red is byte 2 and depends on V. The sums can leave the
      // byte range, hence the clamp.
      EXPECT_EQ(got[(r * 16 + x) * 4 + 0], std::clamp(Y + t.Ub[U], 0, 255));
      EXPECT_EQ(got[(r * 16 + x) * 4 + 2], std::clamp(Y + t.Vr[V], 0, 255));
    }
  }
}

TEST(Preview, PlanarOutputsAndSpecialSamples) {
  Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
  rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_YV12; };
  ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_I420, 16, 8)), S_OK);
  auto frame = random_frame(16 * 8 * 3 / 2, 9);
  auto got = rig.process(frame);
  ASSERT_EQ(got.size(), frame.size());
  // The I420 input holds U at 128 to 159 and V at 160 to 191. The YV12 output needs the same bytes
  // with these two blocks exchanged.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 128, got.begin()));
  EXPECT_TRUE(std::equal(frame.begin() + 160, frame.end(), got.begin() + 128));  // V first
  EXPECT_TRUE(std::equal(frame.begin() + 128, frame.begin() + 160, got.begin() + 160));
  size_t n = rig.sink.samples.size();
  EXPECT_EQ(rig.src->deliver({}), S_OK);  // an empty sample: accepted, nothing delivered
  EXPECT_EQ(rig.sink.samples.size(), n);
}

TEST(Preview, OutputWithoutConverterAndShortBuffers) {
  {
    Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
    rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_YVYU; };
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YV12, 16, 8)), S_OK);
    auto frame = random_frame(16 * 8 * 3 / 2, 1);
    // A frame of the full output size, 2 bytes per pixel, is still delivered. The missing
    // conversion shows only in the counter and in the debug line.
    EXPECT_EQ(rig.process(frame).size(), 16u * 8 * 2);
    EXPECT_EQ(rig.f->unconverted_frames(), 1);
    const std::vector<std::string> lines = debug_output_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Exception caught. [void FilterYUV12Conversion::transform_()]");
  }
  {
    // A downstream allocator whose buffers are smaller than the picture: frames refused.
    Rig<FilterYUV12Conversion> rig(&CreateInstance_YUV12Conversion);
    TestSource alloc_owner;
    // One buffer of 100 bytes, where an RGB32 picture of 16x8 needs 16 * 8 * 4 = 512.
    ALLOCATOR_PROPERTIES p{1, 100, 1, 0};
    alloc_owner.own.SetProperties(&p, nullptr);
    alloc_owner.own.Commit();
    rig.sink.offer_allocator = &alloc_owner.own;
    rig.sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_RGB32; };
    ASSERT_EQ(rig.connect(video(MEDIASUBTYPE_YV12, 16, 8)), S_OK);
    EXPECT_EQ(rig.src->deliver(random_frame(192, 2)), VFW_E_BUFFER_OVERFLOW);
    EXPECT_TRUE(rig.sink.samples.empty());
    // alloc_owner is declared after the rig and so is destroyed before it. The filter and the sink
    // must let go of its allocator here, and clearing notified keeps the rig's destructor from
    // releasing it a second time.
    rig.f->Stop();
    rig.f->output().Disconnect();
    rig.sink.notified->Release();
    rig.sink.notified = nullptr;
    alloc_owner.own.Decommit();
  }
}

// ----------------------------------------------------------------- a whole chain

TEST(Chain, CaptureToPreview) {
  IBaseFilter *fd, *fy, *fc, *fr, *fp;
  ASSERT_EQ(CreateInstance_Deinterlace(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&fd)), S_OK);
  ASSERT_EQ(CreateInstance_YUV12(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&fy)), S_OK);
  ASSERT_EQ(CreateInstance_Crop(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&fc)), S_OK);
  ASSERT_EQ(CreateInstance_Resize(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&fr)), S_OK);
  ASSERT_EQ(CreateInstance_YUV12Conversion(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&fp)), S_OK);
  // The casts add no references. Each filter keeps the one from its creation, which the last line
  // of the test gives back.
  auto* d = dynamic_cast<FilterDeinterlace*>(fd);
  auto* y = dynamic_cast<FilterYUV12*>(fy);
  auto* c = dynamic_cast<FilterCrop*>(fc);
  auto* r = dynamic_cast<FilterResize*>(fr);
  auto* p = dynamic_cast<FilterYUV12Conversion*>(fp);
  // 176x144 less 8 on every side is 160x128, which the resizer then brings to 160x112. Both are
  // set first because the types further down the chain depend on them.
  c->set_crop(8, 8, 8, 8);
  r->set_size(160, 112);
  auto* src = new TestSource;
  TestSink sink;
  sink.accept = [](const AM_MEDIA_TYPE* m) { return m->subtype == MEDIASUBTYPE_RGB32; };
  const int W = 176, H = 144;
  MediaType in = video(MEDIASUBTYPE_YUY2, W, H);
  // Connected from the source towards the sink, since a filter can offer its output types only
  // once its input type is known.
  ASSERT_EQ(src->connect(&d->input(), in, video_sample_size(&in)), S_OK);
  ASSERT_EQ(d->output().Connect(&y->input(), nullptr), S_OK);
  ASSERT_EQ(y->output().Connect(&c->input(), nullptr), S_OK);
  ASSERT_EQ(c->output().Connect(&r->input(), nullptr), S_OK);
  ASSERT_EQ(r->output().Connect(&p->input(), nullptr), S_OK);
  ASSERT_EQ(p->output().Connect(&sink, nullptr), S_OK);
  VideoFilter* all[] = {d, y, c, r, p};
  for (auto* f : all) f->Run(0);
  auto frame = random_frame(W * H * 2, 12);
  // Times count in units of 100 ns, so each frame lasts 40 ms and the third starts at 800000. All
  // three carry the same picture, so any of them could be compared with the reference.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(src->deliver(frame, i * 400000, (i + 1) * 400000), S_OK);
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_EQ(sink.samples[2].start, 800000);
  // The same steps through the routines.
  std::vector<uint8_t> blended(frame.size());
  deinterlace_blend_c(frame.data(), blended.data(), W * 2, H, W * 2, W * 2);
  std::vector<uint8_t> yv12(W * H * 3 / 2);
  // The pointers go in as Y, U, V, while the buffer is laid out as YV12: V at 176 * 144 = 25344
  // and U at 25344 + 6336 = 31680.
  yuy2_to_yv12_c(blended.data(), W, H, yv12.data(), yv12.data() + W * H + W * H / 4, yv12.data() + W * H, W * 2, W);
  auto cropped = crop_ref(yv12, MEDIASUBTYPE_YV12, W, H, 8, 8, 8, 8);
  const int CW = W - 16, CH = H - 16;
  PpScaler *ls = nullptr, *cs = nullptr;
  // The width stays at 160 and only the rows change, from 128 to 112; in the chroma planes from 64
  // to 56.
  pp_scaler_create(&ls, 2, CW, CH, 160, 112, 1);
  pp_scaler_create(&cs, 2, CW / 2, CH / 2, 80, 56, 1);
  std::vector<uint8_t> scaled(160 * 112 * 3 / 2);
  pp_scaler_process(ls, cropped.data(), scaled.data(), CW, 160);
  pp_scaler_process(cs, cropped.data() + CW * CH, scaled.data() + 160 * 112, CW / 2, 80);
  pp_scaler_process(cs, cropped.data() + CW * CH + CW * CH / 4, scaled.data() + 160 * 112 + 80 * 56, CW / 2, 80);
  pp_scaler_destroy(&ls);
  pp_scaler_destroy(&cs);
  std::vector<uint8_t> rgb(160 * 112 * 4);
  // The plane pointers point at the last rows, 111 for luma and 55 for chroma, because the RGB32
  // output is stored bottom-up. U comes before V here, so its pointer is the later one in the YV12
  // buffer: 26800 against 22320.
  Yv12Picture pic{160,
                  112,
                  160,
                  80,
                  56,
                  80,
                  scaled.data() + 111 * 160,
                  scaled.data() + 160 * 112 + 80 * 56 + 55 * 80,
                  scaled.data() + 160 * 112 + 55 * 80,
                  nullptr,
                  0};
  find_yv12_converter(YV12_OUT_RGB32)(rgb.data(), 160 * 4, &pic);
  EXPECT_EQ(sink.samples[2].data, rgb);
  for (auto* f : all) f->Stop();
  // The sink's reference to the allocator would keep the last filter alive and make its final
  // count differ from 0.
  sink.notified->Release();
  sink.notified = nullptr;
  p->output().Disconnect();
  sink.Disconnect();
  // A connection is held by both pins, so each link is undone at its input and at its output. The
  // first filter's input is left for last because its partner is the source.
  for (VideoFilter* f : {static_cast<VideoFilter*>(p), static_cast<VideoFilter*>(r), static_cast<VideoFilter*>(c),
                         static_cast<VideoFilter*>(y)}) {
    f->input().Disconnect();
  }
  for (VideoFilter* f : {static_cast<VideoFilter*>(r), static_cast<VideoFilter*>(c), static_cast<VideoFilter*>(y),
                         static_cast<VideoFilter*>(d)})
    f->output().Disconnect();
  d->input().Disconnect();
  delete src;
  // A count of 0 proves that no pin, sample or allocator still holds the filter.
  for (auto* f : all) EXPECT_EQ(f->Release(), 0u);
}

}  // namespace
