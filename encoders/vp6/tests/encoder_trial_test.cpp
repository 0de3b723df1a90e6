// The trial-coding mode decision (the settings' Mode 2): its streams against our
// decoder and libavcodec's VP6 decoder, the modes it reaches (golden new vectors and four
// vectors included), its quality at a given rate against the estimate-based decision, and
// plain-versus-SSE2 byte identity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "avdecode.h"
#include "cpu/cpu.h"
#include "decoder/decoder.h"
#include "encoder/encoder.h"
#include "encoder/test_sequence.h"
#include "encoder/trial_coding.h"

namespace vtl::vp6 {
namespace {

struct Clip {
  int w, h;
  std::vector<std::vector<uint8_t>> frames;
};

Clip MakeClip(int w, int h, int n) {
  Clip c{w, h, {}};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f;
    GenerateTestFrame(w, h, i, &f);
    c.frames.push_back(std::move(f));
  }
  return c;
}

SourcePicture Src(const Clip& c, int i) {
  const uint8_t* p = c.frames[i].data();
  return {p, p + c.w * c.h, p + c.w * c.h + (c.w / 2) * (c.h / 2), c.w, c.w / 2};
}

double LumaSe(const FrameBuffer& r, const std::vector<uint8_t>& src, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int d = r.YPlane[y * r.YStride + x] - src[y * w + x];
      se += d * d;
    }
  return se;
}

struct Encoded {
  std::vector<std::vector<uint8_t>> stream;
  std::vector<std::vector<uint8_t>> recon;  // Y, U, V of the encoder's reconstruction
  int modeCount[10] = {};
  double lumaSe = 0;
  uint64_t bytes = 0;
};

Encoded Encode(const Clip& clip, const EncoderSettings& base) {
  EncoderSettings s = base;
  s.Width = clip.w;
  s.Height = clip.h;
  EncoderInstance* e = CreateEncoderInstance(s);
  EXPECT_NE(e, nullptr);
  Encoded r;
  if (!e) return r;
  std::vector<uint8_t> out(static_cast<size_t>(clip.w) * clip.h * 2);
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    EncodedFrameInfo info;
    int n = EncodeFrame(e, Src(clip, static_cast<int>(i)), out.data(), static_cast<int>(out.size()), &info);
    EXPECT_GT(n, 0) << "frame " << i;
    if (n <= 0) break;
    r.stream.emplace_back(out.begin(), out.begin() + n);
    r.bytes += static_cast<uint64_t>(n);
    if (!info.Key)
      for (const auto& mb : e->Mbs) r.modeCount[mb.Mode]++;
    const FrameBuffer& fb = Reconstruction(e);
    r.lumaSe += LumaSe(fb, clip.frames[i], clip.w, clip.h);
    std::vector<uint8_t> pic;
    for (int y = 0; y < fb.YHeight; ++y)
      pic.insert(pic.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + fb.YWidth);
    for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
      for (int y = 0; y < fb.YHeight / 2; ++y)
        pic.insert(pic.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + fb.YWidth / 2);
    r.recon.push_back(std::move(pic));
  }
  DestroyEncoderInstance(&e);
  return r;
}

struct Case {
  const char* name;
  int w, h, frames, profileCode;
  bool huffman;
  int kbps;
};

class TrialCodingIdentity : public ::testing::TestWithParam<Case> {};

