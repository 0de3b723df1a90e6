/*
 * Builds a random VP6 test stream from a seed and returns one buffer per coded frame. Each frame
 * draws its header parameters, scan order, modes, vectors and coefficient levels, then WriteFrame
 * codes them. The codec and writer states are shared by all frames, so frames have to be made in
 * order. Within an inter frame the mode and vector maps are updated macroblock by macroblock,
 * because FindNearVectors predicts later ones from them. If a frame cannot be written, the result
 * is empty.
 */
#include "stream_synth.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "bitstream/writer.h"

namespace vtl::vp6::test {

std::vector<std::vector<uint8_t>> SynthesizeStream(const SynthOptions& o) {
  InitVp6();
  // All choices come from this one generator, so adding, removing or moving a draw changes
  // everything after it for the same seed.
  std::mt19937 rng(o.seed);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  CodecState s;
  s.FrameWidth = o.width;
  s.FrameHeight = o.height;
  SetupFrameGeometry(&s);
  WriterState w;
  std::vector<std::vector<uint8_t>> out;
  int rows = o.height / 16, cols = o.width / 16;
  for (int f = 0; f < o.frames; ++f) {
    FrameParams p;
    // The first frame is always a key frame. With keyEvery 3, frames 0, 3 and 6 are; with 0, only
    // the first.
    p.Key = f == 0 || (o.keyEvery && f % o.keyEvery == 0);
    p.QIndex = rnd(0, 63);
    p.DisplayMbRows = o.displayMbRows;
    p.DisplayMbCols = o.displayMbCols;
    p.Version = o.version;
    p.Profile = o.profile;
    p.Huffman = o.huffman;
    p.SeparatePartitions = o.separate;
    p.GoldenRefresh = !p.Key && rnd(0, 3) == 0;
    p.LoopFilter = o.loopFilter ? (rnd(0, 3) ? 2 : 3) : 0;
    p.FilterMode = o.filterMode;
    p.VarianceThreshold = rnd(0, 3) == 0 ? 0 : rnd(0, 31);
    // A limit of 0 means "no limit" to this decoder but "2" to libavcodec; encoders send 1..7.
    p.MaxVectorLength = rnd(1, 7);
    p.FilterSelection = rnd(0, 15);
    // The overrides come after the random draws, so forcing a value leaves the generator's
    // sequence as it was. A negative option keeps the drawn value.
    if (o.variance >= 0) p.VarianceThreshold = o.variance;
    if (o.maxVector >= 0) p.MaxVectorLength = o.maxVector;
    if (o.selection >= 0) p.FilterSelection = o.selection;
    // Now and then a different scan order: a few bands moved, or a random table.
    uint8_t bands[64];
    std::memcpy(bands, p.Key ? kDefaultBandTable : s.BandTable, 64);
    if (rnd(0, 2) == 0) {
      int n = rnd(0, 1) ? 63 : rnd(1, 6);
      // Position 0 is never drawn, so its entry stays; positions may repeat, so fewer than n
      // entries can change.
      for (int k = 0; k < n; ++k) bands[rnd(1, 63)] = static_cast<uint8_t>(rnd(0, 15));
      p.Bands = bands;
    }
    std::vector<MacroblockCode> mbs(static_cast<size_t>(rows * cols));
    if (p.Key) {
      std::fill(s.ModeMap.begin(), s.ModeMap.end(), 1);
      std::fill(s.VectorMap.begin(), s.VectorMap.end(), MotionVector{});
    }
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        MacroblockCode& mb = mbs[r * cols + c];
        // The maps have a border of three macroblocks above and to the left, hence the offset of 3
        // in both directions.
        int at = (r + 3) * s.MbColsBordered + c + 3;
        if (!p.Key) {
          NearVectors n1 = FindNearVectors(&s, r + 3, c + 3, 1);
          NearVectors n2 = FindNearVectors(&s, r + 3, c + 3, 2);
          mb.Mode = static_cast<uint8_t>(rnd(0, 9));
          auto randomVec = [&](const NearVectors& n) {
            // The nearest vector is the predictor only when its index is below 2; otherwise it is
            // zero.
            MotionVector pred = n.NearestIndex < 2 ? n.Nearest : MotionVector{};
            MotionVector v;
            v.x = static_cast<int16_t>(std::clamp(pred.x + rnd(-70, 70), pred.x - 255, pred.x + 255));
            v.y = static_cast<int16_t>(std::clamp(pred.y + rnd(-70, 70), pred.y - 255, pred.y + 255));
            if (rnd(0, 3) == 0)
              v = {static_cast<int16_t>(pred.x + rnd(-3, 3)), static_cast<int16_t>(pred.y + rnd(-3, 3))};
            // Keep vectors from drifting without bound through the predictor chain.
            v.x = static_cast<int16_t>(std::clamp<int>(v.x, std::max(-200, pred.x - 255), std::min(200, pred.x + 255)));
            // With a predictor of 190 and a drawn 250, the range is -65 to 200 and the result 200.
            // Stored vectors stay within 200, so the lower bound cannot pass the upper.
            v.y = static_cast<int16_t>(std::clamp<int>(v.y, std::max(-200, pred.y - 255), std::min(200, pred.y + 255)));
            return v;
          };
          MotionVector v{};
          switch (mb.Mode) {
            case 2: v = randomVec(n1); break;
            case 3: v = n1.Nearest; break;
            case 4: v = n1.Near; break;
            case 6: v = randomVec(n2); break;
            case 8: v = n2.Nearest; break;
            case 9: v = n2.Near; break;
            default: break;
          }
          if (mb.Mode == 7) {
            static const uint8_t kBm[4] = {0, 2, 3, 4};
            for (int b = 0; b < 4; ++b) {
              mb.BlockMode[b] = kBm[rnd(0, 3)];
              switch (mb.BlockMode[b]) {
                case 0: mb.Vectors[b] = {}; break;
                case 2: mb.Vectors[b] = randomVec(n1); break;
                case 3: mb.Vectors[b] = n1.Nearest; break;
                default: mb.Vectors[b] = n1.Near; break;
              }
            }
            // The last block's vector stands for the whole macroblock when later ones look for
            // neighbours.
            s.VectorMap[at] = mb.Vectors[3];
          } else {
            mb.Vectors[0] = v;
            s.VectorMap[at] = v;
          }
          s.ModeMap[at] = static_cast<int8_t>(mb.Mode);
        } else {
          mb.Mode = 1;
        }
        for (int b = 0; b < 6; ++b) {
          if (rnd(0, 5) == 0) continue;  // an all-zero block now and then
          mb.Levels[b][0] = static_cast<int16_t>(rnd(0, 2) ? rnd(-40, 40) : 0);
          // A higher density value means fewer levels: 4 allows up to 16 draws. It must not be 0.
          int n = rnd(0, 64 / o.density);
          for (int k = 0; k < n; ++k) {
            int z = rnd(1, 63);
            // Magnitudes an encoder can produce: the dequantised value stays within the range of
            // a forward transform of 8-bit residuals.
            int cap = std::max(1, std::min(o.maxMag, 8160 / (4 * AcQuant[p.QIndex])));
            // With a quantiser of 40 the cap is at most 8160 / 160 = 51. About one draw in eleven
            // may reach it; the rest stop at 6.
            int mag = rnd(0, 10) == 0 ? rnd(1, cap) : rnd(1, std::min(6, cap));
            mb.Levels[b][z] = static_cast<int16_t>(rnd(0, 1) ? mag : -mag);
          }
          if (rnd(0, 9) == 0) mb.Levels[b][63] = 1;
        }
      }
    // Room for 8 bytes per coefficient plus 4096: a 32x32 picture has 4 macroblocks and gets 16384
    // bytes.
    std::vector<uint8_t> buf(static_cast<size_t>(rows * cols) * 6 * 64 * 8 + 4096);
    int n = WriteFrame(&s, &w, p, mbs, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    out.push_back(std::move(buf));
  }
  FreeCodecState(&s);
  return out;
}

}  // namespace vtl::vp6::test
