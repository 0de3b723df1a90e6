// Nellymoser codec: MDCT of two 128-sample blocks per frame, 23 band energies coded as an
// initial value and deltas, a bit allocation derived from the energies alone (so encoder and
// decoder agree without side information), and 1- to 6-bit scalar quantisers.
#include "nellymoser/nci.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vtl::nelly {

// Turns 256 PCM samples into a packed bit frame and back. Encoding folds each 128-sample block
// with the overlap in the handle, transforms it, writes the band energies and then the quantised
// coefficients. Decoding reads the energies first, because BitAllocation needs them to tell how
// many bits each coefficient takes, and then runs the inverse transform. Both directions use the
// same integer allocation code, so a change in its rounding shifts every later bit field. The
// overlap makes frames of one stream order-dependent, so each stream needs its own handle, while
// the tables and the noise seed are shared by the whole process.
struct nciHandleRecord {
  uint32_t magic;
  uint8_t kind;
  float* state;  // 64 floats: the overlap carried from block to block
};

namespace {

constexpr uint32_t kMagic = 0xFACE;
constexpr uint8_t kKindEncoder = 10;
constexpr uint8_t kKindDecoder = 11;

// Quantiser tables: the B-bit quantiser starts at index 2^B - 1.
const float kDequant[127] = {
    0.0f,       -0.847256f, 0.722471f,  -1.524748f, -0.453148f, 0.375361f,  1.47179f,   -1.982258f, -1.192938f,
    -0.582937f, -0.069378f, 0.390957f,  0.90692f,   1.486274f,  2.221541f,  -2.388787f, -1.806754f, -1.410542f,
    -1.077361f, -0.799501f, -0.555811f, -0.333402f, -0.132449f, 0.056802f,  0.254877f,  0.477355f,  0.738685f,
    1.044306f,  1.395446f,  1.809875f,  2.391876f,  -2.389383f, -1.988468f, -1.751404f, -1.564312f, -1.392213f,
    -1.216465f, -1.04695f,  -0.89051f,  -0.764558f, -0.645458f, -0.525928f, -0.405955f, -0.302972f, -0.20969f,
    -0.123987f, -0.047923f, 0.025773f,  0.100134f,  0.173718f,  0.258554f,  0.35229f,   0.456988f,  0.576775f,
    0.700316f,  0.842552f,  1.009388f,  1.182135f,  1.353456f,  1.532082f,  1.733262f,  1.972235f,  2.397814f,
    -2.575631f, -2.057332f, -1.898492f, -1.772781f, -1.66626f,  -1.574218f, -1.499332f, -1.431664f, -1.365228f,
    -1.300099f, -1.228093f, -1.158858f, -1.092125f, -1.013574f, -0.920285f, -0.828705f, -0.737489f, -0.644776f,
    -0.559094f, -0.485714f, -0.411032f, -0.34597f,  -0.285116f, -0.234162f, -0.187058f, -0.14425f,  -0.110717f,
    -0.073968f, -0.036561f, -0.007329f, 0.020361f,  0.047904f,  0.075197f,  0.0981f,    0.122039f,  0.1459f,
    0.169435f,  0.197046f,  0.225243f,  0.255687f,  0.28701f,   0.31971f,   0.352583f,  0.388907f,  0.433492f,
    0.476946f,  0.520482f,  0.564453f,  0.612204f,  0.668593f,  0.734165f,  0.803216f,  0.878404f,  0.956621f,
    1.039707f,  1.129377f,  1.221116f,  1.308028f,  1.40248f,   1.505682f,  1.622773f,  1.772496f,  1.943088f,
    2.290393f,
};

// Twiddles and window, computed once (thread-safe static initialisation).
struct Tables {
  float window[128];               // first half; the second half mirrors it
  // Dct4 applies these before the FFT and the post factors after it. The 1/8 lives only in the
  // post factors, which makes Dct4 its own inverse: 1/8 x 1/8 x 64 = 1.
  float pre_re[64], pre_im[64];    // exp(-i pi (n + 1/4) / 128)
  float post_re[64], post_im[64];  // exp(-i pi m / 128), folded with the 1/8 scale
  float fft_re[32], fft_im[32];    // exp(-2 pi i j / 64)
  // Six-bit index reversal, for example 3 (000011) becomes 48 (110000).
  uint8_t bitrev[64];
  Tables() {
    for (int n = 0; n < 128; ++n) window[n] = static_cast<float>(std::sin(M_PI * (n + 0.5) / 256.0));
    for (int n = 0; n < 64; ++n) {
      pre_re[n] = static_cast<float>(std::cos(-M_PI * (n + 0.25) / 128.0));
      pre_im[n] = static_cast<float>(std::sin(-M_PI * (n + 0.25) / 128.0));
      post_re[n] = static_cast<float>(std::cos(-M_PI * n / 128.0) / 8.0);
      post_im[n] = static_cast<float>(std::sin(-M_PI * n / 128.0) / 8.0);
    }
    for (int j = 0; j < 32; ++j) {
      fft_re[j] = static_cast<float>(std::cos(-2.0 * M_PI * j / 64.0));
      fft_im[j] = static_cast<float>(std::sin(-2.0 * M_PI * j / 64.0));
    }
    for (int i = 0; i < 64; ++i) {
      int r = 0;
      for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
      bitrev[i] = static_cast<uint8_t>(r);
    }
  }
  // Valid for n in 0..255. The squares of W(n) and W(n + 128) add up to 1, which the overlap-add
  // in SynthesisBlock relies on.
  float W(int n) const { return n < 128 ? window[n] : window[255 - n]; }
};

const Tables& T() {
  static const Tables t;
  return t;
}

// 128-point DCT-IV scaled by 1/8: X[k] = 1/8 sum x[n] cos(pi/128 (n + 1/2)(k + 1/2)).
void Dct4(const float* x, float* X) {
  const Tables& t = T();
  float re[64], im[64];
  for (int n = 0; n < 64; ++n) {
    const float a = x[2 * n], b = x[127 - 2 * n];
    // Storing at the bit-reversed index lets the butterflies below run in place and leave their
    // result in natural order.
    const int r = t.bitrev[n];
    re[r] = a * t.pre_re[n] - b * t.pre_im[n];
    im[r] = a * t.pre_im[n] + b * t.pre_re[n];
  }
  // Radix-2 stages of length 2, 4, up to 64. The twiddle table is made for length 64, so shorter
  // stages stride through it: len 8 uses every 8th entry.
  for (int len = 2; len <= 64; len <<= 1) {
    const int half = len >> 1, step = 64 / len;
    for (int i = 0; i < 64; i += len) {
      for (int j = 0; j < half; ++j) {
        const float wr = t.fft_re[j * step], wi = t.fft_im[j * step];
        const int p = i + j, q = p + half;
        const float xr = re[q] * wr - im[q] * wi;
        const float xi = re[q] * wi + im[q] * wr;
        re[q] = re[p] - xr;
        im[q] = im[p] - xi;
        re[p] += xr;
        im[p] += xi;
      }
    }
  }
  for (int m = 0; m < 64; ++m) {
    const float ur = re[m] * t.post_re[m] - im[m] * t.post_im[m];
    const float ui = re[m] * t.post_im[m] + im[m] * t.post_re[m];
    // Each complex result gives two outputs, an even one from the front and an odd one from the
    // back, so m = 0..63 fills all 128 places once.
    X[2 * m] = ur;
    X[127 - 2 * m] = -ui;
  }
}

// Process-wide noise-fill generator: 15-bit values, the same recurrence as the common C runtime.
std::atomic<uint32_t> g_noise_seed{1};
// Returns 0..32767. The compare-exchange retries with the freshly loaded seed when another thread
// got in first, so no step of the sequence is handed out twice. Decoders share the sequence, so
// the noise one of them gets depends on what the others draw.
int NoiseRand() {
  uint32_t s = g_noise_seed.load(std::memory_order_relaxed), next;
  do {
    next = s * 214013u + 2531011u;
  } while (!g_noise_seed.compare_exchange_weak(s, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7FFF);
}

// --- bits, least significant first ---------------------------------------------------------------

void PutBits(nciIOBlock* io, uint32_t value, int bits) {
  uint8_t* buf = io->pBitstreamBuffer;
  const uint16_t len = io->wBitstreamLength;
  int s = io->bWriteBitPosition;
  uint16_t p = io->wWriteBytePosition;
  value &= (1u << bits) - 1;
  // The first write into a byte replaces it, so the buffer needs no clearing. A write that starts
  // inside a byte ORs into it, so the bits above the start position must be zero already.
  if (s == 0)
    buf[p] = static_cast<uint8_t>(value);
  else
    buf[p] = static_cast<uint8_t>(buf[p] | (value << s));
  const int old = s;
  s += bits;
  if (s > 8) {
    p = static_cast<uint16_t>(p + 1 >= len ? 0 : p + 1);
    buf[p] = static_cast<uint8_t>(value >> (8 - old));
    s -= 8;
  } else if (s == 8) {
    p = static_cast<uint16_t>(p + 1 >= len ? 0 : p + 1);
    s = 0;
  }
  io->wWriteBytePosition = p;
  io->bWriteBitPosition = static_cast<uint8_t>(s);
}

// Mirror of PutBits with the same 1 to 8 bit limit and the same wrap. The final mask drops bits of
// the following fields that came along with the byte.
uint32_t GetBits(nciIOBlock* io, int bits) {
  const uint8_t* buf = io->pBitstreamBuffer;
  const uint16_t len = io->wBitstreamLength;
  int s = io->bReadBitPosition;
  uint16_t p = io->wReadBytePosition;
  uint32_t v = static_cast<uint32_t>(buf[p]) >> s;
  const int old = s;
  s += bits;
  if (s > 8) {
    p = static_cast<uint16_t>(p + 1 >= len ? 0 : p + 1);
    v |= static_cast<uint32_t>(buf[p]) << (8 - old);
    s -= 8;
  } else if (s == 8) {
    p = static_cast<uint16_t>(p + 1 >= len ? 0 : p + 1);
    s = 0;
  }
  io->wReadBytePosition = p;
  io->bReadBitPosition = static_cast<uint8_t>(s);
  return v & ((1u << bits) - 1);
}

// --- fixed-point helpers of the allocation -----------------------------------------------------

int16_t Wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// Positive c shifts left, negative c shifts right with the sign kept, and the result is cut to 16
// bits.
int32_t Shift16(int32_t v, int c) {
  return Wrap16(c >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(v) << c) : v >> -c);
}

// Number of left shifts that bring v to a magnitude of at least 2^30; 16384 gives 16. Zero would
// loop forever, so it gets the fixed answer 31.
int Headroom32(int32_t v) {
  if (v == 0) return 31;
  int n = 0;
  if (v > 0) {
    while (v < 0x40000000) {
      v = static_cast<int32_t>(static_cast<uint32_t>(v) << 1);
      ++n;
    }
  } else {
    while (v > -0x40000000) {
      v = static_cast<int32_t>(static_cast<uint32_t>(v) << 1);
      ++n;
    }
  }
  return n;
}

// Total bits the block would take with threshold o: each coefficient gets (S[k] - o) / 2^t,
// rounded, with 0 below the threshold and at most 6. Raising o can only keep or lower the total,
// which the search in BitAllocation depends on.
int CountBits(const int16_t* S, int o, int t) {
  const int round = 1 << (t - 1);
  int sum = 0;
  for (int k = 0; k < kCodedCoefficients; ++k) {
    const int d = S[k] - o;
    if (d < 0) continue;
    const int b = (d + round) >> t;
    sum += b < 6 ? b : 6;
  }
  return sum;
}

// Two blocks per frame; the frame's energies and allocation are shared by both.
struct FrameLayout {
  int energy[kBands];
  int bits[kCodedCoefficients];
  int unused;
};

// Validates both positions whichever direction is used, so a decoder call also needs a write
// position in range. A bitstream length of 0 fails at the read byte position, because 0 >= 0. The
// order of the tests decides which code is returned when several things are wrong.
nciResult CheckCommon(nciHandle h, nciIOBlock* io) {
  if (!io) return NCI_ERR_NULL_IOBLOCK;
  if (!io->pBitstreamBuffer) return NCI_ERR_NULL_BITSTREAM;
  if (!io->pPCMBuffer) return NCI_ERR_NULL_PCM;
  if (io->wReadBytePosition >= io->wBitstreamLength) return NCI_ERR_READ_BYTE_POS;
  if (io->wWriteBytePosition >= io->wBitstreamLength) return NCI_ERR_WRITE_BYTE_POS;
  if (io->bReadBitPosition > 7) return NCI_ERR_READ_BIT_POS;
  if (io->bWriteBitPosition > 7) return NCI_ERR_WRITE_BIT_POS;
  (void)h;
  return NCI_NO_ERROR;
}

int NearestIndex(int v, const int16_t* table, int n) {
  int best = 0;
  int64_t best_d = INT64_MAX;
  for (int i = 0; i < n; ++i) {
    const int64_t d = static_cast<int64_t>(v - table[i]) * (v - table[i]);
    // The strict comparison keeps the lowest index on a tie.
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Binary search in an ascending table, then the closer of the two neighbours, the lower one on a
// tie. For the 1-bit levels -0.847 and 0.722, v = 0 returns 1, as 0.722 is nearer. Values outside
// the table give its first or last index.
int SortedNearest(float v, const float* table, int n) {
  if (n <= 1) return n - 1;
  int lo = 0, hi = n;
  while (hi - lo > 1) {
    const int mid = (lo + hi) >> 1;
    if (v > table[mid])
      lo = mid;
    else
      hi = mid;
  }
  if (hi == n) return n - 1;
  return (v - table[lo] > table[hi] - v) ? hi : lo;
}

void ExpandEnergies(const int* energy, int* per_coef) {
  for (int b = 0; b < kBands; ++b)
    for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k) per_coef[k] = energy[b];
}

nciResult Create(nciHandle* handle, uint8_t kind) {
  if (!handle) return NCI_ERR_CREATE;
  *handle = nullptr;
  // The caller's handle stays null until both allocations have succeeded, so a failure never
  // leaves it pointing at a half-built record.
  nciHandleRecord* h = new (std::nothrow) nciHandleRecord;
  if (!h) return NCI_ERR_CREATE;
  h->magic = kMagic;
  h->kind = kind;
  // The parentheses zero the overlap, so the first block is joined to silence.
  h->state = new (std::nothrow) float[64]();
  if (!h->state) {
    h->magic = 0;
    delete h;
    return NCI_ERR_CREATE;
  }
  *handle = h;
  return NCI_NO_ERROR;
}

// Frees nothing unless the magic word and the kind both match; a handle of the other kind stays
// usable. On success the caller's variable is nulled, so a second call through it returns
// NCI_ERR_NULL_IOBLOCK.
nciResult Free(nciHandle* handle, uint8_t kind) {
  if (!handle || !*handle) return NCI_ERR_NULL_IOBLOCK;
  nciHandleRecord* h = *handle;
  if (h->magic != kMagic) return NCI_ERR_BAD_HANDLE;
  if (h->kind != kind) return NCI_ERR_WRONG_KIND;
  h->magic = 0;
  h->kind = 0;
  delete[] h->state;
  delete h;
  *handle = nullptr;
  return NCI_NO_ERROR;
}

}  // namespace

// Band b covers kBandStart[b] up to, but not including, kBandStart[b + 1]. The extra last entry
// closes the final band and must equal kCodedCoefficients. Widths grow from 2 to 15.
const int kBandStart[kBands + 1] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 21,  24,
                                    28, 32, 37, 43, 49, 56, 64, 73, 83, 95, 109, 124};