// Every frame of a trial-coded stream decodes to the encoder's reconstruction in our decoder
// and in libavcodec's, and the decision reaches the modes only it picks: four vectors (7) and
// new golden vectors (6).
TEST_P(TrialCodingIdentity, BothDecodersReproduceTheReconstruction) {
  const Case& c = GetParam();
  Clip clip = MakeClip(c.w, c.h, c.frames);
  EncoderSettings s;
  s.TargetBitRate = c.kbps;
  s.ProfileCode = c.profileCode;
  s.HuffmanTokens = c.huffman;
  s.Mode = 2;
  s.KeyFrameFrequency = s.ForceKeyFrameEvery = 10;
  s.GoldenInterval = 4;
  Encoded enc = Encode(clip, s);
  ASSERT_EQ(enc.stream.size(), clip.frames.size());

  DecoderInstance* d = nullptr;
  ASSERT_EQ(CreateDecoderInstance(&d, c.w, c.h), 0);
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(enc.stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), enc.stream.size());
  const int cw = ((c.w + 15) & ~15), ch = ((c.h + 15) & ~15);
  for (size_t i = 0; i < enc.stream.size(); ++i) {
    ASSERT_EQ(DecompressFrame(d, enc.stream[i].data(), enc.stream[i].size()), 0) << i;
    const FrameBuffer& fb = d->LastFrame;
    std::vector<uint8_t> ours;
    for (int y = 0; y < ch; ++y) ours.insert(ours.end(), fb.YPlane + y * fb.YStride, fb.YPlane + y * fb.YStride + cw);
    for (const uint8_t* pl : {fb.UPlane, fb.VPlane})
      for (int y = 0; y < ch / 2; ++y) ours.insert(ours.end(), pl + y * fb.UVStride, pl + y * fb.UVStride + cw / 2);
    ASSERT_EQ(ours, enc.recon[i]) << "our decoder, frame " << i;
    ASSERT_TRUE(SamePicture(fb, theirs[i])) << "libavcodec, frame " << i;
  }
  DestroyDecoderInstance(&d);
  EXPECT_GT(enc.modeCount[7], 0) << "four-vector macroblocks";
  EXPECT_GT(enc.modeCount[2], 0) << "new vectors";
}

const Case kCases[] = {
    {"qcif_simple", 176, 144, 16, 5, false, 250},      {"qcif_simple_huffman", 176, 144, 12, 5, true, 250},
    {"qcif_v8_profile3", 176, 144, 16, 4, false, 250}, {"odd_size_v6_profile3", 100, 60, 10, 3, false, 120},
    {"nhd_simple", 640, 360, 5, 5, false, 800},
};

INSTANTIATE_TEST_SUITE_P(Vp6, TrialCodingIdentity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A golden picture refreshed on a static background and then uncovered by a moving object
// gives golden references with displacement something to win: the trial decision codes some
// macroblocks with new golden vectors, and the stream stays exact.
TEST(TrialCoding, ReachesNewGoldenVectors) {
  const int w = 176, h = 144;
  Clip clip{w, h, {}};
  // A textured background panning right, refreshed into the golden picture only at the key
  // frame: later frames find their content in the golden picture displaced.
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> f(w * h * 3 / 2);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int gx = x + 3 * i;
        f[y * w + x] = static_cast<uint8_t>(128 + 60 * std::sin(gx * 0.3) * std::cos(y * 0.21) + ((gx ^ y) & 8) * 4);
      }
    // Noise that changes every frame makes the previous picture a worse reference than the
    // clean golden key frame.
    for (int k = 0; k < w * h; ++k)
      f[k] = static_cast<uint8_t>(
          std::clamp(f[k] + static_cast<int>(((k * 2654435761u + i * 97u) >> 27) & 15) - 8, 0, 255));
    std::memset(f.data() + w * h, 128, w * h / 2);
    clip.frames.push_back(std::move(f));
  }
  EncoderSettings s;
  s.Mode = 2;
  s.TargetBitRate = 600;
  s.GoldenInterval = 0;
  s.KeyFrameFrequency = 0;
  s.AutoKeyFrames = false;
  Encoded enc = Encode(clip, s);
  ASSERT_EQ(enc.stream.size(), clip.frames.size());
  EXPECT_GT(enc.modeCount[6], 0) << "new golden vectors";
  EXPECT_GT(enc.modeCount[8], 0) << "golden nearest vectors";
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(enc.stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), enc.recon.size());
  for (size_t i = 0; i < theirs.size(); ++i) {
    std::vector<uint8_t> pic = theirs[i].y;
    pic.insert(pic.end(), theirs[i].u.begin(), theirs[i].u.end());
    pic.insert(pic.end(), theirs[i].v.begin(), theirs[i].v.end());
    ASSERT_EQ(pic, enc.recon[i]) << "frame " << i;
  }
}

