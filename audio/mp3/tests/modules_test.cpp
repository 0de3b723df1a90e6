// Layer III core modules: bit writer and frame assembler, frame sizes, Huffman tables and
// coding, quantisation, filter bank, MDCT and block types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bitstream.h"
#include "filterbank.h"
#include "framesize.h"
#include "huffman.h"
#include "layer3.h"
#include "mdct.h"
#include "quantize.h"
#include "mp3_testing/peer.h"

using namespace vtl::mp3;
using namespace vtl::mp3::sse2;

namespace {
struct StreamDeleter {
  void operator()(BitStream* s) const { BitStream::destroy(s); }
};
using StreamPtr = std::unique_ptr<BitStream, StreamDeleter>;
}  // namespace

TEST(Mp3BitStream, PutGetAndReadBytesAtAnyOffset) {
  StreamPtr s(BitStream::create(256));
  s->put_bits(0, 0);
  EXPECT_EQ(s->pending_bits(), 0);
  s->put_bits(0x12345678u, 32);
  s->put_bits(0x5, 3);
  EXPECT_EQ(s->get_bits(16), 0x1234u);
  EXPECT_EQ(s->get_bits(16), 0x5678u);
  EXPECT_EQ(s->get_bits(3), 0x5u);  // from the partial word
  // read_bytes at a non-byte offset equals get_bits(8) calls.
  StreamPtr a(BitStream::create(1024)), b(BitStream::create(1024));
  std::mt19937 gen(3);
  for (int i = 0; i < 40; ++i) {
    uint32_t v = gen() & 0x1fff;
    a->put_bits(v, 13);
    b->put_bits(v, 13);
  }
  a->get_bits(5);
  b->get_bits(5);
  uint8_t x[40], y[40];
  a->read_bytes(x, 40);
  for (int i = 0; i < 40; ++i) y[i] = static_cast<uint8_t>(b->get_bits(8));
  EXPECT_EQ(0, std::memcmp(x, y, 40));
  // Values wider than n never spill into the stream.
  StreamPtr c(BitStream::create(64));
  c->put_bits(0xFFFFFFFFu, 4);
  c->put_bits(0, 4);
  EXPECT_EQ(c->get_bits(8), 0xF0u);
}

TEST(Mp3BitStream, RingWrapsManyTimes) {
  StreamPtr s(BitStream::create(64));
  for (int i = 0; i < 1000; ++i) {
    s->put_bits(static_cast<uint32_t>(i & 0x3ff), 10);
    ASSERT_EQ(s->get_bits(10), static_cast<uint32_t>(i & 0x3ff));
  }
  EXPECT_EQ(s->total_bits(), 10000);
}

namespace {
// The plain writer: one bit at a time at absolute ring positions. The word-packing stream must
// give the same bits whatever the field widths, read pattern and ring position.
struct BitwiseRing {
  explicit BitwiseRing(int capacity_bits) : words((capacity_bits + 15) / 16, 0) {}
  void put(uint32_t value, int n) {
    for (int b = n - 1; b >= 0; --b) {
      uint64_t p = put_pos++ % (words.size() * 16);
      uint16_t mask = static_cast<uint16_t>(0x8000u >> (p & 15));
      if ((value >> b) & 1u)
        words[p >> 4] = static_cast<uint16_t>(words[p >> 4] | mask);
      else
        words[p >> 4] = static_cast<uint16_t>(words[p >> 4] & ~mask);
    }
  }
  uint32_t get(int n) {
    uint32_t r = 0;
    for (int b = 0; b < n; ++b) {
      uint64_t p = get_pos++ % (words.size() * 16);
      r = (r << 1) | ((words[p >> 4] >> (15 - (p & 15))) & 1u);
    }
    return r;
  }
  std::vector<uint16_t> words;
  uint64_t put_pos = 0, get_pos = 0;
};
}  // namespace

TEST(Mp3BitStream, WordPackingMatchesBitwiseWriter) {
  // Small rings wrap often; the reader sometimes lets the ring fill to its last bit, so that the
  // word being filled shares its ring word with the oldest unread bits.
  struct Case {
    int capacity_bits;
    bool byte_fields;  // widths 0, 8, 16, 24, 32 only: the reader stays byte aligned
  };
  const Case cases[] = {{64, false}, {80, false}, {16384, false}, {96, true}, {19456, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity_bits);
    StreamPtr s(BitStream::create(c.capacity_bits));
    BitwiseRing ref(c.capacity_bits);
    std::mt19937 gen(static_cast<unsigned>(c.capacity_bits));
    const int cap = s->capacity_bits();
    for (int step = 0; step < 4000; ++step) {
      // Write while there is room: random widths, values with stray high bits set.
      for (;;) {
        int n = c.byte_fields ? 8 * static_cast<int>(gen() % 5) : static_cast<int>(gen() % 33);
        if (s->pending_bits() + n > cap) break;
        uint32_t v = static_cast<uint32_t>(gen());
        uint32_t masked = n == 32 ? v : (v & ((1u << n) - 1u));
        s->put_bits(gen() % 2 ? v : masked, n);
        ref.put(masked, n);
        if (gen() % 3 == 0) break;
      }
      ASSERT_EQ(static_cast<uint64_t>(s->total_bits()), ref.put_pos);
      // Read some: single fields or runs of bytes, up to everything pending.
      int pending = s->pending_bits();
      if (pending == 0) continue;
      if (gen() % 2) {
        int n = static_cast<int>(gen() % 33);
        if (n > pending) n = pending;
        ASSERT_EQ(s->get_bits(n), ref.get(n));
      } else {
        int bytes = static_cast<int>(gen() % (pending / 8 + 1));
        std::vector<uint8_t> got(bytes + 1, 0xA5);
        s->read_bytes(got.data(), bytes);
        for (int i = 0; i < bytes; ++i) ASSERT_EQ(got[i], ref.get(8)) << "byte " << i << " of " << bytes;
        ASSERT_EQ(got[bytes], 0xA5);  // nothing past the n bytes asked for
      }
      ASSERT_EQ(static_cast<uint64_t>(s->pending_bits()), ref.put_pos - ref.get_pos);
    }
    // Drain at the end: the last partial word comes out too.
    while (s->pending_bits() > 0) {
      int n = s->pending_bits() < 16 ? s->pending_bits() : 16;
      ASSERT_EQ(s->get_bits(n), ref.get(n));
    }
  }
}

namespace {
int crc16(const uint8_t* frame, int side_len) {
  int reg = 0xffff;
  reg = crc_shift_byte(0x8005, 0x8000, reg, frame[2]);
  reg = crc_shift_byte(0x8005, 0x8000, reg, frame[3]);
  for (int i = 0; i < side_len; ++i) reg = crc_shift_byte(0x8005, 0x8000, reg, frame[6 + i]);
  return reg & 0xffff;
}
}  // namespace