// Energies are logarithmic, with 2048 units for each doubling of amplitude. The table has 64
// entries to match the 6-bit index.
const int16_t kInitialEnergy[64] = {
    3134,  5342,  6870,  7792,  8569,  9185,  9744,  10191, 10631, 11061, 11434, 11770, 12116, 12513, 12925, 13300,
    13674, 14027, 14352, 14716, 15117, 15477, 15824, 16157, 16513, 16804, 17090, 17401, 17679, 17948, 18238, 18520,
    18764, 19078, 19381, 19640, 19921, 20205, 20500, 20813, 21162, 21465, 21794, 22137, 22453, 22756, 23067, 23350,
    23636, 23926, 24227, 24521, 24819, 25107, 25414, 25730, 26120, 26497, 26895, 27344, 27877, 28463, 29426, 31355};

// Steps from one band to the next, addressed by a 5-bit index. Index 17 (-1) is the closest to no
// change.
const int16_t kEnergyDelta[32] = {-11725, -9420, -7910, -6801, -5948, -5233, -4599, -4039, -3507, -3030, -2596,
                                  -2170,  -1774, -1383, -1016, -660,  -329,  -1,    337,   696,   1085,  1512,
                                  1962,   2433,  2968,  3569,  4314,  5279,  6622,  8154,  10076, 12975};

