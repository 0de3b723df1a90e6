#include "huffman.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "kernels.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vtl::mp3 {
namespace MP3_CORE_NS {

#include "huffman_tables.inc"

namespace {
const HuffTable kTables[34] = {
    {0, 0, nullptr, nullptr}, {2, 0, kT1c, kT1l},    {3, 0, kT2c, kT2l},       {3, 0, kT3c, kT3l},
    {0, 0, nullptr, nullptr}, {4, 0, kT5c, kT5l},    {4, 0, kT6c, kT6l},       {6, 0, kT7c, kT7l},
    {6, 0, kT8c, kT8l},       {6, 0, kT9c, kT9l},    {8, 0, kT10c, kT10l},     {8, 0, kT11c, kT11l},
    {8, 0, kT12c, kT12l},     {16, 0, kT13c, kT13l}, {0, 0, nullptr, nullptr}, {16, 0, kT15c, kT15l},
    {16, 1, kT16c, kT16l},    {16, 2, kT16c, kT16l}, {16, 3, kT16c, kT16l},    {16, 4, kT16c, kT16l},
    {16, 6, kT16c, kT16l},    {16, 8, kT16c, kT16l}, {16, 10, kT16c, kT16l},   {16, 13, kT16c, kT16l},
    {16, 4, kT24c, kT24l},    {16, 5, kT24c, kT24l}, {16, 6, kT24c, kT24l},    {16, 7, kT24c, kT24l},
    {16, 8, kT24c, kT24l},    {16, 9, kT24c, kT24l}, {16, 11, kT24c, kT24l},   {16, 13, kT24c, kT24l},
    {2, 0, kQAc, kQAl},       {2, 0, kQBc, kQBl},
};

struct SelRow {
  int max_value;
  int n;
  int tables[3];
};
const SelRow kSelect[19] = {
    {0, 1, {0}},          {1, 1, {1}},         {2, 2, {2, 3}},      {3, 2, {5, 6}},      {5, 3, {7, 8, 9}},
    {7, 3, {10, 11, 12}}, {15, 2, {13, 15}},   {16, 2, {16, 24}},   {18, 2, {17, 24}},   {22, 2, {18, 24}},
    {30, 2, {19, 24}},    {46, 2, {20, 25}},   {78, 2, {20, 26}},   {142, 2, {21, 27}},  {270, 2, {21, 28}},
    {526, 2, {22, 29}},   {1038, 2, {22, 30}}, {2062, 2, {23, 30}}, {8206, 2, {23, 31}},
};

// Bit-count tables of the selection rows: each entry is a code length plus the sign bits of
// (x, y), with the row's candidate tables packed into one word so that one pass over a region
// counts them all: two tables as 16-bit halves (first table high), three as 10-bit fields
// (first table in bits 20-29). The escape rows share one 16 x 16 table of tables 16 (high) and
// 24 (low); their linbits are added per escaped value.
struct PackedCounts {
  uint32_t t1[4];
  uint32_t t23[9], t56[16], t789[36], t101112[64], t1315[256], esc[256];
  PackedCounts() {
    auto entry = [](int t, int x, int y) {
      const HuffTable& h = kTables[t];
      return static_cast<uint32_t>(h.lens[x * h.dim + y] + (x != 0) + (y != 0));
    };
    for (int x = 0; x < 2; ++x)
      for (int y = 0; y < 2; ++y) t1[2 * x + y] = entry(1, x, y);
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) t23[3 * x + y] = entry(2, x, y) << 16 | entry(3, x, y);
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) t56[4 * x + y] = entry(5, x, y) << 16 | entry(6, x, y);
    for (int x = 0; x < 6; ++x)
      for (int y = 0; y < 6; ++y) t789[6 * x + y] = entry(7, x, y) << 20 | entry(8, x, y) << 10 | entry(9, x, y);
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 8; ++y) t101112[8 * x + y] = entry(10, x, y) << 20 | entry(11, x, y) << 10 | entry(12, x, y);
    for (int x = 0; x < 16; ++x)
      for (int y = 0; y < 16; ++y) {
        t1315[16 * x + y] = entry(13, x, y) << 16 | entry(15, x, y);
        esc[16 * x + y] = entry(16, x, y) << 16 | entry(24, x, y);
      }
  }
};
const PackedCounts kPacked;

// Selection row 0 holds only zeros: table 0 codes them in no bits at all.
int count_table0() { return 0; }