// Rate-distortion against the estimate-based decision at the same quantiser (rate control
// would otherwise land the two at different rates): the trial-coded point lies well above the
// estimate decision's curve, interpolated in log-rate between the quantisers around it.
TEST(TrialCoding, BetterRateDistortionThanTheEstimateDecision) {
  Clip clip = MakeClip(320, 180, 20);
  const double pixels = 320.0 * 180 * 20;
  struct Point {
    double logBytes, psnr;
  };
  auto encodeAt = [&](int mode, int q) {
    EncoderSettings s;
    s.FixedQ = true;
    s.FixedQIndex = q;
    s.Mode = mode;
    Encoded x = Encode(clip, s);
    return Point{std::log(static_cast<double>(x.bytes)), 10 * std::log10(255.0 * 255 * pixels / x.lumaSe)};
  };
  const Point lo = encodeAt(1, 30), hi = encodeAt(1, 45), trial = encodeAt(2, 40);
  ASSERT_GT(trial.logBytes, lo.logBytes);
  ASSERT_LT(trial.logBytes, hi.logBytes);
  const double t = (trial.logBytes - lo.logBytes) / (hi.logBytes - lo.logBytes);
  const double quickAtSameRate = lo.psnr + t * (hi.psnr - lo.psnr);
  EXPECT_GT(trial.psnr, quickAtSameRate + 0.3) << "estimate decision " << quickAtSameRate << " dB at the trial's rate";
}

// Every macroblock of a picture whose left and right 8-pixel columns slide past each other
// (left ones down, right ones up, two pixels a frame) is best coded with four vectors: the trial
// decision takes mode 7 with each luma block's own vector, and the stream stays exact.
TEST(TrialCoding, FourVectorBlocksTakeTheirOwnMotion) {
  const int w = 176, h = 144, n = 6;
  Clip clip{w, h, {}};
  // Smooth random texture (a random grid every 4 pixels, interpolated): nothing matches it
  // but the true displacement.
  auto grid = [](int gx, int gy) {
    return static_cast<int>(((gx * 73856093u) ^ (gy * 19349663u)) * 2654435761u >> 25);
  };
  auto texture = [&](int x, int y) {
    const int gx = x >> 2, gy = y >> 2, fx = x & 3, fy = y & 3;
    const int top = grid(gx, gy) * (4 - fx) + grid(gx + 1, gy) * fx;
    const int bottom = grid(gx, gy + 1) * (4 - fx) + grid(gx + 1, gy + 1) * fx;
    return static_cast<uint8_t>(64 + (top * (4 - fy) + bottom * fy) / 16);
  };
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f(w * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) f[y * w + x] = texture(x, y + ((x >> 3) & 1 ? 2 * i : -2 * i) + 64);
    clip.frames.push_back(std::move(f));
  }
  EncoderSettings s;
  s.Mode = 2;
  s.FixedQ = true;
  s.FixedQIndex = 40;
  s.AutoKeyFrames = false;
  s.KeyFrameFrequency = 0;
  s.Width = w;
  s.Height = h;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> out(w * h * 2);
  std::vector<std::vector<uint8_t>> stream, recon;
  const int cols = w / 16;
  for (int i = 0; i < n; ++i) {
    EncodedFrameInfo info;
    const int bytes = EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), &info);
    ASSERT_GT(bytes, 0);
    stream.emplace_back(out.begin(), out.begin() + bytes);
    const FrameBuffer& fb = Reconstruction(e);
    std::vector<uint8_t> y;
    for (int row = 0; row < h; ++row) y.insert(y.end(), fb.YPlane + row * fb.YStride, fb.YPlane + row * fb.YStride + w);
    recon.push_back(std::move(y));
    if (i < 2) continue;
    // Interior macroblocks: the left blocks' content comes from 2 pixels higher in the
    // previous picture (vector -8 in quarter pixels), the right blocks' from 2 lower.
    int interior = 0, split = 0;
    for (int r = 1; r < h / 16 - 1; ++r)
      for (int c = 1; c < cols - 1; ++c) {
        const MacroblockCode& mb = e->Mbs[r * cols + c];
        ++interior;
        bool own = mb.Mode == 7;
        for (int b = 0; b < 4 && own; ++b) own = mb.Vectors[b].x == 0 && mb.Vectors[b].y == ((b & 1) ? 8 : -8);
        split += own;
      }
    EXPECT_GT(split * 4, interior * 3) << "frame " << i << ": " << split << " of " << interior;
  }
  DestroyEncoderInstance(&e);
  std::vector<test::Picture> theirs;
  std::string err;
  ASSERT_TRUE(test::DecodeWithLibavcodec(stream, &theirs, &err)) << err;
  ASSERT_EQ(theirs.size(), recon.size());
  for (size_t i = 0; i < recon.size(); ++i) ASSERT_EQ(theirs[i].y, recon[i]) << "frame " << i;
}

