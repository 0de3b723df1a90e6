/*
 * Checks the decoder registry, the handle API and the image descriptors through their return
 * codes, callbacks and accessors. The fixture registers the VP6 decoders; a test then creates a
 * handle by key, starts it with a four-value record, gives it source data and calls Decompress
 * into a descriptor wrapping memory the test owns. One test decodes a synthesized stream, one
 * shows a picture bound from outside, and one puts a call-counting plug-in behind the handle.
 * Order matters: Decompress gives -2 before Start or after Stop, and -6 while there is no picture
 * to show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/frame.h"
#include "decoder/registry.h"
#include "stream_synth.h"

namespace vtl::vp6 {
namespace {

// The registry outlives a single test, so each one must empty it again: a set left behind would
// make the next SetUp fail with -14, the code for a key already taken.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RegisterVp6Decoders(), 0); }
  void TearDown() override { UnregisterVp6Decoders(); }
};

TEST_F(Registry, KeysAreCaseInsensitiveAndUnique) {
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'p', '6', '2')), 0);
  // The key differs from the registered one only in case and still counts as a duplicate.
  EXPECT_EQ(RegisterDecoder(nullptr, nullptr, Fourcc('v', 'p', '6', '2'), kDecoderInterfaceVersion), -14);
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'P', '7', '0')), -13);
  // A second registration of the whole set fails and leaves the registry as it was.
  EXPECT_EQ(RegisterVp6Decoders(), -14);
  EXPECT_EQ(IsDecoderRegistered(Fourcc('V', 'P', '6', '0')), 0);
}

TEST_F(Registry, InterfaceVersionWord) {
  DecoderHandle* h = nullptr;
  const uint32_t vp62 = Fourcc('V', 'P', '6', '2');
  // The refused words begin 0x0700 and 0x0601, the accepted one below begins 0x0600, so a change
  // in either of the top two bytes is refused.
  EXPECT_EQ(CreateDecoderHandle(&h, vp62, 0x07000104), -9);
  EXPECT_EQ(CreateDecoderHandle(&h, vp62, 0x06010104), -9);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(CreateDecoderHandle(&h, vp62, 0x060001ff), 0);
  DestroyDecoderHandle(h);
  EXPECT_EQ(CreateDecoderHandle(&h, Fourcc('X', 'X', 'X', 'X'), kDecoderInterfaceVersion), -13);
}

TEST_F(Registry, HandleLifecycleAndDecoding) {
  test::SynthOptions o;
  o.width = 32;
  o.height = 32;
  o.frames = 2;
  auto frames = test::SynthesizeStream(o);
  ASSERT_EQ(frames.size(), 2u);
  DecoderHandle* h = nullptr;
  ASSERT_EQ(CreateDecoderHandle(&h, Fourcc('V', 'P', '6', '2'), kDecoderInterfaceVersion), 0);
  // I420 at 32x32 takes 1024 luma bytes and twice 256 chroma bytes, 1536 in all. The 0xee fill
  // lets the check after decoding see that the first pixel was written.
  std::vector<uint8_t> pixels(32 * 32 * 3 / 2, 0xee);
  ImageDesc* desc = nullptr;
  ASSERT_EQ(CreateImageDesc(&desc, pixels.data(), 32, 32, Fourcc('I', '4', '2', '0'), kDecoderInterfaceVersion), 0);
  EXPECT_EQ(Decompress(h, desc), -2);  // not started
  // The height is negative here; the plug-in test below shows that the handle keeps its absolute
  // value.
  const int32_t rec[4] = {static_cast<int32_t>(Fourcc('V', 'P', '6', '2')), 32, -32, 12};
  ASSERT_EQ(Start(h, 0, rec), 0);
  EXPECT_EQ(Decompress(h, desc), -6);  // nothing decoded yet
  EXPECT_EQ(SetOutputFormat(h, Fourcc('R', 'G', 'B', 'A')), -7);
  EXPECT_EQ(SetOutputFormat(h, Fourcc('I', '4', '2', '0')), 0);
  const uint8_t zeros[3] = {0, 0, 0};
  SetSource(h, zeros, 3);
  EXPECT_EQ(Decompress(h, desc), -6);  // three zero bytes: not decoded
  SetSource(h, frames[0].data(), static_cast<int32_t>(frames[0].size()));
  EXPECT_EQ(Decompress(h, desc), 0);
  EXPECT_NE(pixels[0], 0xee);
  // An inter frame header on a fresh instance is rejected as a header error.
  ASSERT_EQ(Stop(h), 0);
  // The same handle is started again, so this also checks that no reference picture from frames[0]
  // survives Stop and Start.
  ASSERT_EQ(Start(h, 0, rec), 0);
  SetSource(h, frames[1].data(), static_cast<int32_t>(frames[1].size()));
  EXPECT_EQ(Decompress(h, desc), -9);
  // The query needs no handle, only a record, and takes the key in lower case too. An unsupported
  // format and a null record give the same -10.
  const int32_t q[4] = {static_cast<int32_t>(Fourcc('v', 'p', '6', '0')), 32, 32, 12};
  EXPECT_EQ(QueryOutputFormat(q, Fourcc('Y', 'V', '1', '2'), kDecoderInterfaceVersion), 0);
  EXPECT_EQ(QueryOutputFormat(q, Fourcc('Y', 'V', 'Y', 'U'), kDecoderInterfaceVersion), -10);
  EXPECT_EQ(QueryOutputFormat(nullptr, 0, kDecoderInterfaceVersion), -10);
  ReleaseImageDesc(desc);
  EXPECT_EQ(DestroyDecoderHandle(h), 0);
}

// A handle bound to an encoder's picture (control code 4) decodes no bitstream of its own: a
// Decompress without source data shows the bound picture, of any size, through the output
// step; unbound, it shows the last picture again.
TEST_F(Registry, BoundHandleShowsThePictureItIsBoundTo) {
  constexpr int kW = 20, kH = 12;
  FrameBuffer pic;
  ASSERT_EQ(AllocateFrameBuffer(&pic, kW, kH, 16), 0);
  // The largest value is 7 * 19 + 3 * 11 = 166, so nothing wraps and neighbouring pixels differ in
  // both directions.
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) pic.YPlane[r * pic.YStride + x] = static_cast<uint8_t>(7 * x + 3 * r);
  for (int r = 0; r < kH / 2; ++r)
    for (int x = 0; x < kW / 2; ++x) {
      // U changes only across (100 to 109) and V only down (50 to 55), so swapped planes or
      // swapped axes would fail the comparison.
      pic.UPlane[r * pic.UVStride + x] = static_cast<uint8_t>(100 + x);
      pic.VPlane[r * pic.UVStride + x] = static_cast<uint8_t>(50 + r);
    }
  DecoderHandle* h = nullptr;
  ASSERT_EQ(CreateDecoderHandle(&h, Fourcc('V', 'P', '6', '2'), kDecoderInterfaceVersion), 0);
  const int32_t rec[4] = {static_cast<int32_t>(Fourcc('V', 'P', '6', '2')), kW, kH, 24};
  ASSERT_EQ(Start(h, 0, rec), 0);
  ASSERT_EQ(SetOutputFormat(h, Fourcc('I', '4', '2', '0')), 0);
  ASSERT_EQ(Control(h, 0, 0), 0);  // no postprocessing: the picture as it is
  std::vector<uint8_t> out(kW * kH * 3 / 2, 0);
  ImageDesc* desc = nullptr;
  ASSERT_EQ(CreateImageDesc(&desc, out.data(), kW, kH, Fourcc('I', '4', '2', '0'), kDecoderInterfaceVersion), 0);
  EXPECT_EQ(Decompress(h, desc), -6) << "nothing to show before the binding";
  BoundPicture bound;
  bound.Picture = &pic;
  bound.FrameType = 1;
  bound.QIndex = 40;
  // The address travels as the integer argument; both bound and pic stay in scope until the handle
  // is destroyed.
  ASSERT_EQ(Control(h, 4, reinterpret_cast<intptr_t>(&bound)), 0);
  ASSERT_EQ(Decompress(h, desc), 0);
  // A failed ASSERT inside the lambda leaves only the lambda, so the test itself goes on after it.
  auto expectPicture = [&] {
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(out[r * kW + x], static_cast<uint8_t>(7 * x + 3 * r)) << r << "," << x;
    for (int r = 0; r < kH / 2; ++r)
      for (int x = 0; x < kW / 2; ++x) {
        // The output is packed without padding: 240 luma bytes, then U from offset 240 and V from
        // 240 * 5 / 4 = 300, with rows of 10 bytes each.
        ASSERT_EQ(out[kW * kH + r * (kW / 2) + x], 100 + x);
        ASSERT_EQ(out[kW * kH * 5 / 4 + r * (kW / 2) + x], 50 + r);
      }
  };
  expectPicture();
  ASSERT_EQ(Control(h, 4, 0), 0);
  // Clearing the output first makes the second comparison prove that the unbound handle wrote the
  // picture again.
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(Decompress(h, desc), 0);
  expectPicture();
  ReleaseImageDesc(desc);
  DestroyDecoderHandle(h);
  FreeFrameBuffer(&pic);
}

// A plug-in of the test's own, written only against the handle API: every callback it sets is
// the one the handle calls, and the accessors show what the handle holds.
struct FakePlugin {
  int starts = 0, stops = 0, destroys = 0, sources = 0, decompresses = 0, controls = 0, level = 0;
  uint32_t format = 0;
  int lastCode = -1;
  intptr_t lastValue = 0;
};
// The callbacks are lambdas without captures, so they reach the test's counters through this
// pointer. It must be set before a handle is created, because FakeCreate returns it.
FakePlugin* g_fake = nullptr;

// Runs while the handle is being created and installs the callbacks on it. The returned pointer
// becomes the handle's private data, which GetPrivate gives back.
void* FakeCreate(DecoderHandle* h) {
  // The comma expression counts the call and then returns 0 for success.
  SetOnStart(h, [](DecoderHandle*) { return ++g_fake->starts, 0; });
  SetOnStop(h, [](DecoderHandle*) { return ++g_fake->stops, 0; });
  SetOnDestroy(h, [](DecoderHandle*) { return ++g_fake->destroys, 0; });
  SetOnSource(h, [](DecoderHandle*, const uint8_t*, int32_t) { return ++g_fake->sources, 0; });
  // A null descriptor gives 1, a value the test can recognise when Decompress passes the plug-in's
  // result on.
  SetOnDecompress(h, [](DecoderHandle*, ImageDesc* d) { return ++g_fake->decompresses, d ? 0 : 1; });
  SetOnControl(h, [](DecoderHandle*, int code, intptr_t value) {
    ++g_fake->controls;
    g_fake->lastCode = code;
    g_fake->lastValue = value;
    return 0;
  });
  SetPostprocCallbacks(
      h, [](DecoderHandle*, int* l) { return *l = g_fake->level, 0; },
      [](DecoderHandle*, int l) { return g_fake->level = l, 0; });
  SetFormatCallbacks(
      h, [](DecoderHandle*, uint32_t* c) { return *c = g_fake->format, 0; },
      [](DecoderHandle*, uint32_t c) { return g_fake->format = c, 0; });
  return g_fake;
}

TEST_F(Registry, PluginCallbacksAndAccessorsGoThroughTheHandle) {
  FakePlugin fake;
  g_fake = &fake;
  const uint32_t key = Fourcc('T', 'e', 's', 't');
  ASSERT_EQ(RegisterDecoder(FakeCreate, nullptr, key, kDecoderInterfaceVersion), 0);
  const CodecEntry* entry = nullptr;
  EXPECT_EQ(FindDecoder(Fourcc('t', 'E', 'S', 'T'), &entry), 0);
  EXPECT_NE(entry, nullptr);
  // The entry is non-null from the lookup before, so the null afterwards shows that a miss clears
  // the output.
  EXPECT_EQ(FindDecoder(Fourcc('N', 'O', 'N', 'E'), &entry), -13);
  EXPECT_EQ(entry, nullptr);

  DecoderHandle* h = nullptr;
  ASSERT_EQ(CreateDecoderHandle(&h, key, kDecoderInterfaceVersion), 0);
  EXPECT_EQ(GetPrivate(h), &fake);
  const int32_t rec[4] = {static_cast<int32_t>(key), 64, -48, 24};
  ASSERT_EQ(Start(h, 0, rec), 0);
  EXPECT_EQ(fake.starts, 1);
  const int32_t* params = GetStartParams(h);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params[1], 64);
  EXPECT_EQ(params[2], 48) << "heights are kept as absolute values";
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(SetSource(h, data, 5), 0);
  EXPECT_EQ(SetSource(h, nullptr, 0), 0);
  EXPECT_EQ(fake.sources, 1) << "only data that is there goes to the plug-in";
  SetSource(h, data, 5);
  // The handle gives back the caller's own pointer rather than a copy, so the buffer must live as
  // long as the source may be read.
  EXPECT_EQ(GetSource(h), data);
  EXPECT_EQ(GetSourceSize(h), 5);
  SetOutputOffset(h, 0, 3, 4);
  SetOutputOffset(h, 1, 0x10002, -1);  // kept and added, each as a signed 16-bit value
  int ox = 0, oy = 0, w = 0, ht = 0;
  ASSERT_EQ(GetHandleInfo(h, &ox, &oy, &w, &ht), 0);
  // Only the low 16 bits of 0x10002 count, which is 2, so x is 3 + 2 = 5 and y is 4 - 1 = 3.
  // Without the cut x would be 65541.
  EXPECT_EQ(ox, 5);
  EXPECT_EQ(oy, 3);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(ht, 48);
  // Each output is optional; null pointers are skipped and the call still succeeds.
  EXPECT_EQ(GetHandleInfo(h, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Decompress(h, nullptr), 1);
  EXPECT_EQ(Control(h, 7, 99), 0);
  EXPECT_EQ(fake.lastCode, 7);
  EXPECT_EQ(fake.lastValue, 99);
  EXPECT_EQ(SetPostproc(h, 4), 0);
  int level = 0;
  EXPECT_EQ(GetPostproc(h, &level), 0);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(SetOutputFormat(h, 0x565), 0);
  EXPECT_EQ(fake.format, 0x565u);
  EXPECT_EQ(Stop(h), 0);
  EXPECT_EQ(Decompress(h, nullptr), -2) << "stopped";
  EXPECT_EQ(DestroyDecoderHandle(h), 0);
  EXPECT_EQ(fake.destroys, 1);
  // This key is the test's own addition to the fixture's set, so the test removes it itself.
  EXPECT_EQ(UnregisterDecoder(key, kDecoderInterfaceVersion), 0);

  // With a null handle, getters that return a value give null or 0, while functions that return a
  // status give -3.
  EXPECT_EQ(GetSource(nullptr), nullptr);
  EXPECT_EQ(GetSourceSize(nullptr), 0);
  EXPECT_EQ(GetPrivate(nullptr), nullptr);
  EXPECT_EQ(GetStartParams(nullptr), nullptr);
  EXPECT_EQ(GetHandleInfo(nullptr, &ox, &oy, &w, &ht), -3);
  EXPECT_EQ(SetOnStart(nullptr, nullptr), -3);
  // The plug-in object is a local of this test, so the global must not keep pointing at it.
  g_fake = nullptr;
}

TEST_F(Registry, ImageDescriptorAccessors) {
  std::vector<uint8_t> a(16), b(16);
  ImageDesc* d = nullptr;
  ASSERT_EQ(CreateImageDesc(&d, a.data(), 4, -4, 0x888, kDecoderInterfaceVersion), 0);
  // Starting from -1 makes the 0 expected below a value the call really wrote.
  int x = -1, y = -1, w = -1, h = -1;
  ASSERT_EQ(GetImageRect(d, &x, &y, &w, &h), 0);
  EXPECT_EQ(w, 0) << "a negative height leaves the rectangle empty";
  // The height keeps only its low 16 bits: 0x10004 is read back as 4.
  SetImageRect(d, 1, 2, 3, 0x10004);
  GetImageRect(d, &x, &y, &w, &h);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(SetImagePixels(d, b.data()), 0);
  uint8_t* px = nullptr;
  uint32_t fmt = 0;
  ASSERT_EQ(GetImageInfo(d, &px, &w, &h, &fmt), 0);
  EXPECT_EQ(px, b.data());
  // The size is still the one given at creation, sign included; setting the rectangle to 3 by 4
  // did not change it.
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, -4);
  EXPECT_EQ(fmt, 0x888u);
  EXPECT_EQ(GetImageInfo(d, nullptr, nullptr, nullptr, nullptr), 0);
  ReleaseImageDesc(d);
  ImageDesc released;  // a descriptor that is not valid takes no pixels
  // An invalid descriptor gives -2, a null one -3.
  EXPECT_EQ(SetImagePixels(&released, a.data()), -2);
  EXPECT_EQ(SetImagePixels(nullptr, a.data()), -3);
  EXPECT_EQ(GetImageRect(nullptr, &x, &y, &w, &h), -3);
  EXPECT_EQ(GetImageInfo(nullptr, &px, &w, &h, &fmt), -3);
}

}  // namespace
}  // namespace vtl::vp6