TEST(Mp3FrameAssembler, WaitsForMainDataKeepsOrderAndAddsCrc) {
  StreamPtr side(BitStream::create(19456)), main(BitStream::create(16384));
  FrameAssembler fa;
  fa.init(side.get(), main.get());
  const int side_bits = 32 + 16 + 136, main_bits = 80;
  uint8_t out[256];
  for (int f = 0; f < 2; ++f) {
    side->put_bits(0xFFF3u, 16);
    side->put_bits(0x1234u + f, 16);
    side->put_bits(0, 16);
    for (int i = 0; i < 17; ++i) side->put_bits(static_cast<uint32_t>(i + f), 8);
  }
  main->put_bits(0xAB, 8);
  EXPECT_EQ(fa.emit_frames(true, side_bits, main_bits, out, sizeof out), 0);  // 10 bytes needed
  for (int i = 0; i < 19; ++i) main->put_bits(static_cast<uint32_t>(i), 8);
  int n = fa.emit_frames(true, side_bits, main_bits, out, sizeof out);
  ASSERT_EQ(n, 2 * (side_bits / 8 + main_bits / 8));
  const int fb = side_bits / 8 + main_bits / 8;
  for (int f = 0; f < 2; ++f) {
    const uint8_t* fr = out + f * fb;
    int crc = crc16(fr, 17);
    EXPECT_EQ(fr[4], (crc >> 8) & 0xff);
    EXPECT_EQ(fr[5], crc & 0xff);
    EXPECT_EQ(fr[6], f);  // side information follows the CRC
  }
  EXPECT_EQ(out[23], 0xAB);  // the first frame's main data
}

TEST(Mp3FrameAssembler, NeverWritesPastCapacityAndFlushZeroFills) {
  StreamPtr side(BitStream::create(19456)), main(BitStream::create(16384));
  FrameAssembler fa;
  fa.init(side.get(), main.get());
  const int side_bits = 32 + 72, main_bits = 64;  // 13 + 8 bytes per frame
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 13; ++i) side->put_bits(static_cast<uint32_t>(0x10 * f + i), 8);
  for (int i = 0; i < 10; ++i) main->put_bits(0xEE, 8);
  uint8_t out[200];
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(fa.emit_frames(false, side_bits, main_bits, out, 20), 0);  // complete, but 21 bytes
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(fa.emit_frames(false, side_bits, main_bits, out, 0), 0);
  EXPECT_EQ(fa.emit_frames(false, side_bits, main_bits, out, 0), 0);
  EXPECT_EQ(fa.queued(), 3);
  int n = fa.flush_frames(false, out, 30);  // room for one frame only
  EXPECT_EQ(n, 21);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[13], 0xEE);
  EXPECT_EQ(out[21], 0x55);
  n = fa.flush_frames(false, out, sizeof out);
  EXPECT_EQ(n, 42);
  // The second frame gets the 2 main bytes left, then zeros; the third only zeros.
  EXPECT_EQ(out[0], 0x10);
  EXPECT_EQ(out[13], 0xEE);
  EXPECT_EQ(out[14], 0xEE);
  EXPECT_EQ(out[15], 0x00);
  for (int i = 21 + 13; i < 42; ++i) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(fa.queued(), 0);
}

TEST(Mp3FrameSizeChooser, SequencesOfTheThreeModes) {
  const int sizes[3] = {0, 104, 112};
  struct Case {
    int mode;
    int len[4];
    int idx[4];
  } cases[] = {
      {0, {104, 112, 104, 112}, {1, 1, 1, 1}},
      {1, {104, 112, 104, 112}, {1, 2, 1, 2}},
      {2, {112, 112, 112, 112}, {1, 1, 1, 1}},
  };
  for (auto& c : cases) {
    FrameSizeChooser ch;
    ASSERT_EQ(ch.init(108, 1, 3, sizes, c.mode), 0);
    for (int i = 0; i < 4; ++i) {
      ch.next_frame();
      int len = (ch.use_high ? ch.size_high : ch.size_low) + 8 * ch.padding;
      EXPECT_EQ(len, c.len[i]) << "mode " << c.mode << " frame " << i;
      EXPECT_EQ(ch.bitrate_index(), c.idx[i]) << "mode " << c.mode << " frame " << i;
    }
  }
  FrameSizeChooser ch;
  EXPECT_EQ(ch.init(121, 1, 3, sizes, 0), 1);
}

TEST(Mp3FrameSizes, TableCases) {
  FrameSizeTable* t = nullptr;
  ASSERT_EQ(frame_size_table_create(&t), 0);
  ASSERT_EQ(frame_size_table_configure(t, 128000, 44100, 1), 0);
  EXPECT_EQ(t->version, 0);
  for (int i = 0; i < 10; ++i) {
    frame_size_next(t);
    EXPECT_EQ(frame_size_index(t), 9);
    EXPECT_EQ(frame_size_padding(t), 0);
    EXPECT_EQ(frame_size_bits(t, 9), 3336);
  }
  // Mode 0 tracks the exact mean with padding.
  ASSERT_EQ(frame_size_table_configure(t, 128000, 44100, 0), 0);
  long long bits = 0;
  const int frames = 441;
  for (int i = 0; i < frames; ++i) {
    frame_size_next(t);
    bits += frame_size_bits(t, frame_size_index(t)) + 8 * frame_size_padding(t);
  }
  EXPECT_NEAR(static_cast<double>(bits), 128000.0 * 1152 / 44100 * frames, 8.0);
  ASSERT_EQ(frame_size_table_configure(t, 150000, 44100, 1), 0);
  EXPECT_EQ(frame_size_cycle(t), 16);
  int seen[15] = {};
  for (int i = 0; i < 32; ++i) {
    frame_size_next(t);
    ++seen[frame_size_index(t)];
  }
  EXPECT_GT(seen[9], 0);
  EXPECT_GT(seen[10], 0);
  EXPECT_EQ(seen[9] + seen[10], 32);
  EXPECT_EQ(frame_size_table_configure(t, 80000, 8000, 1), 1);
  ASSERT_EQ(frame_size_table_configure(t, 320000, 48000, 1), 0);
  EXPECT_EQ(frame_size_bits(t, 14), 7680);
  frame_size_table_free(t);
}