// Bits of `pairs` pairs of a (absolute values) with each candidate table of selection row
// `row` (every value within the row's largest value) into bits[0..n-1].
void count_pairs(const int* a, int pairs, int row, int* bits) {
  switch (row) {
    case 0: bits[0] = count_table0(); return;
    case 1: {
      int s = 0;
      for (int p = 0; p < pairs; ++p) s += static_cast<int>(kPacked.t1[2 * a[2 * p] + a[2 * p + 1]]);
      bits[0] = s;
      return;
    }
    case 2:
    case 3:
    case 6: {
      const uint32_t* t = row == 2 ? kPacked.t23 : (row == 3 ? kPacked.t56 : kPacked.t1315);
      const int dim = row == 2 ? 3 : (row == 3 ? 4 : 16);
      uint32_t s = 0;
      for (int p = 0; p < pairs; ++p) s += t[dim * a[2 * p] + a[2 * p + 1]];
      bits[0] = static_cast<int>(s >> 16);
      bits[1] = static_cast<int>(s & 0xffff);
      return;
    }
    case 4:
    case 5: {
      const uint32_t* t = row == 4 ? kPacked.t789 : kPacked.t101112;
      const int dim = row == 4 ? 6 : 8;
      // At most 13 bits per entry: 78 pairs fit a 10-bit field.
      bits[0] = bits[1] = bits[2] = 0;
      for (int p0 = 0; p0 < pairs; p0 += 78) {
        const int p1 = std::min(pairs, p0 + 78);
        uint32_t s = 0;
        for (int p = p0; p < p1; ++p) s += t[dim * a[2 * p] + a[2 * p + 1]];
        bits[0] += static_cast<int>(s >> 20);
        bits[1] += static_cast<int>((s >> 10) & 0x3ff);
        bits[2] += static_cast<int>(s & 0x3ff);
      }
      return;
    }
    default: {
      uint32_t s = 0;
      int escapes = 0;
      for (int p = 0; p < pairs; ++p) {
        int x = a[2 * p], y = a[2 * p + 1];
        if (x >= 15) {
          x = 15;
          ++escapes;
        }
        if (y >= 15) {
          y = 15;
          ++escapes;
        }
        s += kPacked.esc[16 * x + y];
      }
      bits[0] = static_cast<int>(s >> 16) + escapes * kTables[kSelect[row].tables[0]].linbits;
      bits[1] = static_cast<int>(s & 0xffff) + escapes * kTables[kSelect[row].tables[1]].linbits;
      return;
    }
  }
}

// Absolute values of n ints (n even), and the largest of a run of them.
void abs_values(const int* ix, int* a, int n) { vec_abs_i(ix, a, n); }

int largest(const int* a, int n) {
  int i = 0, m = 0;
#if defined(__SSE2__)
  __m128i v = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i gt = _mm_cmpgt_epi32(x, v);
    v = _mm_or_si128(_mm_and_si128(gt, x), _mm_andnot_si128(gt, v));
  }
  int lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
  m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < n; ++i) m = std::max(m, a[i]);
  return m;
}

int select_row(int maxv) {
  int row = 0;
  while (row < 18 && kSelect[row].max_value < maxv) ++row;
  return row;
}

// The zero lines at the top of the spectrum, counted in pairs down from line L (the end of the
// coded bands); nothing above L is looked at.
int trailing_zeros(const int* a, int L) {
  while (L > 0 && a[L - 1] == 0 && a[L - 2] == 0) L -= 2;
  return 576 - L;
}

// The count1 region below line L: quadruples of values 0 and 1, counted down from L, and the
// cheaper of the two quadruple tables. Returns the line where the big values end.
int choose_count1(const int* a, int L, HuffmanInfo* info) {
  int e = L, bitsA = 0, bitsB = 0, quads = 0;
  while (e > 3 && a[e - 4] <= 1 && a[e - 3] <= 1 && a[e - 2] <= 1 && a[e - 1] <= 1) {
    int idx = 8 * a[e - 4] + 4 * a[e - 3] + 2 * a[e - 2] + a[e - 1];
    int signs = a[e - 4] + a[e - 3] + a[e - 2] + a[e - 1];
    bitsA += kQAl[idx] + signs;
    bitsB += 4 + signs;
    ++quads;
    e -= 4;
  }
  info->count1 = quads;
  info->count1table_select = bitsB < bitsA ? 1 : 0;
  info->count1_bits = bitsB < bitsA ? bitsB : bitsA;
  return e;
}

