// Nellymoser codec: call checks, transform, allocation and a round trip through our decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nellymoser/nci.h"
#include "signals.h"

using namespace vtl::nelly;
using namespace nelly_test;

namespace {

// Owns one encoder and one decoder for the length of a test. The destructor expects both frees to
// succeed, so a test must leave each handle valid and of its own kind.
struct Handles {
  nciHandle enc = nullptr, dec = nullptr;
  Handles() {
    EXPECT_EQ(nciEncoderCreate(&enc), NCI_NO_ERROR);
    EXPECT_EQ(nciDecoderCreate(&dec), NCI_NO_ERROR);
  }
  ~Handles() {
    EXPECT_EQ(nciEncoderFree(&enc), NCI_NO_ERROR);
    EXPECT_EQ(nciDecoderFree(&dec), NCI_NO_ERROR);
  }
};

// Encodes the signal in blocks of 256 samples and decodes each 64-byte frame straight away. One
// pair of handles serves the whole signal, because consecutive blocks overlap and the state for
// that has to survive between calls. The output is a whole number of blocks, so 300 input samples
// give 512. When bits is given, the frames are appended to it.
std::vector<int16_t> RoundTrip(const std::vector<int16_t>& in, std::vector<uint8_t>* bits = nullptr) {
  Handles h;
  std::vector<int16_t> out;
  int16_t block[256], pcm[256];
  uint8_t frame[64];
  for (size_t f = 0; f * 256 < in.size(); ++f) {
    // Zeros fill the last block past the end of the input; with 300 samples the second block holds
    // 44 real ones.
    for (size_t i = 0; i < 256; ++i) block[i] = f * 256 + i < in.size() ? in[f * 256 + i] : 0;
    nciIOBlock io;
    io.pPCMBuffer = block;
    io.pBitstreamBuffer = frame;
    io.wBitstreamLength = 64;
    EXPECT_EQ(nciEncode(h.enc, &io), NCI_NO_ERROR);
    if (bits) bits->insert(bits->end(), frame, frame + 64);
    nciIOBlock dio;
    dio.pPCMBuffer = pcm;
    dio.pBitstreamBuffer = frame;
    dio.wBitstreamLength = 64;
    EXPECT_EQ(nciDecode(h.dec, &dio), NCI_NO_ERROR);
    EXPECT_EQ(dio.wSamplesInPCMBuffer, 256);
    out.insert(out.end(), pcm, pcm + 256);
  }
  return out;
}

}  // namespace