TEST(Mp3Huffman, TablesArePrefixFreeAndComplete) {
  for (int t = 1; t < 34; ++t) {
    const HuffTable& h = huffman_table(t);
    if (!h.codes || (t > 16 && t < 24) || (t > 24 && t < 32)) continue;
    const int n = t >= 32 ? 16 : h.dim * h.dim;  // count1 tables: 16 quadruples
    double kraft = 0;
    for (int i = 0; i < n; ++i) {
      kraft += std::ldexp(1.0, -h.lens[i]);
      for (int j = 0; j < n; ++j) {
        if (i == j) continue;
        int li = h.lens[i], lj = h.lens[j];
        if (li > lj) continue;
        // code i must not be a prefix of code j
        ASSERT_FALSE((h.codes[j] >> (lj - li)) == h.codes[i] && (li != lj || h.codes[i] == h.codes[j]))
            << "table " << t << " codes " << i << " and " << j;
      }
      ASSERT_LT(h.codes[i], 1u << h.lens[i]) << "table " << t << " entry " << i;
    }
    // Table A's quadruples and the pair tables are complete codes; table 3's row is 9 codes.
    EXPECT_NEAR(kraft, 1.0, 1e-12) << "table " << t;
  }
}

namespace {
// Reads back one pair of table t; returns false on an unknown code.
bool read_pair(BitStream* s, int t, int* out) {
  const HuffTable& h = huffman_table(t);
  uint32_t code = 0;
  for (int len = 1; len <= 19; ++len) {
    code = (code << 1) | s->get_bits(1);
    for (int i = 0; i < h.dim * h.dim; ++i)
      if (h.lens[i] == len && h.codes[i] == code) {
        int v[2] = {i / h.dim, i % h.dim};
        for (int k = 0; k < 2; ++k) {
          if (h.linbits && v[k] == 15) v[k] += static_cast<int>(s->get_bits(h.linbits));
          if (v[k] && s->get_bits(1)) v[k] = -v[k];
          out[k] = v[k];
        }
        return true;
      }
  }
  return false;
}
}  // namespace

TEST(Mp3Huffman, WrittenBitsEqualCountedBitsAndDecodeBack) {
  int bounds[23], n;
  ASSERT_EQ(Mp3EncScalefactorBands(44100, 0, bounds, &n), 0);
  std::mt19937 gen(11);
  AbsWork work{};
  for (int trial = 0; trial < 60; ++trial) {
    int ix[576] = {};
    int peak = trial < 20 ? 2 : (trial < 40 ? 20 : 8206);
    int last = 100 + static_cast<int>(gen() % 476);
    for (int i = 0; i < last; ++i) {
      int v = static_cast<int>(gen() % (i < 50 ? peak + 1 : 3));
      ix[i] = (gen() & 1) ? -v : v;
    }
    int fixed_bits = 0;
    // Fixed thirds, then the exhaustive search of the region boundaries.
    for (int method : {0, 1}) {
      SCOPED_TRACE(method);
      work.method = method;
      int band_max[22] = {};
      HuffmanInfo info{};
      int bits = count_huffman_bits(&work, ix, band_max, 0, n, bounds, &info);
      if (method == 0)
        fixed_bits = bits;
      else
        EXPECT_LE(bits, fixed_bits);
      StreamPtr s(BitStream::create(16384));
      EXPECT_EQ(write_huffman(ix, info, s.get()), bits);
      EXPECT_EQ(info.region_pairs[0] + info.region_pairs[1] + info.region_pairs[2], info.big_values);
      // A decoder derives the region boundaries from the counts in the side information.
      ASSERT_LE(info.region0_count, 15);
      ASSERT_LE(info.region1_count, 7);
      const int lines = 2 * info.big_values;
      const int end0 = std::min(bounds[info.region0_count + 1], lines);
      const int end1 = std::min(bounds[std::min(info.region0_count + info.region1_count + 2, 22)], lines);
      EXPECT_EQ(2 * info.region_pairs[0], end0);
      EXPECT_EQ(2 * (info.region_pairs[0] + info.region_pairs[1]), end1);
      // Decode the big values back with the chosen tables.
      int line = 0;
      for (int r = 0; r < 3; ++r)
        for (int p = 0; p < info.region_pairs[r]; ++p, line += 2) {
          int v[2] = {0, 0};
          if (info.table_select[r]) {
            ASSERT_TRUE(read_pair(s.get(), info.table_select[r], v));
          }
          ASSERT_EQ(v[0], ix[line]) << "line " << line;
          ASSERT_EQ(v[1], ix[line + 1]);
        }
    }
  }
  work.method = 0;
  int zero[576] = {}, bm[22] = {};
  HuffmanInfo info{};
  EXPECT_EQ(count_huffman_bits(&work, zero, bm, 0, n, bounds, &info), 0);
  EXPECT_EQ(info.rzero, 576);
  EXPECT_EQ(info.big_values, 0);
}

// At 24 kHz decoders place the start of long band 18 two lines apart: the search never begins a
// region there while big values reach it.
TEST(Mp3Huffman, SearchAvoidsTheDisputedBandStart) {
  int bounds[23], n;
  ASSERT_EQ(Mp3EncScalefactorBands(24000, 0, bounds, &n), 0);
  std::mt19937 gen(5);
  AbsWork work{};
  work.method = 1;
  work.avoid_edge = 18;
  int checked = 0;
  for (int trial = 0; trial < 200; ++trial) {
    int ix[576] = {};
    const int last = 340 + static_cast<int>(gen() % 200);
    for (int i = 0; i < last; ++i) {
      // Large values up to band 18, small ones above, so that a boundary there would pay off.
      const int v = static_cast<int>(gen() % (i < bounds[18] ? 12 : 3));
      ix[i] = (gen() & 1) ? -v : v;
    }
    int band_max[22] = {};
    HuffmanInfo info{};
    count_huffman_bits(&work, ix, band_max, 0, n, bounds, &info);
    if (2 * info.big_values <= bounds[18] - 2) continue;
    ++checked;
    EXPECT_NE(info.region0_count + 1, 18) << trial;
    EXPECT_NE(info.region0_count + info.region1_count + 2, 18) << trial;
  }
  EXPECT_GT(checked, 100);
}

TEST(Mp3Huffman, Count1TieKeepsTableAAndEscapeBoundary) {
  const HuffTable& a = huffman_table(32);
  // Index 0 costs 1 bit in A and 4 in B; index 15 costs 6 + 4 signs vs 4 + 4.
  EXPECT_EQ(a.lens[0], 1);
  int bounds[23], n;
  Mp3EncScalefactorBands(44100, 0, bounds, &n);
  AbsWork work{};
  int ix[576] = {};
  ix[0] = 15;
  ix[1] = 1;
  int bm[22] = {};
  HuffmanInfo info{};
  count_huffman_bits(&work, ix, bm, 0, n, bounds, &info);
  EXPECT_TRUE(info.table_select[0] == 13 || info.table_select[0] == 15);
  ix[0] = 16;
  count_huffman_bits(&work, ix, bm, 0, n, bounds, &info);
  EXPECT_TRUE(info.table_select[0] == 16 || info.table_select[0] == 24);
}