// Scales the magnitude to 16384..32767, looks up a first guess and refines it with two Newton
// steps. For v = 124 it takes 9 doublings, so a = 31744 and the exponent is 19; the guess 16913
// becomes 8457 and then 4228, and 4228 / 2^19 is about 1/124. Zero yields mantissa 0 and exponent
// 0.
int16_t Reciprocal(int16_t v, int* exponent) {
  const bool negative = v < 0;
  int32_t a = negative ? -static_cast<int32_t>(v) : v;
  if (a == 0) {
    *exponent = 0;
    return 0;
  }
  int doublings = 0;
  while (!(a & 0x8000)) {
    a <<= 1;
    ++doublings;
  }
  a >>= 1;
  *exponent = 27 - (doublings - 1);
  static const int32_t kSeed[17] = {32767, 30840, 29127, 27594, 26214, 24966, 23831, 22795, 21845,
                                    20972, 20165, 19418, 18725, 18079, 17476, 16913, 16384};
  // The offset 0x3E00 is half a step below 0x4000, so a is rounded to the nearest multiple of
  // 1024. The index runs 0..16, matching the 17 entries.
  const int32_t seed = kSeed[(a - 0x3E00) >> 10];
  // Each step computes y(2 - a y) in integers and halves the scale: the seed is near 2^29 / a, y1
  // near 2^28 / a and y2 near 2^27 / a.
  const int32_t y1 = (((0x40004000 - seed * a) >> 15) * seed + 0x4000) >> 15;
  int32_t y2 = (((0x20004000 - y1 * a) >> 15) * y1 + 0x2000) >> 14;
  if (negative) y2 = -y2;
  if (y2 > 32767) y2 = 32767;
  if (y2 < -32768) y2 = -32768;
  return static_cast<int16_t>(y2);
}