TEST(TrialCoding, SameBytesWithPlainAndSse2Routines) {
  InitVp6();
  Clip clip = MakeClip(176, 144, 8);
  EncoderSettings s;
  s.TargetBitRate = 250;
  s.GoldenInterval = 3;
  // Every analysis mode: the faster modes search with the SIMD sets' one-call forms (a whole
  // fractional round, a macroblock's four block errors) where the plain set goes site by site.
  for (int mode : {2, 1, 0})
    for (int pc : {5, 4}) {
      s.Mode = mode;
      s.ProfileCode = pc;
      Encoded a, b;
      {
        vtl::cpu::ScopedFeatureMask all(vtl::cpu::kVectorSets);
        InstallPredictionRoutines();
        a = Encode(clip, s);
        vtl::cpu::SetFeatureMask(0);  // the plain forms
        InstallPredictionRoutines();
        b = Encode(clip, s);
      }
      InstallPredictionRoutines();
      EXPECT_EQ(a.stream, b.stream) << "mode " << mode << " profile code " << pc;
    }
}

// The token prices the last pass's counts give: each token at the cost of its share (a quarter
// of COST, in 1/64 bit, at least 1), a token never seen beside others at the dearest share
// (511), every token of a distribution never seen at 4 bits, and a run group without runs
// keeping the prices it had. The estimated size is each token's share cost with its raw bits.
TEST(TrialTokenPrices, FollowTheLastPassCounts) {
  InitVp6();
  TokenStatistics st = {};
  st.dc_all[0][0] = 3;
  st.dc_all[0][5] = 1;
  st.ac_all[1][2][4][11] = 2;
  st.zero_runs[0][3] = 2;
  TokenCosts costs;
  std::memset(&costs, 0, sizeof(costs));
  for (uint32_t& c : costs.run_cost[1]) c = 777;
  const uint32_t bits = estimate_token_bits(st, &costs);
  EXPECT_EQ(costs.dc_cost[0][0], COST[3 * 255 / 4] >> 2);
  EXPECT_EQ(costs.dc_cost[0][5], COST[255 / 4] >> 2);
  EXPECT_EQ(costs.dc_cost[0][1], 511u);
  EXPECT_EQ(costs.dc_cost[1][7], 256u);
  EXPECT_EQ(costs.ac_cost[2][1][4][11], 1u) << "a certain token still costs something";
  EXPECT_EQ(costs.ac_cost[2][1][4][0], 511u);
  EXPECT_EQ(costs.ac_cost[0][0][0][3], 256u);
  EXPECT_EQ(costs.run_cost[0][3], 0u) << "a certain run length may cost nothing";
  EXPECT_EQ(costs.run_cost[0][4], COST[1] >> 2);
  EXPECT_EQ(costs.run_cost[1][9], 777u) << "no runs in the group: its prices stay";
  const uint32_t want = ((3 * COST[3 * 255 / 4]) >> 8) + ((COST[255 / 4]) >> 8) + 2 + ((2 * COST[254]) >> 8) +
                        ((2 * COST[255]) >> 8);
  EXPECT_EQ(bits, want);
}