// Best table of a region: fills *table and returns its bits; the first candidate wins a tie.
int choose_table(const int* a, int pairs, int maxv, int* table) {
  if (pairs <= 0 || maxv == 0) {
    *table = 0;
    return 0;
  }
  const int row = select_row(maxv);
  int bits[3];
  count_pairs(a, pairs, row, bits);
  int best = bits[0], bt = kSelect[row].tables[0];
  for (int c = 1; c < kSelect[row].n; ++c)
    if (bits[c] < best) {
      best = bits[c];
      bt = kSelect[row].tables[c];
    }
  *table = bt;
  return best;
}
}  // namespace

const HuffTable& huffman_table(int t) { return kTables[(t >= 0 && t < 34) ? t : 0]; }

int count_region_bits(const int* a, int pairs, int t) {
  if (t == 0) {
    for (int i = 0; i < 2 * pairs; ++i)
      if (a[i]) return -1;
    return 0;
  }
  const HuffTable& h = kTables[t];
  if (!h.codes) return -1;
  const int lim = h.linbits ? 15 + (1 << h.linbits) - 1 : h.dim - 1;
  int bits = 0;
  for (int p = 0; p < pairs; ++p) {
    int x = a[2 * p], y = a[2 * p + 1];
    if (x > lim || y > lim) return -1;
    int cx = x, cy = y;
    if (h.linbits) {
      if (x >= 15) {
        cx = 15;
        bits += h.linbits;
      }
      if (y >= 15) {
        cy = 15;
        bits += h.linbits;
      }
    }
    bits += h.lens[cx * h.dim + cy] + (x != 0) + (y != 0);
  }
  return bits;
}