// Finds the threshold o at which the rounded, clamped bits of all coefficients come as close as
// possible to 198: a direct estimate, a walk until the total crosses the budget, then bisection.
// With all energies at 8192, the totals can only jump from 248 to 124, so 248 is kept as the
// nearer one and cut: the first 99 coefficients get 2 bits, the rest 0, and the result is 0.
int BitAllocation(const int* P, int B[kCodedCoefficients]) {
  constexpr int N = kCodedCoefficients, D = kFrameBitBudget;
  constexpr int kRecip = 4228;  // Reciprocal(124): mantissa 4228, exponent 19
  int m = 0;
  for (int k = 0; k < N; ++k)
    if (P[k] > m) m = P[k];
  // Brings the largest energy into 16384..32767 for the 16-bit arithmetic. Large energies make s
  // negative, hence the right shift in the loop below.
  const int s = Headroom32(m) - 16;
  int16_t S[N];
  int32_t sum = 0;
  for (int k = 0; k < N; ++k) {
    int32_t v = s >= 0 ? static_cast<int32_t>(static_cast<uint32_t>(P[k]) << s) : (P[k] >> -s);
    v = Wrap16(v);
    // Three quarters of the scaled energy. With t = s + 11, one extra bit costs 2048 / 0.75, or
    // about 2731, energy units.
    S[k] = Wrap16((3 * v * 8192) >> 15);
    sum += S[k];
  }
  const int t = s + 11;
  // Ignoring the limits 0 and 6, the budget is met when sum - 124 o = 198 x 2^t, so o starts as r
  // / 124. The product with 4228 and the shifts do that division; for 8192 everywhere, r = 712704
  // gives o = 5746.
  int32_t r = static_cast<int32_t>(static_cast<uint32_t>(sum) - (static_cast<uint32_t>(D) << t));
  const int e = Headroom32(r);
  r = static_cast<int32_t>(static_cast<uint32_t>(r) << e);
  int32_t o = Wrap16(((r >> 16) * kRecip) >> 15);
  o = Shift16(o, 12 - e);

  int n = CountBits(S, o, t);
  if (n != D) {
    // The surplus or shortage of bits, spread over 124 coefficients, gives the step for o. d is
    // doubled first to keep precision, and k undoes that in the shift. A surplus of 50 with t = 12
    // gives a step of 1651.
    int32_t d = n - D;
    int k = 0;
    if (d > 0) {
      while (d < 0x4000) {
        d <<= 1;
        ++k;
      }
    } else {
      while (d >= -0x4000) {
        d <<= 1;
        ++k;
      }
    }
    d = Wrap16(d);
    int32_t step = Wrap16((d * kRecip) >> 15);
    step = Shift16(step, t - 19 - k + 15);

    int j = 1;
    int o_prev, n_prev;
    // Walks in one direction until the total reaches or crosses the budget. j counts evaluations
    // across this loop and the bisection, so the whole search is bounded even when no threshold
    // hits 198 exactly.
    do {
      o_prev = o;
      n_prev = n;
      o = Wrap16(o + step);
      n = CountBits(S, o, t);
      ++j;
    } while ((n_prev - D) * (n - D) > 0 && j < 20);

    if (n != D) {
      // The hi pair has the larger bit count, which means the smaller threshold.
      int o_hi, n_hi, o_lo, n_lo;
      if (n > D) {
        o_hi = o;
        n_hi = n;
        o_lo = o_prev;
        n_lo = n_prev;
      } else {
        o_hi = o_prev;
        n_hi = n_prev;
        o_lo = o;
        n_lo = n;
      }
      while (j < 20) {
        const int o_mid = Wrap16((o_lo + o_hi) >> 1);
        const int n_mid = CountBits(S, o_mid, t);
        ++j;
        // An exact hit goes to the lo side, and its distance of 0 makes the choice below pick it.
        if (n_mid > D) {
          o_hi = o_mid;
          n_hi = n_mid;
        } else {
          o_lo = o_mid;
          n_lo = n_mid;
        }
        if (n_mid == D) break;
      }
      const int dhi = n_hi - D < 0 ? D - n_hi : n_hi - D;
      const int dlo = n_lo - D < 0 ? D - n_lo : n_lo - D;
      // On equal distances the side that does not exceed the budget is taken.
      if (dhi < dlo) {
        o = o_hi;
        n = n_hi;
      } else {
        o = o_lo;
        n = n_lo;
      }
    }
  }
  const int round = 1 << (t - 1);
  for (int k = 0; k < N; ++k) {
    const int diff = S[k] - o;
    if (diff < 0) {
      B[k] = 0;
    } else {
      const int b = (diff + round) >> t;
      B[k] = b < 6 ? b : 6;
    }
  }
  // The chosen threshold may still overshoot. Bits are then kept from the lowest coefficient
  // upwards, the one that reaches 198 is shortened by the excess, and everything above gets none.
  // The returned count is therefore never negative.
  if (n > D) {
    int total = 0, k = 0;
    for (; k < N && total < D; ++k) {
      total += B[k];
      if (total >= D) {
        B[k] -= total - D;
        ++k;
        break;
      }
    }
    for (; k < N; ++k) B[k] = 0;
    n = D;
  }
  return D - n;
}