// A block's token price: its DC token, then each token after it in coding order priced by the
// context the token before leaves, a zero run by its first token and its length (by where it
// starts), raw bits at 64 a bit, and an end of block unless the last level sits at index 63.
TEST(TrialTokenPrices, BlockPriceWalksTheTokens) {
  InitVp6();
  EncoderSettings s;
  s.Width = 32;
  s.Height = 32;
  EncoderInstance* e = CreateEncoderInstance(s);
  ASSERT_NE(e, nullptr);
  TokenCosts& tc = e->Writer.Costs;
  for (int g = 0; g < 2; ++g)
    for (int t = 0; t < 12; ++t) {
      tc.dc_cost[g][t] = 100000u * (g + 1) + t;
      for (int ctx = 0; ctx < 3; ++ctx)
        for (int band = 0; band < 6; ++band)
          tc.ac_cost[ctx][g][band][t] = 1000u * (ctx + 1) + 100u * band + 10u * g + t;
    }
  for (int grp = 0; grp < 2; ++grp)
    for (int r = 0; r < 64; ++r) tc.run_cost[grp][r] = 10000u * (grp + 1) + 100u * r;
  // Coding index k reads zigzag index k.
  for (int k = 0; k < 64; ++k) e->token_map[k] = kZigzag[k];
  auto ac = [&](int ctx, int g, int index, int t) { return tc.ac_cost[ctx][g][BAND[index]][t]; };
  struct Case {
    const char* name;
    int g;
    std::vector<std::pair<int, int>> levels;  // (coding index, level)
    uint32_t want;
  } const cases[] = {
      {"nothing coded", 0, {}, tc.dc_cost[0][0] + ac(0, 0, 1, 11)},
      {"DC, a one, a run of two, a category",
       1,
       {{0, 3}, {1, -1}, {4, 7}},
       tc.dc_cost[1][3] + 64 + ac(2, 1, 1, 1) + 64 + ac(1, 1, 2, 0) + tc.run_cost[0][2] + ac(0, 1, 4, 6) + 3 * 64 +
           ac(2, 1, 5, 11)},
      {"a run before index 6 and one from it",
       0,
       {{5, 2}, {9, -70}},
       tc.dc_cost[0][0] + ac(0, 0, 1, 0) + tc.run_cost[0][4] + ac(0, 0, 5, 2) + 64 + ac(2, 0, 6, 0) +
           tc.run_cost[1][3] + ac(0, 0, 9, 10) + 12 * 64 + ac(2, 0, 10, 11)},
      {"the last level at index 63: no end of block",
       0,
       {{63, 1}},
       tc.dc_cost[0][0] + ac(0, 0, 1, 0) + tc.run_cost[0][62] + ac(0, 0, 63, 1) + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t q[64] = {};
    for (auto [index, level] : c.levels) q[kZigzag[index]] = static_cast<int16_t>(level);
    uint32_t cost = 5;
    block_token_cost(e, q, c.g, &cost);
    EXPECT_EQ(cost, 5 + c.want);
  }
  DestroyEncoderInstance(&e);
}

// Encodes frames of the test sequence in the trial-coding mode, leaving the instance ready for
// another frame's trials at (1, 1): its references, token prices and token map.
EncoderInstance* TrialReadyEncoder() {
  InitVp6();
  const Clip clip = MakeClip(64, 48, 3);
  EncoderSettings s;
  s.Width = clip.w;
  s.Height = clip.h;
  s.Mode = 2;
  EncoderInstance* e = CreateEncoderInstance(s);
  if (!e) return nullptr;
  std::vector<uint8_t> out(64 * 48 * 2);
  for (int i = 0; i < 3; ++i)
    if (EncodeFrame(e, Src(clip, i), out.data(), static_cast<int>(out.size()), nullptr) <= 0)
      DestroyEncoderInstance(&e);
  if (!e) return nullptr;
  for (int k = 0; k < 64; ++k) e->token_map[k] = kZigzag[e->Scan[k]];
  ResetAboveContext(e);
  ResetLeftContext(e);
  return e;
}

// The DC records a block's prediction reads: the mean (toward zero) of the above and left
// records when both carry the macroblock's reference, else the one that does, else the plane's
// last DC of that reference; the prediction times the DC step comes off the first coefficient.
TEST(TrialDcContext, PredictionFromTheRecordsOfTheReference) {
  EncoderInstance* e = TrialReadyEncoder();
  ASSERT_NE(e, nullptr);
  const int c = 1;
  struct Case {
    const char* name;
    int block, ref;
    DcContext above, left;
    int16_t last;
    int want;
  } const cases[] = {
      {"both records", 0, 1, {0, 1, 5}, {0, 1, -8}, 40, -1},
      {"the above record only", 1, 2, {0, 2, 9}, {0, 1, -8}, 40, 9},
      {"the left record only", 2, 1, {1, 0, 9}, {1, 1, -6}, 40, -6},
      {"neither: the last DC", 4, 1, {0, 2, 9}, {0, 0, -8}, 17, 17},
      {"neither, V", 5, 0, {0, 1, 9}, {0, 4, -8}, -3, -3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int b = k.block;
    DcContext* above = b < 4 ? &e->AboveY[2 * c + 4 + (b & 1)] : b == 4 ? &e->AboveU[c + 4] : &e->AboveV[c + 4];
    *above = k.above;
    e->Left[b < 4 ? b >> 1 : b - 2] = k.left;
    e->LastDc[b < 4 ? 0 : b - 3][k.ref] = k.last;
    int16_t coef[64] = {};
    coef[0] = 1000;
    EXPECT_EQ(predict_block_dc(e, c, b, k.ref, coef), k.want);
    EXPECT_EQ(coef[0], static_cast<int16_t>(1000 - k.want * e->Dequant[0]));
  }
  DestroyEncoderInstance(&e);
}

// A macroblock's trial leaves the DC records as it found them (every candidate starts from the
// same records), and keeps under its mode the records its blocks left: those the next
// macroblock predicts from when the mode wins.
TEST(TrialDcContext, TrialRestoresTheRecordsAndKeepsItsOwn) {
  EncoderInstance* e = TrialReadyEncoder();
  ASSERT_NE(e, nullptr);
  const int r = 1, c = 1, cols = e->FrameWidth / 16;
  MacroblockCode& mb = e->Mbs[r * cols + c];
  for (int mode : {1, 0, 5}) {
    SCOPED_TRACE(mode);
    mb.Mode = static_cast<uint8_t>(mode);
    mb.Vectors[0] = {};
    DcContextSave before;
    std::memcpy(before.above, &e->AboveY[2 * c + 4], 2 * sizeof(DcContext));
    before.above[2] = e->AboveU[c + 4];
    before.above[3] = e->AboveV[c + 4];
    const TrialCode first = trial_code_macroblock(e, r, c);
    EXPECT_EQ(std::memcmp(&e->AboveY[2 * c + 4], before.above, 2 * sizeof(DcContext)), 0);
    EXPECT_EQ(std::memcmp(&e->AboveU[c + 4], &before.above[2], sizeof(DcContext)), 0);
    EXPECT_EQ(e->Left[0].Ref, 4) << "the row's left records stay reset";
    const TrialCode again = trial_code_macroblock(e, r, c);
    EXPECT_EQ(again.rate, first.rate);
    EXPECT_EQ(again.distortion, first.distortion);
    const DcContextSave& kept = e->ModeDcResults[mode];
    const int ref = REF_OF_MODE[mode];
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(kept.above[i].Ref, ref) << "above " << i;
      EXPECT_EQ(kept.left[i].Ref, ref) << "left " << i;
    }
    // The luma blocks were coded in order: the last one's DC is the plane's last DC.
    EXPECT_EQ(kept.lastDc[0][ref], kept.left[1].Dc);
    EXPECT_EQ(kept.above[1].Dc, kept.left[1].Dc);
  }
  DestroyEncoderInstance(&e);
}

// The coding pass codes each block's DC as the trial coder prices it: the coefficient less the
// predicted DC (times the DC step) is quantised, so the dead zone and the rounding apply to the
// difference the stream carries, not to the block's own DC. A key frame of flat blocks at
// scattered levels puts many DCs near a rounding tie or the dead zone's edge once the
// prediction is taken off; the coded DC of every block (its absolute value in the levels) is
// the trial's quantised difference plus the prediction, from the records the blocks before it
// left.
TEST(TrialDcContext, CodingPassCodesTheDcTheTrialPriced) {
  constexpr int kW = 96, kH = 64;
  std::vector<uint8_t> picture(kW * kH * 3 / 2);
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      picture[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(((x / 8) * 37 + (y / 8) * 91) % 200 + 20);
  for (size_t i = kW * kH; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(90 + (next() >> 28));
  int differsFromOwnDc = 0;
  for (int q : {20, 41, 58}) {
    SCOPED_TRACE(testing::Message() << "quantiser index " << q);
    EncoderSettings s;
    s.Width = kW;
    s.Height = kH;
    s.FixedQ = true;
    s.FixedQIndex = q;
    EncoderInstance* e = CreateEncoderInstance(s);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> out(kW * kH * 2);
    const uint8_t* p = picture.data();
    EncodedFrameInfo info;
    ASSERT_GT(EncodeFrame(e, SourcePicture{p, p + kW * kH, p + kW * kH * 5 / 4, kW, kW / 2}, out.data(),
                          static_cast<int>(out.size()), &info),
              0);
    ASSERT_TRUE(info.Key);
    const EncoderDsp& dsp = CurrentEncoderDsp();
    const int cols = kW / 16;
    ResetAboveContext(e);
    for (int r = 0; r < kH / 16; ++r) {
      ResetLeftContext(e);
      for (int c = 0; c < cols; ++c)
        for (int b = 0; b < 6; ++b) {
          const uint8_t* src = b < 4 ? p + (r * 16 + (b >> 1) * 8) * kW + c * 16 + (b & 1) * 8
                                     : p + kW * kH + (b - 4) * (kW / 2) * (kH / 2) + r * 8 * (kW / 2) + c * 8;
          alignas(16) int16_t resid[64], coef[64], own[64], quantised[64];
          dsp.ResidualFrom128(src, b < 4 ? kW : kW / 2, resid);
          dsp.fdct_block(resid, coef);
          dsp.quantize_block_natural(e->Quant, coef, own, b);
          const int pred = predict_block_dc(e, c, b, 0, coef);
          dsp.quantize_block_natural(e->Quant, coef, quantised, b);
          const int16_t dc = static_cast<int16_t>(quantised[0] + pred);
          EXPECT_EQ(e->Mbs[r * cols + c].Levels[b][0], dc) << "macroblock " << r << "," << c << " block " << b;
          differsFromOwnDc += own[0] != dc;
          DcContext* above = b < 4 ? &e->AboveY[2 * c + 4 + (b & 1)] : b == 4 ? &e->AboveU[c + 4] : &e->AboveV[c + 4];
          DcContext* left = &e->Left[b < 4 ? b >> 1 : b - 2];
          above->NonZero = left->NonZero = quantised[0] != 0;
          RecordDc(above, left, &e->LastDc[b < 4 ? 0 : b - 3][0], 0, dc);
        }
    }
    DestroyEncoderInstance(&e);
  }
  // The fixture holds blocks whose own DC quantises otherwise.
  EXPECT_GT(differsFromOwnDc, 0);
}

}  // namespace
}  // namespace vtl::vp6