TEST(Mp3Quantise, ScalefacCompressChoices) {
  int sf[39] = {}, nr[4], slen[4];
  struct Case {
    int max[4];
    int expect;
  } cases[] = {{{15, 15, 7, 7}, 15}, {{0, 0, 0, 0}, 0}, {{1, 1, 0, 0}, 5}};
  const int part[4][2] = {{0, 6}, {6, 11}, {11, 16}, {16, 21}};
  for (auto& c : cases) {
    std::memset(sf, 0, sizeof sf);
    for (int k = 0; k < 4; ++k) sf[part[k][0]] = c.max[k];
    EXPECT_EQ(choose_scalefac_compress(0, sf, nr, slen), c.expect);
  }
  EXPECT_EQ(scalefactor_bits(nr, slen), 21);  // (1,1) for 21 long scalefactors
  // MPEG-2: all zero chooses index 0 with zero bits.
  std::memset(sf, 0, sizeof sf);
  EXPECT_EQ(choose_scalefac_compress_lsf(0, 0, sf, 0, slen, nr, nullptr, 21), 0);
  sf[0] = 15;
  sf[20] = 1;
  int c = choose_scalefac_compress_lsf(0, 0, sf, 0, slen, nr, nullptr, 21);
  EXPECT_EQ(c / 80, 4);  // slen1 4
}

TEST(Mp3Quantise, StepsOfShortBandsIncludeTheSubblockGain) {
  int sbg[3] = {1, 2, 3};
  EXPECT_EQ(band_step(2, 36, 0, 0, 40, sbg, 0), 40 - 8);
  EXPECT_EQ(band_step(2, 38, 0, 0, 40, sbg, 0), 40 - 24);
  EXPECT_EQ(band_step(2, 4, 3, 1, 40, sbg, 0), 40 - (3 << 2) - 16);
  EXPECT_EQ(band_step(0, 21, 5, 0, 40, sbg, 1), 40);
  EXPECT_EQ(band_step(0, 17, 2, 0, 40, sbg, 1), 40 - ((2 + 3) << 1));
  // The quantiser rounds at 0.5946.
  int bounds[2] = {0, 2};
  float xr[576] = {};
  xr[0] = std::pow(0.5947f, 4.0f / 3.0f);
  xr[1] = -std::pow(0.5945f, 4.0f / 3.0f);
  int scalefac[39] = {};
  int ix[576];
  quantise_granule(1, bounds, xr, 0, 0, sbg, 0, 0, scalefac, ix);
  EXPECT_EQ(ix[0], 1);
  EXPECT_EQ(ix[1], 0);
  // Steps from 144 up quantise to zero.
  xr[0] = 30000.0f;
  quantise_granule(1, bounds, xr, 150, 0, sbg, 0, 0, scalefac, ix);
  EXPECT_EQ(ix[0], 0);
}

// The short blocks' last band has no scalefactor, yet decoders apply its window's subblock gain
// to it: quantised at the global step alone it would decode 2^(-2 subblock_gain) too quiet. So
// its step carries the subblock gain (above), and the gain is bounded by that band's demand.
TEST(Mp3Quantise, ShortBlocksBoundTheSubblockGainByTheLastBand) {
  static const int kMax[4] = {4, 4, 3, 3};
  // Window 0's bands set the global step (q 70); window 1 asks for 40 quarter-steps finer
  // everywhere (subblock gain 5 would cover it), window 2 for 60 (7). Window 1's last band asks
  // for only 16 finer (q 54), window 2's is not coded.
  int d[39];
  for (int i = 0; i < 36; ++i) d[i] = (i % 3 == 0) ? -70 : (i % 3 == 1 ? -30 : -10);
  d[36] = NOT_CODED;
  d[37] = -54;
  d[38] = NOT_CODED;
  int gain, sbg[3], scale, pre;
  estimate_scalefactors(39, 2, d, &gain, sbg, &scale, kMax, 0, &pre);
  EXPECT_EQ(gain, 70);
  EXPECT_EQ(sbg[0], 0);
  EXPECT_EQ(sbg[1], 2);
  EXPECT_EQ(sbg[2], 7);
  EXPECT_EQ(band_step(2, 37, 0, scale, gain, sbg, 0), 54);  // what the band asked for
  EXPECT_EQ(band_step(2, 38, 0, scale, gain, sbg, 0), 70 - 56);
}

// Without the refined estimate, the global step comes from the scalefactor bands alone: the
// entries past them (long band 21) take what that step gives.
TEST(Mp3Quantise, EstimateGainIgnoresTheEntriesPastTheBands) {
  static const int kMax[4] = {4, 4, 3, 3};
  int demand[39];
  for (int i = 0; i < 21; ++i) demand[i] = -10;
  demand[21] = 30;
  int gain, sbg[3], scale, pre;
  estimate_scalefactors(22, 0, demand, &gain, sbg, &scale, kMax, 0, &pre);
  EXPECT_EQ(gain, 10);
  EXPECT_EQ(demand[0], 0);
  EXPECT_EQ(demand[21], 0);  // coded, at the global step
}

TEST(Mp3Quantise, EstimateSetsPreflagAndSubblockGains) {
  static const int kMax[4] = {4, 4, 3, 3};
  int demand[39];
  for (int i = 0; i < 22; ++i) demand[i] = (i < 21) ? -10 + 8 : NOT_CODED;  // all demand 8 finer
  for (int i = 0; i < 21; ++i) demand[i] = -2;
  for (int i = 11; i < 21; ++i) demand[i] = 10;
  int gain, sbg[3], scale, pre;
  estimate_scalefactors(22, 0, demand, &gain, sbg, &scale, kMax, 1, &pre);
  EXPECT_EQ(pre, 1);
  int d2[39];
  for (int i = 0; i < 39; ++i) d2[i] = (i < 36) ? ((i % 3 == 0) ? 60 : 20) : NOT_CODED;
  for (int i = 0; i < 36; ++i) d2[i] -= 60;  // relative to the coarsest entry
  estimate_scalefactors(39, 2, d2, &gain, sbg, &scale, kMax, 0, &pre);
  EXPECT_EQ(pre, 0);
  EXPECT_GE(sbg[0], 0);
  EXPECT_LE(sbg[0], 7);
}