void AnalysisBlock(const float* in, float* state, float* coefs) {
  const Tables& t = T();
  // y = previous block (folded into state) followed by this block; a = W y.
  // u[m] = -a[191 - m] - a[192 + m] (this block), u[64 + m] = a[m] - a[127 - m] (previous).
  float u[128];
  // The old state has to be copied into u before the loop further down overwrites it with this
  // block's contribution.
  for (int m = 0; m < 64; ++m) {
    const float a1 = in[63 - m] * t.W(191 - m);  // y[191 - m] = in[63 - m]
    const float a2 = in[64 + m] * t.W(192 + m);  // y[192 + m] = in[64 + m]
    u[m] = -a1 - a2;
    u[64 + m] = state[m];
  }
  // Terms of this block needed by the next one: a'[m] - a'[127 - m] with a' = W x this block.
  for (int m = 0; m < 64; ++m) state[m] = in[m] * t.W(m) - in[127 - m] * t.W(127 - m);
  Dct4(u, coefs);
}

// Overlap-add of two windowed halves. The mirrored terms of neighbouring blocks cancel, so feeding
// it the output of AnalysisBlock returns the input one block (128 samples) late, up to rounding.
// The state here is raw transform output, while AnalysisBlock keeps windowed, folded samples, so
// the two states are not interchangeable.
void SynthesisBlock(const float* coefs, float* state, float* out) {
  const Tables& t = T();
  float v[128];
  Dct4(coefs, v);
  // z[n] = W[n] v'(n) with v' = v[n + 64] (n < 64), -v[191 - n] (64 <= n < 192), -v[n - 192].
  // Output = previous z[128..255] + this z[0..127]; the state keeps v[0..63] of this block.
  for (int n = 0; n < 64; ++n) {
    // previous z[128 + n] = -W[128 + n] v_prev[63 - n]
    const float prev = -t.W(128 + n) * state[63 - n];
    out[n] = prev + t.W(n) * v[n + 64];
  }
  for (int n = 64; n < 128; ++n) {
    // previous z[128 + n] = -W[128 + n] v_prev[n - 64]
    const float prev = -t.W(128 + n) * state[n - 64];
    out[n] = prev - t.W(n) * v[191 - n];
  }
  // Must come after both loops, which still read the previous block's values.
  for (int n = 0; n < 64; ++n) state[n] = v[n];
}