TEST(NellyCodec, CallChecksRunInOrderAndTouchNothing) {
  Handles h;
  int16_t pcm[256] = {};
  uint8_t bits[64];
  struct Case {
    const char* what;
    bool use_decoder_handle;
    bool decode;
    // Spoils a block that is otherwise valid. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*mutate)(nciIOBlock&);
    nciResult want;
  };
  // A case with two faults expects the code of the check that must win. A length of zero leaves no
  // valid byte position, so even position 0 gives the read position error, on an encode too.
  const Case cases[] = {
      {"encode with decoder handle", true, false, [](nciIOBlock&) {}, NCI_ERR_WRONG_KIND},
      {"decode with encoder handle", false, true, [](nciIOBlock&) {}, NCI_ERR_NOT_DECODER},
      {"null bitstream before null pcm", false, false,
       [](nciIOBlock& io) {
         io.pBitstreamBuffer = nullptr;
         io.pPCMBuffer = nullptr;
       },
       NCI_ERR_NULL_BITSTREAM},
      {"null pcm", false, false, [](nciIOBlock& io) { io.pPCMBuffer = nullptr; }, NCI_ERR_NULL_PCM},
      {"read byte = length", true, true,
       [](nciIOBlock& io) {
         // Byte 64 is the first one past the 64-byte stream. The write bit is out of range as
         // well, yet the read byte is what must be reported.
         io.wReadBytePosition = 64;
         io.bWriteBitPosition = 8;
       },
       NCI_ERR_READ_BYTE_POS},
      {"write byte = length", false, false, [](nciIOBlock& io) { io.wWriteBytePosition = 64; }, NCI_ERR_WRITE_BYTE_POS},
      {"read bit 8", true, true,
       [](nciIOBlock& io) {
         io.bReadBitPosition = 8;
         io.bWriteBitPosition = 8;
       },
       NCI_ERR_READ_BIT_POS},
      {"write bit 8", false, false, [](nciIOBlock& io) { io.bWriteBitPosition = 8; }, NCI_ERR_WRITE_BIT_POS},
      {"zero-length bitstream", false, false, [](nciIOBlock& io) { io.wBitstreamLength = 0; }, NCI_ERR_READ_BYTE_POS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled for every case, so that the loop after the call notices a rejected call that wrote
    // into the bitstream.
    std::memset(bits, 0xA5, sizeof bits);
    nciIOBlock io;
    io.pPCMBuffer = pcm;
    io.pBitstreamBuffer = bits;
    io.wBitstreamLength = 64;
    c.mutate(io);
    nciHandle handle = c.use_decoder_handle ? h.dec : h.enc;
    EXPECT_EQ(c.decode ? nciDecode(handle, &io) : nciEncode(handle, &io), c.want);
    for (uint8_t b : bits) ASSERT_EQ(b, 0xA5);
  }
  // The block is null here too, so this also fixes that the handle is checked first.
  EXPECT_EQ(nciEncode(nullptr, nullptr), NCI_ERR_BAD_HANDLE);
  EXPECT_EQ(nciEncode(h.enc, nullptr), NCI_ERR_NULL_IOBLOCK);
  EXPECT_EQ(nciDecode(h.dec, nullptr), NCI_ERR_NULL_IOBLOCK);
  // A refused free must leave the handle alone, since the destructor of Handles still has to free
  // both without an error.
  EXPECT_EQ(nciEncoderFree(&h.dec), NCI_ERR_WRONG_KIND);
  EXPECT_EQ(nciDecoderFree(&h.enc), NCI_ERR_WRONG_KIND);
  nciHandle none = nullptr;
  EXPECT_EQ(nciEncoderFree(&none), NCI_ERR_NULL_IOBLOCK);
  EXPECT_EQ(nciDecoderFree(nullptr), NCI_ERR_NULL_IOBLOCK);
}

TEST(NellyCodec, AnalysisMatchesTheMdctFormula) {
  // A zeroed state means silence before the first block, which the reference sum mirrors by taking
  // 0 for negative positions.
  float state[64] = {};
  std::vector<float> x(384);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(3000 * std::sin(0.37 * i) + 1000 * std::cos(1.9 * i));
  float coefs[128];
  for (int b = 0; b < 3; ++b) {
    AnalysisBlock(&x[128 * b], state, coefs);
    for (int k = 0; k < 128; ++k) {
      double ref = 0;
      for (int n = 0; n < 256; ++n) {
        // The window spans the previous block and the current one: block 1 reads samples 0 to 255,
        // while block 0 starts at -128.
        const int at = 128 * (b - 1) + n;
        const double y = at < 0 ? 0.0 : x[at];
        ref += y * std::sin(M_PI * (n + 0.5) / 256) * std::cos(M_PI / 128 * (n + 0.5 + 64) * (k + 0.5));
      }
      // The reference sum is unscaled, and the orthonormal factor for 128 coefficients is
      // sqrt(2/128) = 1/8. A sum of 8000 must therefore come out as 1000, within 0.1.
      ASSERT_NEAR(coefs[k], ref / 8, 0.02 + std::fabs(ref) * 1e-5) << "block " << b << " k " << k;
    }
  }
}

TEST(NellyCodec, AnalysisThenSynthesisReturnsTheInputDelayedBy128) {
  // Analysis and synthesis each carry their own overlap between blocks, so they must not share a
  // state array.
  float as[64] = {}, ss[64] = {};
  std::vector<float> x(128 * 8), y;
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(10000 * std::sin(0.05 * i * (1 + i / 2000.0)));
  for (int b = 0; b < 8; ++b) {
    float c[128], out[128];
    AnalysisBlock(&x[128 * b], as, c);
    SynthesisBlock(c, ss, out);
    y.insert(y.end(), out, out + 128);
  }
  // The first 128 outputs have no earlier block to overlap with and are skipped. The last 128
  // inputs would need a ninth block, which leaves 896 samples to compare.
  for (size_t i = 0; i + 128 < y.size(); ++i) ASSERT_NEAR(y[i + 128], x[i], 0.05) << i;
}

TEST(NellyCodec, ReciprocalOf124) {
  int e = 0;
  // The result is a mantissa with a binary exponent: 4228 / 2^19 = 0.0080643, against 1/124 =
  // 0.0080645.
  EXPECT_EQ(Reciprocal(124, &e), 4228);
  EXPECT_EQ(e, 19);
  // Zero has no reciprocal and yields 0. The exponent still holds 19 from the call above, so the
  // next check proves that it is written here as well.
  EXPECT_EQ(Reciprocal(0, &e), 0);
  EXPECT_EQ(e, 0);
  // Results stay within a part in a thousand of the true reciprocal, sign included.
  for (int v : {1, 3, 100, 1000, 12345, 32767, -7, -500}) {
    const int16_t r = Reciprocal(static_cast<int16_t>(v), &e);
    EXPECT_NEAR(r * std::ldexp(1.0, -e), 1.0 / v, std::fabs(1.0 / v) * 1e-3) << v;
  }
}

TEST(NellyCodec, AllocationSpendsTheBudgetWithinTheCap) {
  struct Case {
    const char* what;
    std::vector<int> energies;  // per band
  } cases[] = {
      {"flat", std::vector<int>(kBands, 20000)},
      {"silence", std::vector<int>(kBands, 3134)},
      {"one loud band",
       [] {
         std::vector<int> e(kBands, 3134);
         e[5] = 31355;
         return e;
       }()},
      {"falling",
       [] {
         std::vector<int> e(kBands);
         for (int b = 0; b < kBands; ++b) e[b] = 30000 - 1200 * b;
         return e;
       }()},
      {"negative tail",
       [] {
         std::vector<int> e(kBands);
         // Band 8 gets 0 and band 9 gets -2500, so energies below zero are covered too.
         for (int b = 0; b < kBands; ++b) e[b] = 20000 - 2500 * b;
         return e;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int per[kCodedCoefficients], bits[kCodedCoefficients];
    for (int b = 0; b < kBands; ++b)
      for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k) per[k] = c.energies[b];
    // The allocation works per coefficient, hence the spreading of each band's energy over its
    // range above. It returns the bits it could not place.
    const int unused = BitAllocation(per, bits);
    int sum = 0;
    for (int k = 0; k < kCodedCoefficients; ++k) {
      EXPECT_GE(bits[k], 0);
      EXPECT_LE(bits[k], 6);
      sum += bits[k];
    }
    EXPECT_GE(unused, 0);
    // Spent and unused bits must add up to the budget exactly; a mismatch would mean that the
    // returned count and the array disagree.
    EXPECT_EQ(sum + unused, kFrameBitBudget);
    // Louder bands never get fewer bits than quieter ones.
    for (int k = 1; k < kCodedCoefficients; ++k) {
      if (per[k] > per[k - 1]) {
        EXPECT_GE(bits[k], bits[k - 1]);
      }
    }
  }
}

TEST(NellyCodec, RoundTripThroughOurDecoder) {
  const double rate = 22050;
  const size_t n = 256 * 80;
  struct Case {
    const char* what;
    std::vector<int16_t> in;
    double min_snr;
  } cases[] = {
      {"sine 1 kHz", Sine(n, 1000, rate, 8000), 20},
      {"pink noise", PinkNoise(n, 6000), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = RoundTrip(c.in);
    // The codec delays by half a block of 256, as the transform test above shows for analysis
    // followed by synthesis.
    EXPECT_EQ(BestDelay(c.in, out, 400, 1024, n - 1024), 128u);
    EXPECT_GE(Snr(c.in, out, 128, 1024, n - 1024), c.min_snr);
  }
}

TEST(NellyCodec, SilenceCodesAsPowerOneAndFullScaleSaturates) {
  std::vector<uint8_t> bits;
  // Byte 64 opens the second frame, and its low six bits hold the initial energy.
  const auto quiet = RoundTrip(std::vector<int16_t>(256 * 4, 0), &bits);
  // Every band of silence takes the smallest initial energy and a delta near zero.
  EXPECT_EQ(bits[64] & 0x3F, 0);
  // Silence need not decode to exact zeros, because the decoder fills coefficients that got no
  // bits with noise.
  for (int16_t s : quiet) EXPECT_LE(std::abs(s), 200);
  // A full-scale square wave decodes without wrapping around.
  std::vector<int16_t> square(256 * 20);
  // Twenty samples at each extreme give a period of 40 samples with no headroom, so any overshoot
  // in the decoder has to be clipped.
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32768;
  const auto loud = RoundTrip(square);
  // A wrapped sample would flip its sign at full scale and pull the ratio far down.
  EXPECT_GE(Snr(square, loud, 128, 512, square.size() - 256), 8);
}

// Band energies that add up past the float range (inf times a zero coefficient) give
// not-a-number in the synthesis: the frame decodes as silence, and the next good frame is
// not silenced by an overlap that carried the damage on.
TEST(NellyCodec, OverflowingEnergiesDecodeAsSilenceAndDoNotPoisonTheNextFrame) {
  std::vector<uint8_t> good_bits;
  RoundTrip(Sine(256 * 4, 1000, 22050, 12000), &good_bits);
  Handles h;
  int16_t pcm[256];
  // The frame "82 b7 ff ff ff ff" of the decoder's fuzz input: read from byte 1, bit 2.
  uint8_t bad[5] = {0xb7, 0xff, 0xff, 0xff, 0xff};
  nciIOBlock io;
  io.pPCMBuffer = pcm;
  io.pBitstreamBuffer = bad;
  // Only 30 bits lie between the read position and the end of these five bytes, far fewer than a
  // 64-byte frame, yet the call is expected to succeed.
  io.wBitstreamLength = 5;
  io.wReadBytePosition = 1;
  io.bReadBitPosition = 2;
  ASSERT_EQ(nciDecode(h.dec, &io), NCI_NO_ERROR);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pcm[i], 0) << "sample " << i;
  // The third frame of a loud sine: both of its half-blocks carry the tone.
  nciIOBlock next;
  next.pPCMBuffer = pcm;
  next.pBitstreamBuffer = &good_bits[64 * 2];
  next.wBitstreamLength = 64;
  // This must be the same decoder that took the bad frame, or its leftover overlap would not be
  // tested.
  ASSERT_EQ(nciDecode(h.dec, &next), NCI_NO_ERROR);
  int loud_first_half = 0;
  // The first 128 samples are the ones that mix in the overlap left by the previous call, so
  // damage carried over would show here. Each comparison adds 0 or 1 to the count.
  for (int i = 0; i < 128; ++i) loud_first_half += std::abs(pcm[i]) > 1000;
  EXPECT_GT(loud_first_half, 32);
}