// The rounding vote raises the global step by one scalefactor half-unit when at least half the
// coded entries (integer half) would round up, the count of coded entries included at 0 and
// 1: with none coded and with one whose own rounding is down, half is 0 and the vote carries.
TEST(Mp3Quantise, EstimateRoundingVoteCountsIntegerHalfOfTheCodedEntries) {
  static const int kMax[4] = {4, 4, 3, 3};
  struct Case {
    const char* what;
    int block_type;
    std::vector<int> demands;  // the first entries; the rest are not coded
    int gain;
    std::vector<int> scalefactors;
  } cases[] = {
      {"long, none coded", 0, {}, 1, {}},
      {"short, none coded", 2, {}, 1, {}},
      {"one coded, rounding down", 0, {-10}, 11, {1}},
      {"two coded, none rounding up", 0, {-10, -12}, 12, {1, 0}},
      {"three coded, one rounding up", 0, {-10, -11, -12}, 13, {2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int table_len = c.block_type == 2 ? 39 : 22;
    int demand[39];
    for (int i = 0; i < 39; ++i) demand[i] = i < static_cast<int>(c.demands.size()) ? c.demands[i] : NOT_CODED;
    int gain = -1, sbg[3], scale = -1, pre = -1;
    estimate_scalefactors(table_len, c.block_type, demand, &gain, sbg, &scale, kMax, 0, &pre);
    EXPECT_EQ(gain, c.gain);
    EXPECT_EQ(scale, 0);
    for (int i = 0; i < table_len; ++i) {
      const int want = i < static_cast<int>(c.scalefactors.size()) ? c.scalefactors[i] : NOT_CODED;
      EXPECT_EQ(demand[i], want) << "entry " << i;
    }
  }
}

// The long-block pre-emphasis table of the format, every entry, and the steps it gives.
TEST(Mp3Quantise, PretabIsThePublishedTable) {
  static const int kPublished[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
  const int sbg[3] = {0, 0, 0};
  for (int e = 0; e < 22; ++e) {
    EXPECT_EQ(kPretab[e], kPublished[e]) << "entry " << e;
    for (int scale : {0, 1}) {
      const int want = e < 21 ? 40 - ((1 + kPublished[e]) << (scale + 1)) : 40;
      EXPECT_EQ(band_step(0, e, 1, scale, 40, sbg, 1), want) << "entry " << e << " scale " << scale;
      EXPECT_EQ(band_step(0, e, 1, scale, 40, sbg, 0), e < 21 ? 40 - (1 << (scale + 1)) : 40) << "entry " << e;
    }
  }
}

namespace {

// One MPEG-1 Layer III mono frame at 44100 Hz and 320 kbit/s (1044 bytes): the first granule
// codes ix (long blocks, no scalefactor bits, big-value table 31 everywhere) with the given
// global gain and preflag; the second granule is silent.
std::vector<uint8_t> PreflagFrame(const int* ix, int global_gain, int preflag) {
  StreamPtr main(BitStream::create(16384));
  if (ix)
    for (int p = 0; p < 288; ++p) write_pair(&ix[2 * p], 31, main.get());
  const int bits = main->total_bits();
  StreamPtr side(BitStream::create(1024));
  side->put_bits(0xFFFB, 16);  // sync, MPEG-1, Layer III, no CRC
  side->put_bits(0xE0, 8);     // 320 kbit/s, 44100 Hz, no padding
  side->put_bits(0xC4, 8);     // single channel, original
  side->put_bits(0, 9);        // main_data_begin
  side->put_bits(0, 5);
  side->put_bits(0, 4);  // scfsi
  for (int g = 0; g < 2; ++g) {
    const bool coded = g == 0 && ix;
    side->put_bits(coded ? static_cast<uint32_t>(bits) : 0u, 12);
    side->put_bits(coded ? 288u : 0u, 9);
    side->put_bits(static_cast<uint32_t>(global_gain), 8);
    side->put_bits(0, 4);  // scalefac_compress: no scalefactor bits
    side->put_bits(0, 1);  // no window switching
    for (int r = 0; r < 3; ++r) side->put_bits(coded ? 31u : 0u, 5);
    side->put_bits(15, 4);
    side->put_bits(7, 3);
    side->put_bits(coded && preflag ? 1u : 0u, 1);
    side->put_bits(0, 1);  // scalefac_scale
    side->put_bits(0, 1);  // count1 table
  }
  std::vector<uint8_t> out(1044, 0);
  side->read_bytes(out.data(), 4 + 17);
  if (bits % 8) main->put_bits(0, 8 - bits % 8);
  main->read_bytes(out.data() + 21, (bits + 7) / 8);
  return out;
}

}  // namespace

// A spectrum quantised with preflag on must decode in a real decoder to the level it has with
// preflag off: the decoder scales bands 11-20 down by its own table, so a wrong entry of ours
// shows as a band 3 dB (or more) too loud or too soft. Each band is coded alone in a frame of
// its own, followed by a silent frame that takes the rest of its output.
TEST(Mp3Quantise, PreflagBandsDecodeAtTheirLevelInPeerDecoders) {
  if (!mp3test::peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  static const int kBounds[23] = {0,  4,  8,   12,  16,  20,  24,  30,  36,  44,  52, 62,
                                  74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576};
  const int sbg[3] = {0, 0, 0};
  const int gain = 0;  // the frame's global gain is 150 above the quantiser's
  const std::vector<uint8_t> silent = PreflagFrame(nullptr, 150, 0);
  std::vector<uint8_t> stream = silent;
  for (int band = 0; band < 21; ++band) {
    // Two lines inside the band, 0.1 of full scale each (the quantiser's full scale is 32768).
    float xr[576] = {};
    xr[kBounds[band] + 1] = 3276.8f;
    xr[kBounds[band + 1] - 2] = -3276.8f;
    for (int preflag : {0, 1}) {
      int scalefac[22] = {};
      scalefac[21] = NOT_CODED;
      int ix[576];
      quantise_granule(22, kBounds, xr, gain, 0, sbg, preflag, 0, scalefac, ix);
      const int v = std::abs(ix[kBounds[band] + 1]);
      ASSERT_GT(v, 300) << "band " << band;  // fine enough that rounding stays far below 3 dB
      ASSERT_LT(v, 8206) << "band " << band;
      const std::vector<uint8_t> f = PreflagFrame(ix, gain + 150, preflag);
      stream.insert(stream.end(), f.begin(), f.end());
      stream.insert(stream.end(), silent.begin(), silent.end());
    }
  }
  struct Peer {
    const char* name;
    bool (*decode)(const std::vector<uint8_t>&, int, std::vector<int16_t>*, std::string*);
  } peers[] = {{"ffmpeg", mp3test::decode_ffmpeg}, {"mpg123", mp3test::decode_mpg123}};
  for (const Peer& peer : peers) {
    std::vector<int16_t> pcm;
    std::string log;
    ASSERT_TRUE(peer.decode(stream, 1, &pcm, &log)) << peer.name << ": " << log;
    // Frame k of the stream (after the leading silent one) and its silent follower.
    auto energy = [&](size_t k) {
      double e = 0;
      for (size_t i = (2 * k + 1) * 1152; i < (2 * k + 3) * 1152 && i < pcm.size(); ++i)
        e += static_cast<double>(pcm[i]) * pcm[i];
      return e;
    };
    for (int band = 0; band < 21; ++band) {
      const double off = energy(2 * static_cast<size_t>(band)), on = energy(2 * static_cast<size_t>(band) + 1);
      ASSERT_GT(off, 1e6) << peer.name << " band " << band;
      EXPECT_NEAR(10 * std::log10(on / off), 0.0, 0.5) << peer.name << " band " << band;
    }
  }
}

TEST(Mp3FilterBank, SilenceAndImpulseResponse) {
  AnalysisFilterBank* fb = nullptr;
  ASSERT_EQ(Mp3EncFilterBankCreate(&fb), 0);
  Mp3EncFilterBankInit(fb);
  std::vector<float> in(1152, 0.0f), sb(1152, 1.0f);
  Mp3EncFilterBankRun(fb, in.data(), sb.data());
  for (int i = 0; i < 32; ++i)
    for (int s = 0; s < 18; ++s) ASSERT_EQ(sb[i * 36 + 18 + s], 0.0f);
  // Unit impulse as the first sample of slot 0: in slot s it is the k-th newest sample with
  // k = 31 + 32 s, and S[i] = C[k] cos((2i+1)((k mod 64) - 16) pi / 64).
  Mp3EncFilterBankInit(fb);
  in[0] = 1.0f;
  Mp3EncFilterBankRun(fb, in.data(), sb.data());
  const float* C = analysis_window();
  for (int s = 0; s < 16; ++s) {
    int k = 31 + 32 * s;
    for (int i = 0; i < 32; ++i) {
      double want = C[k] * std::cos((2 * i + 1) * ((k % 64) - 16) * M_PI / 64.0);
      if ((i & 1) && (s & 1)) want = -want;
      ASSERT_NEAR(sb[i * 36 + 18 + s], want, 1e-6) << "slot " << s << " band " << i;
    }
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sb[i * 36 + 18 + 16], 0.0f);  // gone after 16 slots
  EXPECT_EQ(fb->position, (0 - 18 * 32) & 511);
  Mp3EncFilterBankFree(fb);
}

TEST(Mp3FilterBank, WindowIsTheStandardsPrintedTable) {
  // Entries as the standard's analysis-window table prints them (nine decimals, a resolution of
  // 2^-21): every stored coefficient must round to its printed value.
  const struct {
    int i;
    double printed;
  } rows[] = {{0, 0.0},           {1, -0.000000477},   {17, -0.000002861}, {64, 0.000101566},   {100, -0.000339031},
              {128, 0.000971317}, {160, -0.002457142}, {200, 0.000033379}, {224, -0.017876148}, {255, -0.035758972},
              {256, 0.035780907}, {257, 0.035758972},  {300, 0.007703304}, {384, 0.000971317},  {449, 0.000099182},
              {511, 0.000000477}};
  const float* C = analysis_window();
  const double half_step = std::ldexp(1.0, -22);
  for (const auto& r : rows) EXPECT_NEAR(C[r.i], r.printed, half_step) << "C[" << r.i << "]";
  // The prototype is symmetric about 256; the window reverses every other block of 64, so
  // mirrored entries keep their sign on block edges and change it elsewhere.
  for (int i = 1; i < 256; ++i) {
    const float mirrored = (i % 64 == 0) ? C[512 - i] : -C[512 - i];
    ASSERT_EQ(C[i], mirrored) << "C[" << i << "]";
  }
}

TEST(Mp3FilterBank, SumsEqualPlainFloatSumsBitForBit) {
  // The float build adds several sums side by side; every sum must still take its terms in
  // the plain order with float rounding at each step, so the coded bytes stay the same. Two
  // granules of noise take the history ring past its wrap.
  std::mt19937 gen(21);
  std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
  std::vector<float> pcm(2 * 1152);
  for (float& v : pcm) v = d(gen);
  AnalysisFilterBank* fb = nullptr;
  ASSERT_EQ(Mp3EncFilterBankCreate(&fb), 0);
  Mp3EncFilterBankInit(fb);
  const float* C = analysis_window();
  for (int g = 0; g < 2; ++g) {
    std::vector<float> sb(1152, 0.0f);
    Mp3EncFilterBankRun(fb, pcm.data() + 2 * 576 * g, sb.data());
    for (int s = 0; s < 18; ++s) {
      const int newest = 576 * g + 32 * s + 31;
      float Y[64];
      for (int k = 0; k < 64; ++k) {
        float y = 0;
        for (int j = 0; j < 8; ++j) {
          const int m = k + 64 * j;
          y += C[m] * (newest - m >= 0 ? pcm[2 * (newest - m)] : 0.0f);
        }
        Y[k] = y;
      }
      float Z[32];
      Z[0] = Y[16];
      for (int n = 1; n <= 16; ++n) Z[n] = Y[16 + n] + Y[16 - n];
      for (int n = 17; n < 32; ++n) Z[n] = Y[16 + n] - Y[80 - n];
      for (int i = 0; i < 32; ++i) {
        float sum = 0;
        for (int n = 0; n < 32; ++n) sum += static_cast<float>(std::cos((2 * i + 1) * n * M_PI / 64.0)) * Z[n];
        if ((i & 1) && (s & 1)) sum = -sum;
        ASSERT_EQ(sb[i * 36 + 18 + s], sum) << "granule " << g << " slot " << s << " band " << i;
      }
    }
  }
  Mp3EncFilterBankFree(fb);
}

TEST(Mp3Fifo, WrappedWritesStayContiguous) {
  InputFifo f;
  ASSERT_EQ(Mp3EncFifoCreate(&f, 144), 0);
  Mp3EncFifoReset(&f);
  std::vector<float> frames(2 * 576);
  float counter = 1.0f;
  for (int g = 0; g < 7; ++g) {
    for (int i = 0; i < 576; ++i) {
      frames[2 * i] = counter;
      frames[2 * i + 1] = -counter;
      counter += 1.0f;
    }
    Mp3EncFifoWrite(&f, frames.data(), 576);
    if (g >= 1) {
      // The window at the read position runs 720 frames without wrap handling.
      const float* p = Mp3EncFifoPeek(&f, 0, 0);
      for (int i = 1; i < 720; ++i) ASSERT_EQ(p[2 * i], p[0] == 0.0f ? p[2 * i] : p[0] + i) << g << " " << i;
    }
    Mp3EncFifoAdvance(&f, 576);
  }
  Mp3EncFifoFree(&f);
}

namespace {
// The standard decoder's inverse MDCT of one subband (36 outputs, window applied).
void imdct(const float* X, int block_type, float* out) {
  const float* w = mdct_window(block_type);
  for (int k = 0; k < 36; ++k) {
    double s = 0;
    for (int i = 0; i < 18; ++i) s += X[i] * std::cos(M_PI / 72 * (2 * k + 19) * (2 * i + 1));
    out[k] = static_cast<float>(s * w[k]);
  }
}
void imdct_short(const float* Xw[3], float* out) {
  const float* w = mdct_window(2);
  for (int k = 0; k < 36; ++k) out[k] = 0;
  for (int win = 0; win < 3; ++win)
    for (int k = 0; k < 12; ++k) {
      double s = 0;
      for (int i = 0; i < 6; ++i) s += Xw[win][i] * std::cos(M_PI / 24 * (2 * k + 7) * (2 * i + 1));
      out[6 + 6 * win + k] += static_cast<float>(s * w[k]);
    }
}
}  // namespace

TEST(Mp3Mdct, WindowSequencesReconstructTheSubbandSignal) {
  // Sequences of block types through the standard inverse and overlap-add give back the input
  // (time-domain aliasing cancels) at unit gain.
  const std::vector<std::vector<int>> seqs = {{0, 0, 0, 0}, {0, 1, 2, 3, 0}, {0, 1, 2, 2, 3, 0}};
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  for (auto& seq : seqs) {
    const int G = static_cast<int>(seq.size());
    std::vector<float> sig(18 * (G + 1), 0.0f);
    for (int i = 18; i < 18 * G; ++i) sig[i] = d(gen);
    std::vector<float> rec(18 * (G + 2), 0.0f);
    std::vector<float> sb(1152, 0.0f);
    for (int g = 0; g < G; ++g) {
      // Subband 0 carries the test signal: samples of granules g-1 and g.
      for (int k = 0; k < 36; ++k) sb[k] = (g * 18 + k - 18 >= 0) ? sig[g * 18 + k - 18] : 0.0f;
      float xr[576], out[36];
      if (seq[g] != 2) {
        Mp3EncMdctLong(sb.data(), xr, seq[g]);
        imdct(xr, seq[g], out);
      } else {
        for (int w = 0; w < 3; ++w) Mp3EncMdctShort(sb.data(), xr + 192 * w, w);
        const float* xs[3] = {xr, xr + 192, xr + 384};
        imdct_short(xs, out);
      }
      for (int k = 0; k < 36; ++k) rec[g * 18 + k] += out[k];
    }
    // rec[18 g + k] for the middle granules equals the input delayed by one granule.
    for (int i = 36; i < 18 * (G - 1) + 18; ++i)
      ASSERT_NEAR(rec[i], sig[i - 18], 0.05f) << "sequence len " << G << " at " << i;
  }
}

// The short transform with its sine companion against direct sums: the MDCT half equals the
// plain short transform bit for bit, the MDST half is -(1/3) sum ws[k] p[k] sin(pi/24 (2k + 7)(2i + 1)).
TEST(Mp3Mdct, ShortPairAgainstDirectSums) {
  std::mt19937 gen(31);
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  std::vector<float> sb(1152);
  for (float& v : sb) v = d(gen);
  const float* ws = mdct_window(2);
  for (int w = 0; w < 3; ++w) {
    float pair[384], plain[192];
    ASSERT_EQ(Mp3EncMdctShortPair(sb.data(), pair, w), 0);
    Mp3EncMdctShort(sb.data(), plain, w);
    for (int b = 0; b < 32; ++b)
      for (int i = 0; i < 6; ++i) {
        double c = 0, s = 0;
        for (int k = 0; k < 12; ++k) {
          const double z = static_cast<double>(ws[k]) * sb[36 * b + 6 + 6 * w + k];
          c += z * std::cos(M_PI / 24 * (2 * k + 7) * (2 * i + 1));
          s += z * std::sin(M_PI / 24 * (2 * k + 7) * (2 * i + 1));
        }
        ASSERT_EQ(pair[6 * b + i], plain[6 * b + i]) << "window " << w << " band " << b << " line " << i;
        EXPECT_NEAR(pair[6 * b + i], c / 3.0, 0.02) << "window " << w << " band " << b << " line " << i;
        EXPECT_NEAR(pair[192 + 6 * b + i], -s / 3.0, 0.02) << "window " << w << " band " << b << " line " << i;
      }
  }
}

TEST(Mp3Mdct, LongSumsEqualPlainFloatSumsBitForBit) {
  std::mt19937 gen(22);
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  std::vector<float> sb(1152);
  for (float& v : sb) v = d(gen);
  for (int type : {0, 1, 3}) {
    float xr[576];
    ASSERT_EQ(Mp3EncMdctLong(sb.data(), xr, type), 0);
    const float* w = mdct_window(type);
    for (int b = 0; b < 32; ++b)
      for (int i = 0; i < 18; ++i) {
        float s = 0;
        for (int k = 0; k < 36; ++k)
          s += static_cast<float>(std::cos(M_PI / 72 * (2 * k + 19) * (2 * i + 1)) / 9.0) * (w[k] * sb[36 * b + k]);
        ASSERT_EQ(xr[18 * b + i], s) << "type " << type << " band " << b << " line " << i;
      }
  }
}

TEST(Mp3Mdct, AliasReductionIsInvertedByTheDecoderButterflies) {
  float xr[576], orig[576];
  for (int i = 0; i < 576; ++i) orig[i] = xr[i] = static_cast<float>(std::sin(i * 1.3) * 100.0);
  Mp3EncAliasReduce(xr);
  static const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  for (int j = 0; j < 31; ++j)
    for (int i = 0; i < 8; ++i) {
      double sq = std::sqrt(1 + c[i] * c[i]), cs = 1 / sq, ca = c[i] / sq;
      float bu = xr[18 * j + 17 - i], bd = xr[18 * (j + 1) + i];
      xr[18 * j + 17 - i] = static_cast<float>(bu * cs - bd * ca);
      xr[18 * (j + 1) + i] = static_cast<float>(bd * cs + bu * ca);
    }
  for (int i = 0; i < 576; ++i) ASSERT_NEAR(xr[i], orig[i], 1e-3f);
  EXPECT_EQ(Mp3EncMdctLong(nullptr, xr, 2), 0);  // short type leaves xr alone
}

TEST(Mp3Mdct, ScalefactorBandTables) {
  int b[23], n;
  ASSERT_EQ(Mp3EncScalefactorBands(44100, 0, b, &n), 0);
  EXPECT_EQ(n, 22);
  EXPECT_EQ(b[21], 418);
  EXPECT_EQ(b[22], 576);
  ASSERT_EQ(Mp3EncScalefactorBands(48000, 2, b, &n), 0);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(b[12], 126);
  EXPECT_EQ(b[13], 192);
  EXPECT_EQ(Mp3EncScalefactorBands(44000, 0, b, &n), 1);
  for (int r : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    ASSERT_EQ(Mp3EncScalefactorBands(r, 0, b, &n), 0);
    EXPECT_EQ(b[22], 576) << r;
    ASSERT_EQ(Mp3EncScalefactorBands(r, 2, b, &n), 0);
    EXPECT_EQ(b[13], 192) << r;
  }
}

namespace {
struct BlockSwitch {
  BlockSwitchState* s = nullptr;
  BlockSwitch() {
    EXPECT_EQ(BlockSwitchState::create(&s), 0);
    BlockSwitchState::reset(s);
  }
  ~BlockSwitch() { BlockSwitchState::destroy(s); }
};

// One granule of channel 0 (two-value frames) from three 192-sample blocks: 'q' silence, 'L' a
// loud tone near the Nyquist rate (±20000), 'c' silence with a click in its last 8 samples,
// 'm' a tone of amplitude 300, whose energy stays below the attack level.
std::vector<float> blocks(const char* kinds) {
  std::vector<float> v(2 * 576, 0.0f);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 192; ++i) {
      const float alt = (i & 1) ? 1.0f : -1.0f;
      float x = 0.0f;
      if (kinds[k] == 'L') x = 20000.0f * alt;
      if (kinds[k] == 'm') x = 300.0f * alt;
      if (kinds[k] == 'c' && i >= 184) x = 30000.0f * alt;
      v[2 * (192 * k + i)] = x;
    }
  return v;
}
}  // namespace

// The merge table, which writes the common type into both states but keeps their pending
// types; without the merge (dual channel) and with one channel each keeps its own.
TEST(Mp3BlockTypes, SyncTable) {
  struct Case {
    int a, b, want;
  } cases[] = {{0, 3, 3}, {1, 0, 1}, {1, 3, 2}, {3, 1, 2}, {2, 0, 2}, {3, 3, 3}, {3, 0, 3}, {0, 1, 1}};
  for (auto& c : cases) {
    BlockSwitch s0, s1;
    s0.s->block_type = c.a;
    s1.s->block_type = c.b;
    s0.s->pending_type = 3;
    s1.s->pending_type = 2;
    int o0 = -1, o1 = -1;
    EXPECT_EQ(block_type_sync(s0.s, s1.s, 2, 1, &o0, &o1), 1);
    EXPECT_EQ(o0, c.want) << c.a << "," << c.b;
    EXPECT_EQ(o1, c.want);
    EXPECT_EQ(s0.s->block_type, c.want);
    EXPECT_EQ(s1.s->block_type, c.want);
    EXPECT_EQ(s0.s->pending_type, 3);
    EXPECT_EQ(s1.s->pending_type, 2);
    s0.s->block_type = c.a;
    s1.s->block_type = c.b;
    block_type_sync(s0.s, s1.s, 2, 0, &o0, &o1);  // dual channel keeps its own
    EXPECT_EQ(o0, c.a);
    EXPECT_EQ(o1, c.b);
    o1 = -1;
    block_type_sync(s0.s, s1.s, 1, 1, &o0, &o1);
    EXPECT_EQ(o0, c.a);
    EXPECT_EQ(o1, -1);
  }
}

// The detector's high-pass y[n] = 0.5095 y[n-1] + 0.7548 (x[n] - x[n-1]): the energy of a tone
// in a 192-sample block against the filter's power gain, at 1 kHz (a plain first difference
// would give 0.44 times that) and at the Nyquist rate (it would give 4 times).
TEST(Mp3BlockTypes, HighPassOfTheDetector) {
  for (double f : {1000.0, 22050.0}) {
    std::vector<float> v(2 * 576, 0.0f);
    for (int i = 0; i < 576; ++i) v[2 * i] = static_cast<float>(10000.0 * std::cos(2 * M_PI * f * i / 44100.0));
    BlockSwitch b;
    block_type_decide(b.s, v.data());
    block_type_decide(b.s, v.data());  // the second call runs on a settled filter
    const double w = 2 * M_PI * f / 44100.0;
    const double gain = 0.7548 * 0.7548 * (2 - 2 * std::cos(w)) / (1 + 0.5095 * 0.5095 - 2 * 0.5095 * std::cos(w));
    const double mean_square = f == 22050.0 ? 1e8 : 0.5e8;
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(b.s->energy[k] / (192 * mean_square * gain), 1.0, 0.03) << f << " Hz, block " << k;
  }
}

// Sequences of granules through the detector and its state machine.
TEST(Mp3BlockTypes, DecisionSequences) {
  struct Case {
    const char* what;
    std::vector<const char*> granules;
    std::vector<int> types;
  } cases[] = {
      {"silence", {"qqq", "qqq", "qqq"}, {0, 0, 0}},
      {"a loud start switches once; the steady tone after it does not",
       {"LLL", "LLL", "LLL", "LLL", "LLL"},
       {1, 2, 3, 0, 0}},
      {"an onset below the level, however large the ratio", {"qqq", "qqm", "mmm"}, {0, 0, 0}},
      // The click's decay counts once through the decay check, then the flag is spent.
      {"a click in the last block: start, short, short, stop, normal",
       {"qqc", "qqq", "qqq", "qqq", "qqq"},
       {1, 2, 2, 3, 0}},
      {"an onset in the middle block", {"qqq", "qLL", "LLL", "LLL", "LLL"}, {0, 1, 2, 3, 0}},
      {"an attack during a pending stop keeps the granule short", {"qqL", "LLL", "qqL", "LLL", "LLL"}, {1, 2, 2, 2, 3}},
  };
  for (const Case& c : cases) {
    BlockSwitch b;
    std::vector<int> got;
    for (const char* g : c.granules) {
      const std::vector<float> v = blocks(g);
      EXPECT_EQ(block_type_decide(b.s, v.data()), 1);
      got.push_back(b.s->block_type);
    }
    EXPECT_EQ(got, c.types) << c.what;
  }
}

// The decay check: with the previous call's attack flag set and no attack of its own, a loud
// first block over a quiet second one counts as an attack, and the flag is then cleared, so a
// second decay in a row does not count.
TEST(Mp3BlockTypes, DecayCheckClearsTheFlag) {
  BlockSwitch b;
  b.s->prev_attack = 1;
  b.s->energy[0] = b.s->energy[1] = b.s->energy[2] = 1e13f;  // louder than anything below
  const std::vector<float> decay = blocks("Lqq");
  block_type_decide(b.s, decay.data());
  EXPECT_EQ(b.s->attack, 1);
  EXPECT_EQ(b.s->prev_attack, 0);
  EXPECT_EQ(b.s->block_type, 1);
  b.s->energy[0] = b.s->energy[1] = b.s->energy[2] = 1e13f;
  block_type_decide(b.s, decay.data());
  EXPECT_EQ(b.s->attack, 0) << "the flag was spent";
  EXPECT_EQ(b.s->prev_attack, 0);
}