nciResult nciEncoderCreate(nciHandle* handle) { return Create(handle, kKindEncoder); }
nciResult nciDecoderCreate(nciHandle* handle) { return Create(handle, kKindDecoder); }
nciResult nciEncoderFree(nciHandle* handle) { return Free(handle, kKindEncoder); }
nciResult nciDecoderFree(nciHandle* handle) { return Free(handle, kKindDecoder); }

nciResult nciEncode(nciHandle h, nciIOBlock* io) {
  if (!h || h->magic != kMagic) return NCI_ERR_BAD_HANDLE;
  if (h->kind != kKindEncoder) return NCI_ERR_WRONG_KIND;
  // All checks come before the first change to the overlap or the positions, so a rejected call
  // leaves the stream as it was.
  if (nciResult r = CheckCommon(h, io)) return r;

  float pcm[256];
  for (int i = 0; i < 256; ++i) pcm[i] = io->pPCMBuffer[i];
  float X[2][128];
  AnalysisBlock(pcm, h->state, X[0]);
  AnalysisBlock(pcm + 128, h->state, X[1]);

  FrameLayout f;
  float gain[kBands];
  for (int b = 0; b < kBands; ++b) {
    const int first = kBandStart[b], size = kBandStart[b + 1] - first;
    float p = 0.0f;
    // The mean power covers both blocks, since they share one energy per band.
    for (int k = first; k < first + size; ++k) p += X[0][k] * X[0][k] + X[1][k] * X[1][k];
    p /= static_cast<float>(2 * size);
    // Keeps the logarithm at 0 or above, also for silence, where p would be 0.
    if (p < 1.0f) p = 1.0f;
    // The factor is 1024 / ln 2, so L is 2048 x log2 of the RMS amplitude. A mean power of 65536
    // (RMS 256) gives 16384, which is coded as table entry 24, 16513.
    const int L = static_cast<int>(std::floor(std::log(p) * 1477.3197021484375f + 0.5f));
    if (b == 0) {
      const int i = NearestIndex(L, kInitialEnergy, 64);
      f.energy[0] = kInitialEnergy[i];
      PutBits(io, static_cast<uint32_t>(i), 6);
    } else {
      // The delta is taken from the previous coded energy, not the measured one, so rounding
      // errors do not add up over the bands and the decoder reaches the same values.
      const int i = NearestIndex(L - f.energy[b - 1], kEnergyDelta, 32);
      f.energy[b] = f.energy[b - 1] + kEnergyDelta[i];
      PutBits(io, static_cast<uint32_t>(i), 5);
    }
    gain[b] = 1.0f / std::exp2(static_cast<float>(f.energy[b]) / 2048.0f);
  }
  int per_coef[kCodedCoefficients];
  ExpandEnergies(f.energy, per_coef);
  // Must be fed the coded energies: the decoder has nothing else to rebuild the same bit widths
  // from.
  f.unused = BitAllocation(per_coef, f.bits);

  for (int j = 0; j < 2; ++j) {
    for (int b = 0; b < kBands; ++b) {
      for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k) {
        const int bits = f.bits[k];
        if (bits <= 0) continue;
        const float v = X[j][k] * gain[b];
        // The B-bit levels are 2^B entries from index 2^B - 1, so 3 bits use entries 7..14.
        const int q = SortedNearest(v, kDequant + (1 << bits) - 1, 1 << bits);
        PutBits(io, static_cast<uint32_t>(q), bits);
      }
    }
    // Zero bits fill the first block up to 198. With 6 + 22 x 5 = 116 bits of energies, the second
    // block thus starts at bit 314 of the frame, whatever the allocation.
    if (j == 0) {
      int u = f.unused;
      for (; u >= 8; u -= 8) PutBits(io, 0, 8);
      if (u > 0) PutBits(io, 0, u);
    }
  }
  return NCI_NO_ERROR;
}