namespace {
// Region division: the region count and the band counts r0 and r1 of regions 0 and 1 (for long
// blocks by fixed thirds, or with the work record's method 1 by the cheapest of every division
// the side information can express).
void divide_regions(const AbsWork* work, const int* a, int block_type, int nbands, const int* bounds, int lines,
                    HuffmanInfo* info, int* r0_out, int* r1_out) {
  int r0, r1;
  if (block_type == 2) {
    info->region_count = 2;
    r0 = 9;
    r1 = 36;
  } else if (block_type != 0) {
    info->region_count = 2;
    r0 = 8;
    r1 = 36;
  } else {
    info->region_count = 3;
    int nb = 0;
    while (nb < nbands && bounds[nb] < lines) ++nb;
    // Regions may not be divided inside the bands the decoder sees: the region boundaries are
    // counted in long bands of the table.
    if (nb <= 1)
      r0 = 1;
    else
      r0 = static_cast<int>(std::lround(nb * 0.33333334f));
    if (r0 > 16) r0 = 16;
    int rest = nb - r0;
    if (rest <= 0)
      r1 = 1;
    else {
      r1 = (rest + 1) / 2;
      if (r1 > 8) r1 = 8;
    }
  }
  if (work->method == 1 && block_type == 0 && lines > 0) {
    // Exhaustive search over the region boundaries the side information can express. A region
    // is a run of band segments; each segment's bits per table are counted once, on demand.
    const int nseg = std::min(nbands, 22);
    int seg_lo[22], seg_hi[22], seg_max[22];
    for (int b = 0; b < nseg; ++b) {
      seg_lo[b] = std::min(bounds[b], lines);
      seg_hi[b] = b == nseg - 1 ? lines : std::min(bounds[b + 1], lines);
      seg_max[b] = largest(a + seg_lo[b], seg_hi[b] - seg_lo[b]);
    }
    // Segments from nz on hold no big values and cost nothing.
    int nz = 0;
    while (nz < nseg && seg_lo[nz] < lines) ++nz;
    // Bits of each segment with each candidate of a selection row, counted once on demand.
    int memo[19][22][3];
    bool have[19][22] = {};
    auto seg_bits = [&](int row, int b) -> const int* {
      if (!have[row][b]) {
        count_pairs(a + seg_lo[b], (seg_hi[b] - seg_lo[b]) / 2, row, memo[row][b]);
        have[row][b] = true;
      }
      return memo[row][b];
    };
    // A run of segments grown one segment at a time: its largest value picks the selection row,
    // and the candidates' sums follow the run (counted afresh only when the row changes).
    struct Run {
      int lo, hi, maxv, row;
      int sum[3];
    };
    auto start_run = [](int at) { return Run{at, at, 0, 0, {0, 0, 0}}; };
    auto grow = [&](Run& r, int b) {  // b is r.lo - 1 or r.hi
      if (b < r.lo)
        r.lo = b;
      else
        r.hi = b + 1;
      const int maxv = std::max(r.maxv, seg_max[b]);
      const int row = maxv == 0 ? 0 : select_row(maxv);
      if (row != r.row) {
        r.row = row;
        r.sum[0] = r.sum[1] = r.sum[2] = 0;
        for (int k = r.lo; k < r.hi && row > 0; ++k) {
          const int* m = seg_bits(row, k);
          for (int c = 0; c < kSelect[row].n; ++c) r.sum[c] += m[c];
        }
      } else if (row > 0) {
        const int* m = seg_bits(row, b);
        for (int c = 0; c < kSelect[row].n; ++c) r.sum[c] += m[c];
      }
      r.maxv = maxv;
    };
    auto bits_of = [](const Run& r) {
      if (r.row == 0) return 0;
      int best_bits = r.sum[0];
      for (int c = 1; c < kSelect[r.row].n; ++c) best_bits = std::min(best_bits, r.sum[c]);
      return best_bits;
    };
    // The last region from each starting segment, grown backwards from the end.
    int tail_bits[24];
    {
      Run t = start_run(nz);
      for (int b = 23; b >= nz; --b) tail_bits[b] = 0;
      for (int b = nz - 1; b >= 0; --b) {
        grow(t, b);
        tail_bits[b] = bits_of(t);
      }
    }
    auto edge = [&](int band) { return band < nseg ? seg_lo[band] : lines; };
    int best = INT_MAX, best_r0 = r0, best_r1 = r1;
    Run first = start_run(0);
    for (int c0 = 1; c0 <= 16; ++c0) {
      const int e0 = edge(c0);
      if (c0 - 1 < nz) grow(first, c0 - 1);
      if (c0 == work->avoid_edge && bounds[c0] - 2 < lines) continue;
      const int bits0 = bits_of(first);
      if (bits0 >= best) break;
      Run second = start_run(std::min(c0, nz));
      for (int c1 = 1; c1 <= 8 && c0 + c1 <= nbands; ++c1) {
        const int e1 = edge(c0 + c1);
        if (c0 + c1 - 1 < nz) grow(second, c0 + c1 - 1);
        if (c0 + c1 == work->avoid_edge && bounds[c0 + c1] - 2 < lines) continue;
        const int total = bits0 + bits_of(second) + tail_bits[std::min(c0 + c1, 23)];
        if (total < best) {
          best = total;
          best_r0 = c0;
          best_r1 = c1;
        }
        if (e1 >= lines) break;
      }
      if (e0 >= lines) break;
    }
    r0 = best_r0;
    r1 = best_r1;
  }
  *r0_out = r0;
  *r1_out = r1;
}

// Table selection: the cheapest table of each region; fills the regions' tables, bits and pairs
// and returns the big-value bits.
int select_tables(const int* a, int block_type, int nbands, const int* bounds, int lines, int r0, int r1,
                  HuffmanInfo* info) {
  // Lines of each region.
  int reg_end[3];
  {
    int b0 = r0 < nbands ? bounds[r0] : bounds[nbands];
    int b1i = r0 + r1;
    int b1 = b1i < nbands ? bounds[b1i] : bounds[nbands];
    if (info->region_count == 2) b1 = lines;
    reg_end[0] = b0 < lines ? b0 : lines;
    reg_end[1] = b1 < lines ? b1 : lines;
    if (reg_end[1] < reg_end[0]) reg_end[1] = reg_end[0];
    reg_end[2] = lines;
  }
  int start = 0, total = 0;
  for (int r = 0; r < 3 && block_type == 0; ++r) {
    int end = (r < info->region_count) ? reg_end[r] : start;
    if (r == info->region_count - 1) end = lines;
    int pairs = (end - start) / 2;
    const int maxv = largest(a + start, end - start);
    int t;
    int bits = choose_table(a + start, pairs, maxv, &t);
    info->table_select[r] = t;
    info->region_bits[r] = bits;
    info->region_pairs[r] = pairs;
    total += bits;
    start = end;
  }
  if (block_type != 0) {
    // Decoders disagree on where region 1 of a window-switched granule starts at some rates;
    // one table for both regions makes the boundary irrelevant.
    const int maxv = largest(a, lines);
    int t;
    total = choose_table(a, lines / 2, maxv, &t);
    info->table_select[0] = info->table_select[1] = t;
    info->table_select[2] = 0;
    info->region_bits[0] = total;
    info->region_bits[1] = info->region_bits[2] = 0;
    info->region_pairs[0] = lines / 2;
    info->region_pairs[1] = info->region_pairs[2] = 0;
  }
  return total;
}
}  // namespace