nciResult nciDecode(nciHandle h, nciIOBlock* io) {
  if (!h || h->magic != kMagic) return NCI_ERR_BAD_HANDLE;
  if (h->kind != kKindDecoder) return NCI_ERR_NOT_DECODER;
  if (nciResult r = CheckCommon(h, io)) return r;

  FrameLayout f;
  float amp[kBands];
  for (int b = 0; b < kBands; ++b) {
    // The 6-bit and 5-bit reads cannot leave the 64- and 32-entry tables, so any input bits give
    // defined energies.
    if (b == 0)
      f.energy[0] = kInitialEnergy[GetBits(io, 6)];
    else
      f.energy[b] = f.energy[b - 1] + kEnergyDelta[GetBits(io, 5)];
    amp[b] = std::exp2(static_cast<float>(f.energy[b]) / 2048.0f);
  }
  int per_coef[kCodedCoefficients];
  ExpandEnergies(f.energy, per_coef);
  f.unused = BitAllocation(per_coef, f.bits);

  for (int j = 0; j < 2; ++j) {
    float X[128];
    for (int b = 0; b < kBands; ++b) {
      for (int k = kBandStart[b]; k < kBandStart[b + 1]; ++k) {
        const int bits = f.bits[k];
        if (bits > 0) {
          const uint32_t q = GetBits(io, bits);
          X[k] = kDequant[(1 << bits) - 1 + q] * amp[b];
        } else {
          // A coefficient without bits gets the band amplitude times 0.7071 with a random sign. It
          // reads nothing from the stream, but decoding the same frame twice can give different
          // samples.
          X[k] = NoiseRand() < 16385 ? amp[b] * -0.7071f : amp[b] * 0.7071f;
        }
      }
    }
    // The transform reads 128 values but only 124 are coded; without this the rest would be
    // uninitialised.
    X[124] = X[125] = X[126] = X[127] = 0.0f;
    if (j == 0) {
      int u = f.unused;
      // Skips the encoder's padding so that the second block is read from its proper start.
      for (; u >= 8; u -= 8) GetBits(io, 8);
      if (u > 0) GetBits(io, u);
    }
    float out[128];
    SynthesisBlock(X, h->state, out);
    for (int n = 0; n < 128; ++n) {
      const float y = out[n];
      int16_t s;
      // Clips to the 16-bit range before the conversion, which then drops the fraction toward
      // zero: 1.9 becomes 1. A value that is not a number fails both range tests and the
      // self-comparison.
      if (y > 32767.0f)
        s = 32767;
      else if (y < -32768.0f)
        s = -32768;
      else if (y == y)
        s = static_cast<int16_t>(y);
      else
        s = 0;  // damaged band energies overflow to infinity and meet zero: not a number, silence
      io->pPCMBuffer[128 * j + n] = s;
    }
    // The overlap kept for the next block must not carry a non-finite value on, or one damaged
    // frame would silence the half-block of the next good one.
    for (int m = 0; m < 64; ++m)
      if (!std::isfinite(h->state[m])) h->state[m] = 0.0f;
  }
  io->wSamplesInPCMBuffer = 256;
  return NCI_NO_ERROR;
}

}  // namespace vtl::nelly