int count_huffman_bits(AbsWork* work, const int* ix, const int* band_max, int block_type, int nbands, const int* bounds,
                       HuffmanInfo* info) {
  int* a = work->abs_ix;
  // Trailing zeros from the end of the coded bands; nothing above that end is looked at.
  int L = bounds[nbands];
  if (L > 576) L = 576;
  L &= ~1;
  abs_values(ix, a, L);
  info->rzero = trailing_zeros(a, L);
  const int e = choose_count1(a, 576 - info->rzero, info);
  info->big_values = e / 2;
  const int lines = 2 * info->big_values;
  int r0, r1;
  divide_regions(work, a, block_type, nbands, bounds, lines, info, &r0, &r1);
  const int total = select_tables(a, block_type, nbands, bounds, lines, r0, r1, info);
  (void)band_max;
  info->region0_count = r0 - 1;
  info->region1_count = r1 - 1;
  info->big_value_bits = total;
  info->part3_bits = total + info->count1_bits;
  return info->part3_bits;
}

namespace {
// Code fields gathered in a local accumulator, most significant first, and handed to the stream
// 32 bits at a time: a spectrum is written with one stream call per 32 bits instead of up to
// five per pair. Every field is at most 21 bits wide.
class BitGather {
 public:
  explicit BitGather(BitStream* s) : s_(s) {}
  void add(uint32_t v, int bits) {
    acc_ = (acc_ << bits) | (v & ((uint32_t{1} << bits) - 1u));
    n_ += bits;
    if (n_ >= 32) {
      n_ -= 32;
      s_->put_bits(static_cast<uint32_t>(acc_ >> n_), 32);
      acc_ &= (uint64_t{1} << n_) - 1u;
    }
  }
  void flush() {
    if (n_ > 0) s_->put_bits(static_cast<uint32_t>(acc_), n_);
    acc_ = 0;
    n_ = 0;
  }

 private:
  BitStream* s_;
  uint64_t acc_ = 0;
  int n_ = 0;  // bits in acc_ (0..31 between calls)
};

void write_pair_table(const int* ix, const HuffTable& h, BitGather& g) {
  const int x = std::abs(ix[0]), y = std::abs(ix[1]);
  const uint32_t sx = ix[0] < 0 ? 1u : 0u, sy = ix[1] < 0 ? 1u : 0u;
  const int nx = x != 0, ny = y != 0;
  if (!h.linbits || (x < 15 && y < 15)) {
    // The code word and the signs of the non-zero values in one field (at most 21 bits).
    const int idx = x * h.dim + y;
    const uint32_t v = (((static_cast<uint32_t>(h.codes[idx]) << nx) | (sx & nx)) << ny) | (sy & ny);
    g.add(v, h.lens[idx] + nx + ny);
    return;
  }
  const int cx = x > 15 ? 15 : x, cy = y > 15 ? 15 : y;
  const int idx = cx * h.dim + cy;
  g.add(h.codes[idx], h.lens[idx]);
  if (x >= 15) g.add(static_cast<uint32_t>(x - 15), h.linbits);
  if (x) g.add(sx, 1);
  if (y >= 15) g.add(static_cast<uint32_t>(y - 15), h.linbits);
  if (y) g.add(sy, 1);
}

void quad_fields(const int* ix, int sel, BitGather& g) {
  const int v = ix[0] != 0, w = ix[1] != 0, x = ix[2] != 0, y = ix[3] != 0;
  const int idx = 8 * v + 4 * w + 2 * x + y;
  if (sel)
    g.add(kQBc[idx], 4);
  else
    g.add(kQAc[idx], kQAl[idx]);
  for (int i = 0; i < 4; ++i)
    if (ix[i]) g.add(ix[i] < 0 ? 1u : 0u, 1);
}
}  // namespace

void write_pair(const int* ix, int table, BitStream* s) {
  if (table == 0) return;
  BitGather g(s);
  write_pair_table(ix, kTables[table], g);
  g.flush();
}

void write_quad(const int* ix, int sel, BitStream* s) {
  BitGather g(s);
  quad_fields(ix, sel, g);
  g.flush();
}

int write_huffman(const int* ix, const HuffmanInfo& info, BitStream* s) {
  int before = s->total_bits();
  BitGather g(s);
  int line = 0;
  for (int r = 0; r < 3; ++r) {
    const int t = info.table_select[r];
    const HuffTable& h = kTables[t];
    if (t == 0) {
      line += 2 * info.region_pairs[r];
      continue;
    }
    for (int p = 0; p < info.region_pairs[r]; ++p, line += 2) write_pair_table(ix + line, h, g);
  }
  for (int q = 0; q < info.count1; ++q, line += 4) quad_fields(ix + line, info.count1table_select, g);
  g.flush();
  return s->total_bits() - before;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
