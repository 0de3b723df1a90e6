// The Layer III frame module: set-up and tear-down, rate control, the rate loop around the
// quantiser and the Huffman count, the bitstream formatter with the bit reservoir, and the
// per-granule frame loop. Compiled once per build (SSE2 with a two-thread pipeline, x87-style
// on the calling thread).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#if !MP3_CORE_X87 && defined(__SSE2__)
#include <emmintrin.h>
#endif
#if MP3_TWO_THREADS
#include "half_worker.h"
#endif

#include "framesize.h"
#include "layer3.h"
#include "mp3_alloc.h"
#include "mp3core.h"
#include "quantize.h"
#include "scalefactor_search.h"

namespace vtl::mp3 {

struct Layer3Encoder;

namespace MP3_CORE_NS {

namespace {

// ---------------------------------------------------------------------------------------------
// Formatter.
struct Layer3Formatter {
  int mode, bit_rate, sample_rate, crc, private_bit, copyright, original_copy, ancillary_packets;
  int channels, version, sampling_index, granules, side_info_bits, side_bits;
  int reservoir_bytes;
  int extra_zero_bits;  // zero bits after the marker (none)
  BitStream* side_writer;
  BitStream* main_writer;
  FrameAssembler assembler;
  uint8_t* ancillary_packet;  // where a framed packet is built; only with ancillary packets
};

constexpr int kMarkerBytes = 10;
constexpr int kPacketOverhead = 3;  // sync byte, length, checksum
constexpr int kMaxAncillaryPayload = 256;

// The marker: a fixed nine-byte pattern and its CRC-8 (polynomial 0x45, start 0xFF, most
// significant bit first, no final inversion).
void marker_bytes(uint8_t out[kMarkerBytes]) {
  static constexpr uint8_t kPattern[9] = {0xB4, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  int reg = 0xFF;
  for (int i = 0; i < 9; ++i) {
    out[i] = kPattern[i];
    reg = crc_shift_byte(0x45, 0x80, reg, kPattern[i]) & 0xFF;
  }
  out[9] = static_cast<uint8_t>(reg);
}

int formatter_create(Layer3Formatter** out) {
  void* mem = Mp3AlignedCalloc(1, sizeof(Layer3Formatter));
  if (!mem) return 1;
  auto* f = new (mem) Layer3Formatter();
  f->side_writer = BitStream::create(19456);
  f->main_writer = BitStream::create(16384 * 2);
  if (!f->side_writer || !f->main_writer) {
    BitStream::destroy(f->side_writer);
    BitStream::destroy(f->main_writer);
    Mp3EncAlignedRelease(mem);
    return 1;
  }
  f->assembler.init(f->side_writer, f->main_writer);
  *out = f;
  return 0;
}

void formatter_free(Layer3Formatter* f) {
  if (!f) return;
  BitStream::destroy(f->side_writer);
  BitStream::destroy(f->main_writer);
  Mp3EncAlignedRelease(f->ancillary_packet);
  f->~Layer3Formatter();
  Mp3EncAlignedRelease(f);
}

int formatter_configure(Layer3Formatter* f, int mode, int bit_rate, int rate, int crc, int priv, int copyright,
                        int original, int anc_packets) {
  if (mode < 0 || mode > 3) return 1;
  f->mode = mode;
  f->bit_rate = bit_rate;
  f->sample_rate = rate;
  f->crc = crc ? 1 : 0;
  f->private_bit = priv ? 1 : 0;
  f->copyright = copyright ? 1 : 0;
  f->original_copy = original ? 1 : 0;
  f->ancillary_packets = anc_packets;
  if (anc_packets == 1 && !f->ancillary_packet) {
    f->ancillary_packet = static_cast<uint8_t*>(Mp3AlignedCalloc(1, kMaxAncillaryPayload + kPacketOverhead));
    if (!f->ancillary_packet) return 1;
  }
  f->channels = mode == 3 ? 1 : 2;
  f->version = rate > 24000 ? 0 : (rate > 12000 ? 1 : 2);
  switch (rate) {
    case 44100:
    case 22050:
    case 11025: f->sampling_index = 0; break;
    case 48000:
    case 24000:
    case 12000: f->sampling_index = 1; break;
    case 32000:
    case 16000:
    case 8000: f->sampling_index = 2; break;
    default: return 1;
  }
  f->granules = f->version == 0 ? 2 : 1;
  if (f->version == 0)
    f->side_info_bits = f->channels == 1 ? 136 : 256;
  else
    f->side_info_bits = f->channels == 1 ? 72 : 136;
  f->side_bits = 32 + (f->crc ? 16 : 0) + f->side_info_bits;
  f->reservoir_bytes = 0;
  return 0;
}

int max_reservoir_bits(int version, int frame_bits) {
  int r = version == 0 ? 4088 : 2040;
  if (frame_bits + r > 7680) r = std::max(0, (7680 - frame_bits) / 8 * 8);
  return r;
}

// Writes one frame; returns the frame's data bits. *out_bytes receives the bytes of the frames
// the assembler completed (never more than capacity); -1 when the queue overflowed.
// Bytes of the frame's ancillary part: the marker when the frame carries one, then the payload
// (raw, or framed as a packet: 0xA5, the packet length, the payload, the 8-bit sum of the bytes
// before it).
int ancillary_frame_bytes(const Layer3Formatter* f, int payload, bool marker) {
  const int framing = f->ancillary_packets == 1 && payload > 0 ? kPacketOverhead : 0;
  return payload + framing + (marker ? kMarkerBytes : 0);
}

int formatter_write_frame(Layer3Formatter* f, GranuleQuant* gq, int bitrate_index, int padding, int mode_ext,
                          int frame_bits, uint8_t* out, int capacity, int* out_bytes, const uint8_t* anc,
                          int anc_payload, int* channel_bits, bool marker, int* marker_word, int* marker_position) {
  const int G = f->granules, C = f->channels;
  int used = 0;
  for (int g = 0; g < G; ++g)
    for (int c = 0; c < C; ++c) {
      used += gq[g].ch[c].part2_3_length;
      channel_bits[c] += gq[g].ch[c].part2_3_length;
    }
  const int anc_bits = ancillary_frame_bytes(f, anc ? anc_payload : 0, marker) * 8;
  const int max_res = max_reservoir_bits(f->version, frame_bits);
  const int excess = frame_bits - anc_bits - max_res - used + 8 * f->reservoir_bytes - f->side_bits;
  int stuffing;
  if (excess <= 0)
    stuffing = (8 - (used + anc_bits) % 8) % 8;
  else
    stuffing = excess;
  // Stuffing stays outside the granules: '1' bits inside part2_3_length would decode as count1
  // quadruples beyond line 576 in short or nearly full granules.
  if ((used + anc_bits + stuffing) % 8) stuffing += 8 - (used + anc_bits + stuffing) % 8;
  if (C == 2) {
    // What each channel is charged with: its own bits, half the ancillary bits, and of the
    // filler whatever brings the two as close to even as it allows.
    const int t = stuffing;
    const double half = (channel_bits[0] + channel_bits[1] + t) / 2.0;
    int share[2];
    for (int c = 0; c < 2; ++c) share[c] = std::clamp(static_cast<int>(std::floor(half - channel_bits[c] + 0.5)), 0, t);
    for (int c = 0; c < 2; ++c) channel_bits[c] += anc_bits / 2 + share[c];
  }

  BitStream* s = f->side_writer;
  s->put_bits(f->version == 2 ? 0xFFE : 0xFFF, 12);
  s->put_bits(f->version == 0 ? 1 : 0, 1);
  s->put_bits(1, 2);
  s->put_bits(f->crc ? 0 : 1, 1);
  s->put_bits(static_cast<uint32_t>(bitrate_index), 4);
  s->put_bits(static_cast<uint32_t>(f->sampling_index), 2);
  s->put_bits(padding ? 1 : 0, 1);
  s->put_bits(static_cast<uint32_t>(f->private_bit), 1);
  s->put_bits(static_cast<uint32_t>(f->mode), 2);
  s->put_bits(static_cast<uint32_t>(f->mode == 1 ? mode_ext : 0), 2);
  s->put_bits(static_cast<uint32_t>(f->copyright), 1);
  s->put_bits(static_cast<uint32_t>(f->original_copy), 1);
  s->put_bits(0, 2);
  if (f->crc) s->put_bits(0, 16);
  // The reservoir fill: how far back into earlier frames this frame's main data starts.
  const int main_data_begin = f->reservoir_bytes;
  if (f->version == 0) {
    // Every granule sends its own scalefactors: no band shares the first granule's.
    const uint32_t scfsi = 0;
    s->put_bits(static_cast<uint32_t>(main_data_begin), 9);
    s->put_bits(0, C == 1 ? 5 : 3);
    for (int c = 0; c < C; ++c) s->put_bits(scfsi, 4);
  } else {
    s->put_bits(static_cast<uint32_t>(main_data_begin), 8);
    s->put_bits(0, C == 1 ? 1 : 2);
  }
  for (int g = 0; g < G; ++g)
    for (int c = 0; c < C; ++c) {
      const GranuleChannelInfo& ci = gq[g].ch[c];
      s->put_bits(static_cast<uint32_t>(ci.part2_3_length), 12);
      s->put_bits(static_cast<uint32_t>(ci.huff.big_values), 9);
      s->put_bits(static_cast<uint32_t>(ci.gain_offset + 150), 8);
      s->put_bits(static_cast<uint32_t>(ci.scalefac_compress), f->version == 0 ? 4 : 9);
      if (ci.block_type != 0) {
        s->put_bits(1, 1);
        s->put_bits(static_cast<uint32_t>(ci.block_type), 2);
        s->put_bits(0, 1);
        s->put_bits(static_cast<uint32_t>(ci.huff.table_select[0]), 5);
        s->put_bits(static_cast<uint32_t>(ci.huff.table_select[1]), 5);
        for (int w = 0; w < 3; ++w) s->put_bits(static_cast<uint32_t>(ci.subblock_gain[w]), 3);
      } else {
        s->put_bits(0, 1);
        for (int r = 0; r < 3; ++r) s->put_bits(static_cast<uint32_t>(ci.huff.table_select[r]), 5);
        s->put_bits(static_cast<uint32_t>(ci.huff.region0_count), 4);
        s->put_bits(static_cast<uint32_t>(ci.huff.region1_count), 3);
      }
      if (f->version == 0) s->put_bits(static_cast<uint32_t>(ci.preflag), 1);
      s->put_bits(static_cast<uint32_t>(ci.scalefac_scale), 1);
      s->put_bits(static_cast<uint32_t>(ci.huff.count1table_select), 1);
    }
  BitStream* m = f->main_writer;
  for (int g = 0; g < G; ++g)
    for (int c = 0; c < C; ++c) {
      const GranuleChannelInfo& ci = gq[g].ch[c];
      int e = 0, written = 0;
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < ci.nr_of_sfb[k]; ++j, ++e) {
          int v = ci.scalefac[e] > 0 ? ci.scalefac[e] : 0;
          if (ci.slen[k]) m->put_bits(static_cast<uint32_t>(v), ci.slen[k]);
          written += ci.slen[k];
        }
      written += write_huffman(ci.ix, ci.huff, m);
      for (int left = ci.part2_3_length - written; left > 0; left -= 16)
        m->put_bits(left >= 16 ? 0xFFFFu : (1u << left) - 1u, left >= 16 ? 16 : left);
    }
  for (int left = stuffing; left > 0; left -= 16) m->put_bits(0, left >= 16 ? 16 : left);
  if (marker) {
    uint8_t mk[kMarkerBytes];
    marker_bytes(mk);
    for (uint8_t b : mk) m->put_bits(b, 8);
    if (marker_position) *marker_position = (s->total_bits() + m->total_bits() - 8 * kMarkerBytes) / 8;
    if (marker_word) *marker_word = 0;
  }
  for (int left = f->extra_zero_bits; left > 0; left -= 16) m->put_bits(0, left >= 16 ? 16 : left);
  if (anc && anc_payload > 0) {
    if (f->ancillary_packets == 1) {
      const int n = anc_payload + kPacketOverhead;
      uint8_t* p = f->ancillary_packet;
      unsigned sum = 0xA5u + static_cast<unsigned>(n);
      p[0] = 0xA5;
      p[1] = static_cast<uint8_t>(n);
      for (int i = 0; i < anc_payload; ++i) {
        p[2 + i] = anc[i];
        sum += anc[i];
      }
      p[n - 1] = static_cast<uint8_t>(sum & 0xFF);
      for (int i = 0; i < n; ++i) m->put_bits(p[i], 8);
    } else {
      for (int i = 0; i < anc_payload; ++i) m->put_bits(anc[i], 8);
    }
  }
  f->reservoir_bytes += (frame_bits - f->side_bits) / 8 - (used + stuffing + anc_bits) / 8;
  int n = f->assembler.emit_frames(f->crc != 0, f->side_bits, frame_bits - f->side_bits, out, capacity);
  *out_bytes = n < 0 ? -1 : n;
  return used + anc_bits + f->side_bits + stuffing;
}

// Writes every frame the assembler still holds, main data that never came as zero bytes.
int formatter_flush(Layer3Formatter* f, uint8_t* out, int capacity) {
  return f->assembler.flush_frames(f->crc != 0, out, capacity);
}

int formatter_side_bits(const Layer3Formatter* f) { return f->side_bits; }

// ---------------------------------------------------------------------------------------------
// Rate control.
struct RateRecord {
  float pe_low, pe_high;
  float last_target;
  int last_bits;
  float target_scale;
};

// What each budget unit of a dual-channel stream keeps for itself: its half of the frame's
// bits, its reservoir fill and its own target history.
struct BudgetRecord {
  long long fill;
  double frame_surplus;
  double max_frame_bits, mean_frame_bits, mean_granule_bits;
  double peak_ratio;
  RateRecord rec;
};

struct RateControl {
  int version, channels, granules_per_frame;
  double mean_frame_bits;  // main-data bits per frame
  double max_frame_bits;
  double mean_granule_bits;
  double peak_ratio;
  long long fill;  // bits credited minus bits written
  double frame_surplus;
  int granules_encoded;
  RateRecord rec;
  float band_floor_long[22], band_floor_short[39];
  int switch_start_long, switch_start_short;
  int tie_bands_17_18;
  int refine;  // refined estimate, and every pass searches each band's scalefactor against its error
  // Variable bit rate: the frame size follows the granules' needs.
  int vbr, average_bit_rate, long_lookahead;
  double vbr_max_granule_bits;  // main-data bits one granule may take at the top index
  double vbr_granule_target;    // PE the statistics' mean model value is held at
  double pe_scale;              // model scale before any statistics exist
  double targeted, produced;    // running totals of bits aimed at and frame bits written
  double frame_target;          // bits aimed at by the granules of the current frame
  double bits_used;             // bits the earlier granules of the current frame took
  int frame_granule;            // granule index within the current frame
  int split;                    // short-block granules kept apart, with their own model
  BitRateStatistics* stats;     // PE histograms, bins of 500
  int pass;                     // 2: the statistics of a first pass are only read
  double model_scale;
  // Dual channel (constant rate): each channel is a unit of its own with half the budget.
  int dual;
  BudgetRecord budgets[2];
};

const float fill_map_long[8] = {0.2f, 0.9f, -0.05f, 0.3f, 0.2f, 0.9f, -0.03f, 0.5f};
const float fill_map_short[8] = {0.2f, 0.9f, -0.05f, 0.2f, 0.2f, 0.8f, -0.03f, 1.0f};

float clampf(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

void pe_range_update(RateRecord* r, float e) {
  float& L = r->pe_low;
  float& H = r->pe_high;
  if (e > H) {
    L += 0.3f * (e - H);
    H = e;
  } else if (e >= L) {
    L += 0.3f * (e - L);
    H -= 0.07f * (H - e);
  } else {
    L -= 0.14f * (L - e);
    H -= 0.07f * (L - e);
  }
  if (H - L < 0.25f * e) {
    float a = std::max(H - e, 0.0f), b = std::max(e - L, 0.0f);
    float s = a + b > 0 ? a + b : 1.0f;
    H = e + 0.25f * e * a / s;
    L = std::max(0.0f, e - 0.25f * e * b / s);
  }
}

// PE target of one granule (PE units).
float granule_target(RateControl* rc, float pe, bool shrt, double anc_share) {
  const float* p = shrt ? fill_map_short : fill_map_long;
  double fill = static_cast<double>(rc->fill) - rc->mean_frame_bits + rc->frame_surplus;
  double room = rc->max_frame_bits - rc->mean_frame_bits;
  double mean = rc->mean_granule_bits - anc_share;
  if (mean < 1) mean = 1;
  double h = mean < room ? 1.0 : room / mean;
  double m = 1.0;
  if (room > 0) {
    float x = static_cast<float>(fill / room);
    float t = p[3] - (clampf(x, p[0], p[1]) - p[0]) * (p[3] - p[2]) / (p[1] - p[0]);
    float u = p[6] + (clampf(x, p[4], p[5]) - p[4]) * (p[7] - p[6]) / (p[5] - p[4]);
    float L = rc->rec.pe_low, H = rc->rec.pe_high;
    pe_range_update(&rc->rec, pe);
    float span = H - L > 1e-3f ? H - L : 1e-3f;
    m = 1.0 - t * h + (std::min(std::max(L, pe), H) - L) * (t * h + u * h) / span;
  }
  double F = std::min({0.9 + 0.95 * fill / mean, m, rc->peak_ratio});
  if (F < 0.1) F = 0.1;
  return static_cast<float>(F * mean * 1.18);
}

// PE statistics for variable bit rate: each granule's PE, clipped below the last bin, is
// spread linearly over the two bins around it; with the split, short-block granules have a
// histogram of their own.
void statistics_add(RateControl* rc, float pe, bool shrt) {
  if (rc->pass == 2) return;
  BitRateStatistics* st = rc->stats;
  double x = std::min(std::max(static_cast<double>(pe), 0.0), 9499.0) / 500.0;
  int i = static_cast<int>(x);
  double f = x - i;
  double* h = rc->split && shrt ? st->hist_short : st->hist;
  h[i] += 1.0 - f;
  h[i + 1] += f;
  st->count += 1.0;
  st->pe_sum += std::max(static_cast<double>(pe), 0.0);
}

// The model that maps a granule's PE to its target, and its derivative by the scale b:
// b ln(1 + x / b) with one histogram; with the split, b tanh(x / b) for long blocks and
// 1.5 b tanh(x / (1.5 b)) for short ones, which lets short granules reach higher.
struct ModelValue {
  double v, dv;
};
ModelValue model_value(double x, double b, bool split, bool shrt) {
  if (!split) return {b * std::log1p(x / b), std::log1p(x / b) - x / (b + x)};
  const double k = shrt ? 1.5 : 1.0;
  const double u = x / (k * b), t = std::tanh(u);
  return {k * b * t, k * (t - u * (1.0 - t * t))};
}

ModelValue statistics_mean(const RateControl* rc, double b) {
  ModelValue m{0, 0};
  const BitRateStatistics* st = rc->stats;
  if (st->count <= 0) return m;
  for (int s = 0; s < (rc->split ? 2 : 1); ++s) {
    const double* h = s ? st->hist_short : st->hist;
    for (int i = 1; i < 20; ++i) {
      if (h[i] <= 0) continue;
      const ModelValue f = model_value(500.0 * i, b, rc->split != 0, s == 1);
      m.v += h[i] * f.v;
      m.dv += h[i] * f.dv;
    }
  }
  m.v /= st->count;
  m.dv /= st->count;
  return m;
}

// Scale b of the model whose mean over the histograms equals the granule target; Newton steps
// from the last scale, held within 1..30000.
double statistics_solve(RateControl* rc) {
  const double T = rc->vbr_granule_target;
  if (rc->stats->count <= 0 || T <= 0) return rc->pe_scale;
  double b = std::min(std::max(rc->model_scale, 1.0), 30000.0);
  for (int it = 0; it < 40; ++it) {
    const ModelValue m = statistics_mean(rc, b);
    const double err = m.v - T;
    if (std::fabs(err) <= 1e-3 * T) break;
    if (!(m.dv > 1e-12)) {
      b = err < 0 ? 30000.0 : 1.0;
      break;
    }
    double nb = b - err / m.dv;
    if (!(nb > 1.0)) nb = std::max(1.0, b * 0.5);
    if (nb > 30000.0) nb = 30000.0;
    if (nb == b) break;
    b = nb;
  }
  rc->model_scale = b;
  if (rc->pass != 2) rc->stats->model_scale = b;
  return b;
}

// PE target of one granule in variable bit rate (PE units).
float vbr_granule_pe_target(RateControl* rc, float pe, bool shrt) {
  statistics_add(rc, pe, shrt);
  const double b = statistics_solve(rc);
  double g = model_value(std::max(0.0f, pe), b, rc->split != 0, shrt).v;
  double drift = 0;
  if (rc->average_bit_rate) {
    // The model never exceeds the PE itself: when the stream's PE stays below what the average
    // rate buys, even the widest scale falls short, and the values are raised in proportion so
    // that the rate is still spent.
    const double mean = statistics_mean(rc, b).v;
    if (mean > 0 && mean < rc->vbr_granule_target) g *= std::min(4.0, rc->vbr_granule_target / mean);
    drift = std::min(0.15, std::max(-0.15, (rc->targeted - rc->produced) * 2e-6));
  }
  rc->frame_target += 0.8474576 * g;
  return static_cast<float>(std::min(rc->vbr_max_granule_bits * 1.18 * 0.9, g * (1.0 + drift)));
}

// Threshold reshaping toward a PE target. Thresholds move in the fourth-root domain by one
// common offset, so that loud bands keep more of their signal-to-noise ratio than weak ones; a
// band's threshold is held at its floor factor x its energy while the band stays codable (the
// floors rise with frequency, so low bands keep more precision); when that is not enough,
// weak bands are given up, the highest first.
struct Reshape {
  int C, nb[2];
  const float* en[2];
  float* thr[2];
  float thr0[2][39], w[2][39], factor[2][39];
  int active[2][39];
  bool codable[2][39], adjusted[2][39], above[2][39];
  BandPe band[2][39];
  double pe, const_part, lines, offset_pe;

  void sums() {
    pe = offset_pe;
    const_part = offset_pe;
    lines = 0;
    for (int c = 0; c < C; ++c)
      for (int j = 0; j < nb[c]; ++j) {
        band[c][j] = band_pe(en[c][j], thr[c][j], active[c][j]);
        pe += band[c][j].pe;
        const_part += band[c][j].const_part;
        lines += band[c][j].active;
      }
  }
  void apply(double offset) {
    for (int c = 0; c < C; ++c)
      for (int j = 0; j < nb[c]; ++j) {
        adjusted[c][j] = false;
        if (!above[c][j]) continue;
        const double r = std::max(0.0, w[c][j] + offset);
        const double t4 = r * r * r * r;
        const double fe = static_cast<double>(factor[c][j]) * en[c][j];
        if (codable[c][j] && fe < t4) {
          adjusted[c][j] = true;
          thr[c][j] = static_cast<float>(std::max(fe, static_cast<double>(thr0[c][j])));
        } else {
          thr[c][j] = static_cast<float>(t4);
        }
      }
    sums();
  }
  void switch_off(int c, int j) {
    pe -= band[c][j].pe;
    band[c][j] = BandPe{0.0, 0.0, 0.0};
    thr[c][j] = 2.0f * en[c][j];
    codable[c][j] = false;
  }
};

void reshape_thresholds(const RateControl* rc, GranuleAnalysis* a, int C, double P) {
  Reshape r;
  r.C = C;
  r.offset_pe = 0;
  psy_threshold_fourth_roots(r.w, a->ch, 0, C);
  const bool ms = C == 2 && a->ms_used;
  for (int c = 0; c < C; ++c) {
    GranuleChannel& g = a->ch[c];
    const bool shrt = g.block_type == 2;
    r.nb[c] = g.nbands;
    r.en[c] = g.en;
    r.thr[c] = g.thr;
    if (shrt) r.offset_pe += 125.0;
    double floor_run = 0;
    for (int j = 0; j < g.nbands; ++j) {
      r.thr0[c][j] = g.thr[j];
      r.factor[c][j] = shrt ? rc->band_floor_short[j] : rc->band_floor_long[j];
      r.active[c][j] = g.active[j];
      r.above[c][j] = g.en[j] > g.thr[j];
      bool ok = g.en[j] >= g.thr[j];
      if (ms && 10.0f * g.en[j] < a->ch[1 - c].en[j]) ok = false;
      if (!shrt) {
        if (j >= 1 && g.en[j] < 0.05f * g.en[j - 1]) ok = false;
        if (j >= 2 && g.en[j] < 0.005f * g.en[j - 2]) ok = false;
        floor_run *= 0.158;
        if (j > 10 && g.en[j] < floor_run) ok = false;
        if (j >= 2) floor_run = std::max(floor_run, 0.005 * g.en[j - 2]);
      }
      r.codable[c][j] = ok;
    }
  }
  r.sums();
  if (r.lines <= 0) return;
  double offset = 0;
  if (r.pe > P) {
    const double k1 = std::exp2((r.const_part - r.pe) / (4.0 * r.lines));
    const double k2 = std::exp2((r.const_part - P) / (4.0 * r.lines));
    offset = k2 - k1;
    r.apply(offset);
    {
      double pe_adj = 0, pe_u = 0, s_u = 0, n_u = 0;
      for (int c = 0; c < C; ++c)
        for (int j = 0; j < r.nb[c]; ++j) {
          if (!r.above[c][j]) continue;
          if (r.adjusted[c][j]) {
            pe_adj += r.band[c][j].pe;
          } else {
            pe_u += r.band[c][j].pe;
            s_u += r.band[c][j].const_part;
            n_u += r.band[c][j].active;
          }
        }
      if (n_u > 0) {
        const double left = P - pe_adj;
        offset += std::exp2((s_u - left) / (4.0 * n_u)) - std::exp2((s_u - pe_u) / (4.0 * n_u));
        r.apply(offset);
      }
    }
  }
  if (r.pe >= 1.15 * P) {
    // Codable bands from the top down to the switch start are held at 0.8 x their energy.
    const int top = std::max(r.nb[0], C == 2 ? r.nb[1] : 0);
    const bool together = C == 1 || a->ch[0].block_type == a->ch[1].block_type;
    auto hold = [&](int c, int j) {
      if (j >= r.nb[c] || !r.codable[c][j] || !(r.factor[c][j] < 0.8f)) return false;
      // Bands below the switch start keep their floors: holding every band down to the lowest
      // at 0.8 x its energy would give up the bands that matter most when the budget is short.
      if (j < (a->ch[c].block_type == 2 ? rc->switch_start_short : rc->switch_start_long)) return false;
      r.factor[c][j] = 0.8f;
      r.thr[c][j] = 0.8f * r.en[c][j];
      r.pe += 1.5 * r.active[c][j] - r.band[c][j].pe;
      r.band[c][j].pe = 1.5 * r.active[c][j];
      return r.pe <= 1.05 * P;
    };
    bool done = false;
    if (together) {
      for (int j = top - 1; j >= 0 && !done; --j)
        for (int c = 0; c < C && !done; ++c) done = hold(c, j);
    } else {
      for (int c = 0; c < C && !done; ++c)
        for (int j = r.nb[c] - 1; j >= 0 && !done; --j) done = hold(c, j);
    }
    // M/S: a channel's band far below the other channel's is given up.
    if (ms && a->ch[0].block_type == a->ch[1].block_type)
      for (int j = 0; j < r.nb[0] && r.pe >= 1.05 * P; ++j) {
        if (r.codable[1][j] && 0.4f * r.factor[1][j] * r.en[0][j] > r.en[1][j])
          r.switch_off(1, j);
        else if (r.codable[0][j] && 0.4f * r.factor[0][j] * r.en[1][j] > r.en[0][j])
          r.switch_off(0, j);
      }
    // Still too much: weak bands above the switch start are given up in rounds of rising level.
    if (r.pe > 1.05 * P) {
      double sum = 0, lo = 0;
      int count = 0, start_min = 39;
      for (int c = 0; c < C; ++c) {
        const int start = a->ch[c].block_type == 2 ? rc->switch_start_short : rc->switch_start_long;
        start_min = std::min(start_min, start);
        for (int j = start; j < r.nb[c]; ++j)
          if (r.codable[c][j] && r.en[c][j] > r.thr[c][j]) {
            sum += r.en[c][j];
            lo = count == 0 ? r.en[c][j] : std::min(lo, static_cast<double>(r.en[c][j]));
            ++count;
          }
      }
      if (count > 0 && lo > 0) {
        const double mean = sum / count;
        for (int round = 1; round <= 4 && r.pe >= 1.05 * P; ++round) {
          const double level = lo * std::pow(mean / lo, round / 4.0);
          for (int j = top - 1; j >= start_min && r.pe >= 1.05 * P; --j)
            for (int c = 0; c < C && r.pe >= 1.05 * P; ++c) {
              const int start = a->ch[c].block_type == 2 ? rc->switch_start_short : rc->switch_start_long;
              if (j < start || j >= r.nb[c] || !r.codable[c][j]) continue;
              if (r.en[c][j] < level) r.switch_off(c, j);
            }
        }
      }
    }
  } else {
    // Spread what is left of the target over the bands by their line counts.
    const double D = P - r.pe;
    double W = 0;
    double f[2][39];
    for (int c = 0; c < C; ++c)
      for (int j = 0; j < r.nb[c]; ++j) {
        f[c][j] = 0;
        if (!r.above[c][j] || (r.adjusted[c][j] && !(D > 0)) || r.band[c][j].active <= 0) continue;
        const double den = r.w[c][j] + offset;
        if (!(den > 0)) continue;
        f[c][j] = r.band[c][j].active / den;
        W += f[c][j];
      }
    if (W > 0)
      for (int c = 0; c < C; ++c)
        for (int j = 0; j < r.nb[c]; ++j) {
          if (f[c][j] <= 0) continue;
          const double e = std::min(-(f[c][j] / W) * D / r.band[c][j].active, 20.0);
          r.thr[c][j] = static_cast<float>(r.thr[c][j] * std::exp2(e));
          const float fe = r.factor[c][j] * r.en[c][j];
          if (r.codable[c][j] && !r.adjusted[c][j] && r.thr[c][j] > fe) {
            r.thr[c][j] = fe;
            r.adjusted[c][j] = true;
          }
        }
  }
}

struct ChannelTrial {
  int demand[39];
  int gain, sbg[3], scale, preflag;
  int search;        // search the scalefactors again in every pass (long look-ahead tuning)
  int tie;           // bands 17 and 18 keep one scalefactor (long blocks at 24 kHz)
  int sf_limit[39];  // largest scalefactor of each entry's partition, for the search
  float pow34[576];  // |xr|^(3/4), for the search
};

// Quantises a channel at gain g and fills its record; returns part2_3_length, or INT_MAX when
// a value or the length cannot be coded.
// Intensity stereo of a frame, seen from channel 1's scalefactors.
struct IsInfo {
  int bound, used;
  const int* pos;
  const int* bound_short;  // per window
  const int* pos_short;    // per entry
  int used_short;
  const float* xr0;  // channel 0's lines, after the intensity mix
  int tie;           // long bands 17 and 18 share a scalefactor (24 kHz)
};

// Placeholder for a band below the intensity bound that decoders would otherwise read as
// intensity coded; it becomes the "no position" value once the scalefactor lengths are known.
constexpr int kNoPosition = -1;

// A decoder codes every band above channel 1's last non-empty band (per window in short
// granules) as intensity stereo with the band's scalefactor as the position. The bands from the
// bound up carry their positions; empty bands below it carry the "no position" marker so that
// they decode as plain (or M/S) stereo: 7 in MPEG-1, the partition's top value 2^slen - 1 in
// MPEG-2 and 2.5 (see is_mark_no_position). Bands above the coded bandwidth are empty in both
// channels and take position 0.
void is_scalefactors(const IsInfo& is, int version, int block_type, const int* band_max, int nbands, int* sf) {
  const int none = version == 0 ? 7 : kNoPosition;
  if (block_type != 2) {
    for (int j = 20; j >= 0; --j) {
      if (j < nbands && band_max[j] != 0) break;
      sf[j] = j >= is.used ? 0 : (j >= is.bound ? is.pos[j] : none);
    }
    // Tied bands: the first lines of band 18 belong to band 17 in some decoders' tables. An
    // empty band 18 above a coded band 17 takes band 17's scalefactor, which those lines were
    // quantised with; where band 18 is read as intensity coded, channel 0 is silent there.
    if (is.tie && band_max[17] != 0 && band_max[18] == 0) sf[18] = sf[17];
  } else {
    for (int w = 0; w < 3; ++w)
      for (int b = 11; b >= 0; --b) {
        if (band_max[3 * b + w] != 0) break;
        sf[3 * b + w] = b >= is.used_short ? 0 : (b >= is.bound_short[w] ? is.pos_short[3 * b + w] : none);
      }
  }
}

// MPEG-2/2.5: decoders read the bands above channel 1's last non-empty band as intensity coded,
// and no "no position" value is read alike by all of them. So wherever channel 1 is empty from
// a band j up to the bound while channel 0 has lines in band j, channel 1's band j gets a value:
// its scalefactor is made finer until the band's largest line quantises to 1 (with the finest
// step allowed still 0, that line is coded as 1 at that step). Bands between j and the bound are
// then empty in both channels, and whatever the decoder reads there gives silence.
void is_anchor_bands(const IsInfo& is, const GranuleChannel& a, int gain, int scale, const int* sbg, int* scalefac,
                     int* ix, int* band_max) {
  const bool shrt = a.block_type == 2;
  const int n_windows = shrt ? 3 : 1;
  constexpr int kFinest = 15;  // fits the partition of every band under table index 3
  for (int w = 0; w < n_windows; ++w) {
    const int bound = std::min(shrt ? is.bound_short[w] : is.bound, shrt ? 12 : 21);
    auto entry = [&](int b) { return shrt ? 3 * b + w : b; };
    int j = bound - 1;
    for (; j >= 0; --j) {
      const int e = entry(j);
      if (band_max[e] != 0) break;
      bool lines = false;
      for (int k = a.bounds[e]; k < a.bounds[e + 1] && !lines; ++k) lines = is.xr0[k] != 0.0f;
      if (lines) break;
    }
    if (j < 0 || band_max[entry(j)] != 0) continue;
    const int e = entry(j);
    // With bands 17 and 18 tied, anchoring band 18 requantises band 17 at the same step, so
    // that the lines some decoders count to band 18 keep their scalefactor.
    const bool joint = is.tie && !shrt && j == 18;
    const int lo = joint ? 17 : e;
    int sf_try[39];
    for (int k = 0; k < 39; ++k) sf_try[k] = NOT_CODED;
    int band_ix[576];
    int s = scalefac[e] == NOT_CODED ? 0 : scalefac[e];
    if (joint && scalefac[17] != NOT_CODED) s = std::max(s, scalefac[17]);
    int peak = 0, peak_lo = 0;
    bool found = false;
    for (; s <= kFinest; ++s) {
      for (int b = lo; b <= e; ++b) sf_try[b] = s;
      quantise_granule(a.nbands, a.bounds, a.xr, gain, a.block_type, sbg, 0, scale, sf_try, band_ix);
      peak = peak_lo = 0;
      for (int k = a.bounds[e]; k < a.bounds[e + 1]; ++k) peak = std::max(peak, std::abs(band_ix[k]));
      for (int k = a.bounds[lo]; k < a.bounds[e]; ++k) peak_lo = std::max(peak_lo, std::abs(band_ix[k]));
      if (peak_lo > 8191 || peak > 8191) break;
      if (peak) {
        found = true;
        break;
      }
    }
    if (!found && joint) {
      // No finer common step codes band 18: one line at the step the two bands already share.
      s = scalefac[e] == NOT_CODED ? 0 : scalefac[e];
      int top = a.bounds[e];
      for (int k = a.bounds[e]; k < a.bounds[e + 1]; ++k)
        if (std::fabs(a.xr[k]) > std::fabs(a.xr[top])) top = k;
      ix[top] = a.xr[top] < 0 ? -1 : 1;
      scalefac[e] = s;
      band_max[e] = 1;
      continue;
    }
    if (!found) {
      // Also where a finer step would overflow a line: one line at the finest step.
      s = kFinest;
      int top = a.bounds[e];
      for (int k = a.bounds[e]; k < a.bounds[e + 1]; ++k)
        if (std::fabs(a.xr[k]) > std::fabs(a.xr[top])) top = k;
      for (int k = a.bounds[e]; k < a.bounds[e + 1]; ++k) band_ix[k] = 0;
      band_ix[top] = a.xr[top] < 0 ? -1 : 1;
      peak = 1;
    }
    for (int b = lo; b <= e; ++b) scalefac[b] = s;
    for (int k = a.bounds[lo]; k < a.bounds[e + 1]; ++k) ix[k] = band_ix[k];
    band_max[e] = peak;
    if (joint) band_max[17] = peak_lo;
  }
}

// MPEG-2/2.5: the placeholders become the top value of their partition, which the scalefactor
// lengths chosen for the right channel keep free of positions.
void is_mark_no_position(const int* nr_of_sfb, const int* slen, int* sf) {
  for (int k = 0, e = 0; k < 4; ++k)
    for (int j = 0; j < nr_of_sfb[k]; ++j, ++e)
      if (sf[e] == kNoPosition) sf[e] = (1 << slen[k]) - 1;
}

// Chooses scalefac_compress of one channel; the scalefactors of the intensity right channel
// (is set) are completed with their markers. Returns false when no table holds them.
bool choose_compress(int version, const IsInfo* is, int block_type, int nbands, int* sf, GranuleChannelInfo* ci) {
  if (version == 0) {
    ci->scalefac_compress = choose_scalefac_compress(block_type, sf, ci->nr_of_sfb, ci->slen);
    return true;
  }
  int first[3] = {0, 0, 0};
  if (is) {
    if (block_type == 2) {
      for (int w = 0; w < 3; ++w) first[w] = is->bound_short[w];
    } else {
      first[0] = is->bound;
    }
  }
  const int c = choose_scalefac_compress_lsf(is ? 1 : 0, block_type, sf, 0, ci->slen, ci->nr_of_sfb, first, nbands);
  if (c < 0) return false;
  ci->scalefac_compress = c;
  if (is) is_mark_no_position(ci->nr_of_sfb, ci->slen, sf);
  return true;
}

// The largest |v| of n values (0 for none).
int largest_magnitude(const int* v, int n) {
  int k = 0, m = 0;
#if !MP3_CORE_X87 && defined(__SSE2__)
  __m128i top = _mm_setzero_si128();
  for (; k + 4 <= n; k += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
    const __m128i sign = _mm_srai_epi32(x, 31);
    const __m128i a = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);
    const __m128i gt = _mm_cmpgt_epi32(a, top);
    top = _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, top));
  }
  alignas(16) int lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), top);
  m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; k < n; ++k) m = std::max(m, std::abs(v[k]));
  return m;
}

// band_max[e] = the largest |ix| of entry e (lines bounds[e] to bounds[e + 1] - 1) for the n
// entries; returns the largest of them.
int Mp3EncBandMax(int n, const int* bounds, const int* ix, int* band_max) {
  int peak = 0;
  for (int e = 0; e < n; ++e) {
    const int m = largest_magnitude(ix + bounds[e], bounds[e + 1] - bounds[e]);
    band_max[e] = m;
    peak = std::max(peak, m);
  }
  return peak;
}

int trial(const GranuleChannel& a, const ChannelTrial& t, int gain, int version, AbsWork* work, GranuleChannelInfo* ci,
          const IsInfo* is = nullptr) {
  ci->block_type = a.block_type;
  ci->nbands = a.nbands;
  std::memcpy(ci->bounds, a.bounds, sizeof(int) * (a.nbands + 1));
  ci->gain_offset = gain;
  ci->scalefac_scale = t.scale;
  ci->preflag = t.preflag;
  for (int w = 0; w < 3; ++w) ci->subblock_gain[w] = t.sbg[w];
  for (int e = 0; e < 39; ++e) ci->scalefac[e] = e < a.nbands ? t.demand[e] : NOT_CODED;
  if (t.search)
    quantise_granule_search(a.nbands, a.bounds, a.xr, a.thr, a.max_abs, gain, a.block_type, t.sbg, t.preflag, t.scale,
                            t.sf_limit, ci->scalefac, ci->ix, t.tie != 0, t.pow34);
  else
    quantise_granule(a.nbands, a.bounds, a.xr, gain, a.block_type, t.sbg, t.preflag, t.scale, ci->scalefac, ci->ix);
  int band_max[39];
  const int peak = Mp3EncBandMax(a.nbands, a.bounds, ci->ix, band_max);
  if (peak > 8191) return INT_MAX;
  if (is && version != 0) is_anchor_bands(*is, a, gain, t.scale, t.sbg, ci->scalefac, ci->ix, band_max);
  int sf[39];
  for (int e = 0; e < 39; ++e) sf[e] = (ci->scalefac[e] == NOT_CODED) ? 0 : ci->scalefac[e];
  if (is) is_scalefactors(*is, version, a.block_type, band_max, a.nbands, sf);
  // Scalefactors of partitions past the coded entries count as zero.
  if (!choose_compress(version, is, a.block_type, a.nbands, sf, ci)) return INT_MAX;
  for (int e = 0; e < 39; ++e) ci->scalefac[e] = sf[e];
  int bits = count_huffman_bits(work, ci->ix, band_max, a.block_type, a.nbands, a.bounds, &ci->huff) +
             scalefactor_bits(ci->nr_of_sfb, ci->slen);
  if (bits > 4092) return INT_MAX;
  ci->part2_3_length = bits;
  return bits;
}

void silence_channel(GranuleChannelInfo* ci, const GranuleChannel& a, int version) {
  std::memset(ci->ix, 0, sizeof ci->ix);
  for (int e = 0; e < 39; ++e) ci->scalefac[e] = 0;
  ci->block_type = a.block_type;
  ci->nbands = a.nbands;
  std::memcpy(ci->bounds, a.bounds, sizeof(int) * (a.nbands + 1));
  ci->gain_offset = 105;
  ci->scalefac_scale = 0;
  ci->preflag = 0;
  ci->subblock_gain[0] = ci->subblock_gain[1] = ci->subblock_gain[2] = 0;
  ci->scalefac_compress = 0;
  for (int k = 0; k < 4; ++k) ci->slen[k] = 0;
  static const int kNrL[4] = {6, 5, 5, 5}, kNrS[4] = {9, 9, 9, 9};
  std::memcpy(ci->nr_of_sfb, a.block_type == 2 ? kNrS : kNrL, sizeof ci->nr_of_sfb);
  (void)version;
  std::memset(&ci->huff, 0, sizeof ci->huff);
  ci->huff.rzero = 576;
  ci->huff.region_count = a.block_type == 0 ? 3 : 2;
  ci->part2_3_length = 0;
}

// A silenced channel 1 of an intensity frame still needs its positions and markers.
void silence_is_channel(GranuleChannelInfo* ci, const IsInfo& is, int version) {
  int band_max[39] = {0};
  int sf[39] = {0};
  is_scalefactors(is, version, ci->block_type, band_max, ci->nbands, sf);
  // Positions never exceed what table index 3 holds, so a table is always found.
  choose_compress(version, &is, ci->block_type, ci->nbands, sf, ci);
  for (int e = 0; e < 39; ++e) ci->scalefac[e] = sf[e];
  ci->part2_3_length = scalefactor_bits(ci->nr_of_sfb, ci->slen);
}

}  // namespace

// The rate loop of one budget unit's channels: bit targets, threshold reshaping, then
// quantisation with a rising global step until the granule fits.
void rate_loop_unit(RateControl* rc, GranuleAnalysis* a, GranuleQuant* q, AbsWork* work, int C, int anc_bits) {
  const bool shrt = a->ch[0].block_type == 2 || (C == 2 && a->ch[1].block_type == 2);
  const bool vbr = rc->vbr != 0;
  const float T = vbr ? vbr_granule_pe_target(rc, a->pe_total, shrt) : granule_target(rc, a->pe_total, shrt, anc_bits);
  // Scale update and reshaping toward the target.
  RateRecord& r = rc->rec;
  float s = r.target_scale;
  if (r.last_bits > 0) {
    float d = 1.18f * r.last_bits;
    float mpt = std::min(a->pe_total, T);
    if (mpt > 0.7f * r.last_target && mpt < 1.5f * r.last_target && r.last_target > 0.8f * d &&
        r.last_target < 1.2f * d) {
      // A scale on the other side of 1 than the latest ratio starts over from 1.
      if ((r.last_target / d > 1.0f) != (s > 1.0f)) s = 1.0f;
      s = clampf(0.2f * r.last_target / d + 0.8f * s, 0.85f, 1.15f);
    } else {
      s = 1.0f;
    }
  } else {
    s = 1.0f;
  }
  if (vbr) s = 1.0f;
  r.target_scale = s;
  const double P = vbr ? static_cast<double>(T) : static_cast<double>(s) * T;
  if (a->pe_total > P) reshape_thresholds(rc, a, C, P);
  r.last_target = T;

  // Bits the granule may take: its share of the mean plus what the reservoir holds.
  double avail = rc->mean_granule_bits - anc_bits + static_cast<double>(rc->fill) + rc->frame_surplus -
                 rc->mean_frame_bits;
  double vbr_goal = 0;
  if (vbr) {
    // What the frame may still take at its largest allowed size, shared by the granules left
    // in it (less a byte for the alignment of the main data), so that a frame size always
    // exists that holds the frame.
    const int left = std::max(1, rc->granules_per_frame - rc->frame_granule);
    avail = (rc->granules_per_frame * (rc->vbr_max_granule_bits - anc_bits) + static_cast<double>(rc->fill) -
             rc->bits_used - 8.0) /
            left;
    if (avail < 0) avail = 0;
  }
  double total_target = std::min(avail, (4093.0 - (anc_bits >> C)) * C);
  if (vbr) {
    // The granule aims at the bits of its PE target: with an average rate closely (the
    // running drift corrects the rest), otherwise as a ceiling above what the reshaped
    // thresholds ask for.
    vbr_goal = std::max(0.8474576 * T, 100.0 * C);
    total_target = std::min(total_target, vbr_goal * (rc->average_bit_rate ? 1.1 : 1.3));
  }
  int targets[2];
  double pe_sum = 0;
  for (int c = 0; c < C; ++c) pe_sum += a->ch[c].pe;
  for (int c = 0; c < C; ++c) {
    double o = vbr ? 0.1 : clampf(static_cast<float>(60.0 / std::max(1.0, T / 1.18)), 0.1f, 0.5f);
    double w = pe_sum > 0 ? (1.0 - C * o) * a->ch[c].pe / pe_sum + o : 1.0 / C;
    if (C == 1) w = 1.0;
    double t = std::floor(std::min(w, 1.0) * (vbr ? total_target : avail));
    t = std::min(t, 4093.0 - (anc_bits >> C));
    targets[c] = static_cast<int>(t);
  }
  // At a constant rate the granule's target is the sum of its channels' targets.
  if (!vbr) total_target = C == 2 ? targets[0] + targets[1] : targets[0];
  const int version = rc->version;
  const IsInfo isi{a->is_bound,     a->is_used,       a->is_pos,   a->is_bound_short,
                   a->is_pos_short, a->is_used_short, a->ch[0].xr, rc->tie_bands_17_18};
  const IsInfo* isp = (C == 2 && a->intensity_used) ? &isi : nullptr;
  ChannelTrial tr[2] = {};
  static const int kSlenMax[4] = {4, 4, 3, 3};
  for (int c = 0; c < C; ++c) {
    const GranuleChannel& g = a->ch[c];
    const int table_len = g.block_type == 2 ? 39 : 22;
    band_step_demands(g.en, g.thr, g.ff, g.max_abs, g.nbands, table_len, tr[c].demand);
    estimate_scalefactors(g.nbands, g.block_type, rc->refine, tr[c].demand, &tr[c].gain, tr[c].sbg, &tr[c].scale,
                          kSlenMax, version == 0 && g.block_type != 2 && !a->intensity_used, &tr[c].preflag,
                          tr[c].sf_limit, g.max_abs);
    if (rc->tie_bands_17_18 && g.block_type != 2) {
      // Decoders place the boundary of long bands 17 and 18 at 24 kHz two lines apart; with one
      // scalefactor for both, the lines between decode alike either way.
      int* d = tr[c].demand;
      if (d[17] != NOT_CODED || d[18] != NOT_CODED) d[17] = d[18] = std::max(d[17], d[18]);
    }
    tr[c].gain = std::max(-150, std::min(105, tr[c].gain));
    tr[c].search = rc->long_lookahead || rc->refine;
    if (tr[c].search) pow34_abs(g.xr, tr[c].pow34, 576);
    tr[c].tie = rc->tie_bands_17_18 && g.block_type != 2;
    if (tr[c].search) {
      static const int kNrLong[4] = {6, 5, 5, 5}, kNrShort[4] = {9, 9, 9, 9};
      const int* nr = g.block_type == 2 ? kNrShort : kNrLong;
      int e = 0;
      for (int k = 0; k < 4; ++k)
        for (int j = 0; j < nr[k]; ++j) tr[c].sf_limit[e++] = (1 << kSlenMax[k]) - 1;
      for (; e < 39; ++e) tr[c].sf_limit[e] = 1;
    }
  }
  int global_step[2] = {tr[0].gain, C == 2 ? tr[1].gain : 0};
  int bits[2] = {0, 0};
  bool silenced[2] = {false, false};
  int first_pass_bits = -1;
  for (int pass = 0;; ++pass) {
    bool over[2] = {false, false};
    int total = 0;
    for (int c = 0; c < C; ++c) {
      if (silenced[c]) {
        bits[c] = 0;
        continue;
      }
      int b = trial(a->ch[c], tr[c], global_step[c], version, work, &q->ch[c], c == 1 ? isp : nullptr);
      if (b == INT_MAX) over[c] = true;
      bits[c] = b == INT_MAX ? 0 : b;
      total += bits[c];
    }
    if (first_pass_bits < 0) first_pass_bits = total;
    bool any_over = over[0] || over[1];
    bool all_silent = true;
    for (int c = 0; c < C; ++c) all_silent = all_silent && silenced[c];
    if ((!any_over && total < total_target) || all_silent) break;
    bool moved = false;
    for (int c = 0; c < C; ++c) {
      if (silenced[c]) continue;
      if (bits[c] >= targets[c] || over[c] || pass >= 3) {
        if (global_step[c] >= 105) {
          silenced[c] = true;
          silence_channel(&q->ch[c], a->ch[c], version);
          if (c == 1 && isp) silence_is_channel(&q->ch[c], *isp, version);
        } else {
          ++global_step[c];
        }
        moved = true;
      }
    }
    // Every channel is below its own target but the sum is not: until the fourth pass, when
    // every channel's step rises, a pass would quantise the same values again.
    if (!moved) pass = std::max(pass, 2);
  }
  // With an average rate, a variable-rate granule spends at least most of its goal: finer global
  // steps while it falls short. (A constant rate keeps the first step that fits.)
  if (vbr && rc->average_bit_rate) {
    int total = bits[0] + bits[1];
    GranuleChannelInfo keep;
    const double must_use = 0.9 * vbr_goal;
    // A channel whose bits a finer step no longer changes (one left silent in M/S) is left
    // alone in VBR, so that the steps go where they buy something.
    bool spent[2] = {false, false};
    // What the channel's last finer step cost: once known, a channel far below what it must
    // spend moves several steps at once (its share of the spare bits over that cost, at most 4),
    // and single steps finish the approach.
    int step_bits[2] = {0, 0};
    for (int step = 0; step < 40 && total < must_use; ++step) {
      int best_c = -1, active = 0;
      for (int c = 0; c < C; ++c)
        if (!silenced[c] && !spent[c] && global_step[c] > -150) {
          ++active;
          if (best_c < 0 || bits[c] * targets[best_c] < bits[best_c] * targets[c]) best_c = c;
        }
      if (best_c < 0) break;
      int k = 1;
      if (step_bits[best_c] > 0) {
        const double spare = std::min(must_use, total_target - 1.0) - total;
        k = static_cast<int>(spare / (static_cast<double>(step_bits[best_c]) * active));
        k = std::max(1, std::min({k, 4, global_step[best_c] + 150}));
      }
      keep = q->ch[best_c];
      int b = trial(a->ch[best_c], tr[best_c], global_step[best_c] - k, version, work, &q->ch[best_c],
                    best_c == 1 ? isp : nullptr);
      if (k > 1 && (b == INT_MAX || total - bits[best_c] + b >= total_target)) {
        k = 1;
        b = trial(a->ch[best_c], tr[best_c], global_step[best_c] - 1, version, work, &q->ch[best_c],
                  best_c == 1 ? isp : nullptr);
      }
      if (b == INT_MAX || total - bits[best_c] + b >= total_target) {
        q->ch[best_c] = keep;
        break;
      }
      if (b == bits[best_c]) {
        // Nothing gained: keep the coarser step.
        q->ch[best_c] = keep;
        spent[best_c] = true;
        continue;
      }
      step_bits[best_c] = std::max(1, (b - bits[best_c]) / k);
      total += b - bits[best_c];
      bits[best_c] = b;
      global_step[best_c] -= k;
    }
  }
  q->bits[0] = bits[0];
  q->bits[1] = C == 2 ? bits[1] : 0;
  q->total_bits = q->bits[0] + q->bits[1];
  r.last_bits = first_pass_bits + anc_bits;
  (void)shrt;
}

// The unit's budget in the rate control's working fields, or back (the two are swapped).
void swap_unit(RateControl* rc, BudgetRecord& u) {
  std::swap(rc->fill, u.fill);
  std::swap(rc->frame_surplus, u.frame_surplus);
  std::swap(rc->max_frame_bits, u.max_frame_bits);
  std::swap(rc->mean_frame_bits, u.mean_frame_bits);
  std::swap(rc->mean_granule_bits, u.mean_granule_bits);
  std::swap(rc->peak_ratio, u.peak_ratio);
  std::swap(rc->rec, u.rec);
}

// A granule's ancillary bits split between the two units: the first the half cut toward zero,
// the second the rest.
int unit_share(int bits, int unit) { return unit == 0 ? bits / 2 : bits - bits / 2; }

// The budget of a unit: each channel's own in dual-channel mode, else the stream's (unit 0).
void rate_budget_credit(RateControl* rc, long long bits, int unit) {
  (rc->dual ? rc->budgets[unit].fill : rc->fill) += bits;
}
long long rate_budget_fill(const RateControl* rc, int unit) { return rc->dual ? rc->budgets[unit].fill : rc->fill; }
void rate_budget_new_frame(RateControl* rc, int unit) {
  (rc->dual ? rc->budgets[unit].frame_surplus : rc->frame_surplus) = 0;
}
void rate_budget_granule_done(RateControl* rc, int bits, int unit) {
  if (rc->dual)
    rc->budgets[unit].frame_surplus += rc->budgets[unit].mean_granule_bits - bits;
  else
    rc->frame_surplus += rc->mean_granule_bits - bits;
}

int rate_control_create(RateControl** out) {
  void* mem = Mp3AlignedCalloc(1, sizeof(RateControl));
  *out = mem ? new (mem) RateControl() : nullptr;
  return *out ? 0 : 1;
}
void rate_control_free(RateControl* rc) {
  if (!rc) return;
  rc->~RateControl();
  Mp3EncAlignedRelease(rc);
}

int granule_quant_create(GranuleQuant** out, int count) {
  *out = static_cast<GranuleQuant*>(Mp3AlignedCalloc(count, sizeof(GranuleQuant)));
  return *out ? 0 : 1;
}
void granule_quant_free(GranuleQuant* q) { Mp3EncAlignedRelease(q); }

void Mp3EncRateLoop(RateControl* rc, GranuleAnalysis* a, GranuleQuant* q, AbsWork* work, int C, int anc_bits) {
  if (!rc->dual || C != 2) {
    rate_loop_unit(rc, a, q, work, C, anc_bits);
    return;
  }
  // Each channel on its own: its own target from its own PE and budget, its own thresholds
  // reshaped, its own step.
  GranuleQuant unit_q;
  for (int u = 0; u < 2; ++u) {
    GranuleAnalysis view = *a;
    view.ch[0] = a->ch[u];
    view.pe_total = a->ch[u].pe;
    view.ms_used = 0;
    view.intensity_used = 0;
    swap_unit(rc, rc->budgets[u]);
    rate_loop_unit(rc, &view, &unit_q, work, 1, unit_share(anc_bits, u));
    swap_unit(rc, rc->budgets[u]);
    q->ch[u] = unit_q.ch[0];
    q->bits[u] = unit_q.bits[0];
  }
  q->total_bits = q->bits[0] + q->bits[1];
}

namespace {

// ---------------------------------------------------------------------------------------------
// One element of the analysis ring: a granule's record and its neighbours.
struct AnalysisNode {
  GranuleAnalysis* record;
  AnalysisNode* next;
  AnalysisNode* prev;
};

// The encoder state.
struct Encoder {
  Mp3CoreConfig cfg;
  int granules_per_frame;
  int channels;  // coded
  int side_bits;
  int padding_cycle;
  int max_output_bytes;
  int delay;
  int floor_index, ceil_index;
  FrameSizeTable* frame_sizes;
  Layer3Formatter* formatter;
  PsychoModel* psycho;
  RateControl* rate_control;
  GranuleQuant* granule_quant;  // granules_per_frame records
  // The analysis ring: the head node is analysed in a call, the delayed one (analysed in the
  // call before) encoded; each call moves the tail to the front.
  AnalysisNode ring_nodes[2];
  AnalysisNode *ring_head, *ring_tail, *ring_delayed;
  AbsWork* work;
  float* mono_buffer;  // one coded channel: 1152 floats of two-value frames
  int granules_analysed;
  int analysis_active;
  int padding_samples_in, padding_samples_out;
  int frame_bitrate_index, frame_padding, frame_bits;
  int mode_extension_bits;
  int ancillary_bits_per_frame;
  int marker_word;
  int marker_position;
  int channel_bits[2];
  int stats_built;  // the statistics record was created by this set-up
#if MP3_TWO_THREADS
  HalfWorker* worker;  // the encode half's thread, started by the first call that uses it
#endif
};

// The budgets and the loop's settings from the stream's: the frame-size table, the bits of a
// frame's header and side information, the coded channels and bandwidth, the floor index of the
// frame sizes, the reservoir's limit R, the mean frame bits A, the rate the models are tuned for
// and (VBR by quality) the quality row's PE. Returns 0.
int rate_control_configure(RateControl* rate_control, const Mp3CoreConfig& c, const FrameSizeTable* t, int side_bits,
                           int channels, float bandwidth, int floor_index, int R, double A, int model_rate,
                           double quality_pe) {
  RateControl& rc = *rate_control;
  const int G = c.sample_rate >= 32000 ? 2 : 1;
  if (c.vbr) {
    // The largest allowed index bounds a frame.
    const int top = c.sample_rate < 16000 ? 8 : 14;
    const int top_allowed = c.long_lookahead ? top - 1 : top;
    rc.vbr = 1;
    rc.average_bit_rate = c.average_bit_rate;
    rc.split = c.average_bit_rate == 0 && c.vbr_quality != 0 && c.long_lookahead == 0;
    rc.long_lookahead = c.long_lookahead;
    rc.vbr_max_granule_bits = static_cast<double>(t->frame_bits[top_allowed] - side_bits) / G;
    if (c.average_bit_rate) {
      rc.vbr_granule_target = 1.18 *
                              ((static_cast<double>(c.average_bit_rate) * 576 * G / c.sample_rate - side_bits) / G);
    } else {
      rc.vbr_granule_target = quality_pe * channels;
    }
    rc.vbr_granule_target = std::max(1.0, rc.vbr_granule_target);
    // Scale of the model before statistics exist: the PE one granule buys at the channel rate.
    static const double kPeRate[9] = {20000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000};
    static const double kPe[9] = {300, 600, 800, 1000, 2000, 3500, 5000, 7000, 9000};
    const double channel_bit_rate = model_rate / static_cast<double>(channels);
    int k = 0;
    while (k < 7 && kPeRate[k + 1] < channel_bit_rate) ++k;
    const double pe = kPe[k] + (channel_bit_rate - kPeRate[k]) * (kPe[k + 1] - kPe[k]) / (kPeRate[k + 1] - kPeRate[k]);
    rc.pe_scale = std::min(30000.0, std::max(1.0, pe * channels * 44100.0 / std::min(c.sample_rate, 44100)));
    rc.model_scale = rc.pe_scale;
    // A second pass starts from the scale its first pass ended with, solved over the same PEs.
    if (c.pass == 2 && rc.stats->count > 0 && rc.stats->model_scale >= 1.0)
      rc.model_scale = std::min(30000.0, rc.stats->model_scale);
  }
  rc.version = c.sample_rate >= 32000 ? 0 : (c.sample_rate < 16000 ? 2 : 1);
  rc.long_lookahead = c.long_lookahead;
  rc.channels = channels;
  rc.granules_per_frame = G;
  rc.max_frame_bits = t->frame_bits[floor_index] + R - side_bits;
  rc.mean_frame_bits = std::min(rc.max_frame_bits, A - side_bits);
  rc.mean_granule_bits = rc.mean_frame_bits / G;
  if (c.vbr) {
    rc.max_frame_bits = rc.vbr_max_granule_bits;
    rc.mean_frame_bits = 0;
    rc.mean_granule_bits = 0;
  }
  double cap = std::min(rc.max_frame_bits, 4092.0 * channels > 7676 ? 7680.0 : 4092.0 * channels);
  rc.peak_ratio = cap / std::max(1.0, rc.mean_granule_bits);
  rc.dual = c.dual_channel && channels == 2 && !c.vbr;
  double lines = 5760.0 * bandwidth / (c.sample_rate * 0.5);
  rc.rec.pe_low = static_cast<float>(0.8 * lines);
  rc.rec.pe_high = static_cast<float>(1.2 * lines);
  rc.rec.target_scale = 1.0f;
  if (rc.dual) {
    for (int u = 0; u < 2; ++u) {
      BudgetRecord& b = rc.budgets[u];
      auto half = [u](double v) { return u == 0 ? std::trunc(v / 2) : v - std::trunc(v / 2); };
      b.fill = 0;
      b.frame_surplus = 0;
      b.max_frame_bits = half(rc.max_frame_bits);
      b.mean_frame_bits = half(rc.mean_frame_bits);
      b.mean_granule_bits = half(rc.mean_granule_bits);
      b.peak_ratio = std::min(b.max_frame_bits, 4092.0) / std::max(1.0, b.mean_granule_bits);
      b.rec = rc.rec;
    }
  }
  {
    // Largest noise-to-signal ratio a codable band may be given when thresholds are raised.
    const double channel_bit_rate = static_cast<double>(model_rate) / channels;
    const double d = std::pow(10.0, -channel_bit_rate / 32000.0),
                 gs = std::pow(10.0, -1.2 * channel_bit_rate / 32000.0);
    const double cap = channel_bit_rate < 48000 ? 0.63 : 0.5;
    static const double kLong[11] = {0.004, 0.004, 0.006, 0.011, 0.02, 0.032, 0.05, 0.1, 0.2, 0.32, 0.44};
    static const double kShort[8] = {0.004, 0.004, 0.004, 0.006, 0.016, 0.05, 0.25, 0.5};
    for (int i = 0; i < 22; ++i)
      rc.band_floor_long[i] = static_cast<float>(std::min(std::max(i < 11 ? kLong[i] : 0.63, d), cap));
    for (int b = 0; b < 13; ++b)
      for (int w = 0; w < 3; ++w)
        rc.band_floor_short[3 * b + w] = static_cast<float>(std::max(b < 8 ? kShort[b] : 0.63, gs));
    const double m = c.vbr ? channel_bit_rate / c.sample_rate : rc.mean_granule_bits / (channels * 576.0);
    rc.switch_start_long = m > 1.5 ? 22 : (m > 0.5 ? 8 : 0);
    rc.switch_start_short = m > 1.5 ? 39 : (m > 0.5 ? 9 : 0);
    rc.tie_bands_17_18 = c.sample_rate == 24000 ? 1 : 0;
    // At a constant rate the refined quantiser measures each band's error, which spends the
    // bits where the estimate misjudged them (the variable rate's targets are tuned to the
    // plain one); bands that must share a scalefactor keep the plain one too.
    rc.refine = (c.vbr || rc.tie_bands_17_18) ? 0 : 1;
  }
  return 0;
}

}  // namespace

void layer3_free(Layer3Encoder* e);

int layer3_init(Layer3Encoder** out, const Mp3CoreConfig* cfg) {
  if (!out) return 1;
  *out = nullptr;
  if (!cfg) return 1;
  const Mp3CoreConfig& c = *cfg;
  if (c.input_channels < 1 || c.input_channels > 2 || c.output_channels < 1 || c.output_channels > 2 ||
      c.output_channels > c.input_channels)
    return 1;
  if (c.vbr && (c.vbr_quality < 0 || c.vbr_quality > 100)) return 1;
  if (c.long_lookahead && c.average_bit_rate == 320000) return 1;
  if (c.pass < 0 || c.pass > 2) return 1;
  if (!c.vbr) {
    if (c.bit_rate / c.output_channels < 8000) return 1;
    if (c.sample_rate < 32000 ? (c.bit_rate < 8000 || c.bit_rate > 160000)
                              : (c.bit_rate < 32000 || c.bit_rate > 320000))
      return 1;
  }
  if (c.dual_channel && c.joint_stereo) return 1;
  if (c.average_bit_rate && !c.long_lookahead) return 1;
  if (c.average_bit_rate < 0) return 1;
  static const int rates[9] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  if (std::find(rates, rates + 9, c.sample_rate) == rates + 9) return 1;
  if (c.ancillary_bit_rate < 0) return 1;
  if (!c.vbr && c.ancillary_bit_rate >= c.bit_rate) return 1;
  if (c.vbr && c.average_bit_rate && c.ancillary_bit_rate >= c.average_bit_rate) return 1;

  void* mem = Mp3AlignedCalloc(1, sizeof(Encoder));
  if (!mem) return 1;
  auto* e = new (mem) Encoder();
  auto fail = [&]() {
    layer3_free(reinterpret_cast<Layer3Encoder*>(e));
    return 1;
  };
  e->cfg = c;
  if (rate_control_create(&e->rate_control)) return fail();
  if (c.vbr) e->cfg.bit_rate = 0;
  e->granules_per_frame = c.sample_rate >= 32000 ? 2 : 1;
  {
    // Short-block granules get a histogram of their own only for quality-driven VBR with the
    // ordinary look-ahead. A record handed over from a first pass must have been kept the same
    // way; it stays its caller's when the set-up fails.
    const int split = c.average_bit_rate == 0 && c.vbr_quality != 0 && c.long_lookahead == 0;
    auto* handed = static_cast<BitRateStatistics*>(c.pass_statistics);
    if (handed) {
      if (handed->split != split || !(handed->count >= 0)) return fail();
      e->rate_control->stats = handed;
    } else {
      e->rate_control->stats = bitrate_statistics_create(split);
      if (!e->rate_control->stats) return fail();
      e->stats_built = 1;
    }
    e->cfg.pass_statistics = e->rate_control->stats;
    e->rate_control->pass = c.pass;
  }
  e->channels = c.output_channels;
  const int G = e->granules_per_frame;
  if (frame_size_table_create(&e->frame_sizes)) return fail();
  {
    // In VBR the table only supplies the size of every index; its sequence is not used.
    const int version = c.sample_rate >= 32000 ? 0 : (c.sample_rate >= 16000 ? 1 : 2);
    const int table_rate = c.vbr ? bitrate_kbps(version, 1) * 1000 : c.bit_rate;
    if (frame_size_table_configure(e->frame_sizes, table_rate, c.sample_rate, c.vbr ? 1 : c.padding_mode))
      return fail();
  }
  if (formatter_create(&e->formatter)) return fail();
  int mode;
  if (c.output_channels == 1)
    mode = 3;
  else if (!c.joint_stereo && c.independent_stereo && c.dual_channel)
    mode = 2;
  else if (!c.joint_stereo && c.independent_stereo)
    mode = 0;
  else
    mode = 1;
  if (formatter_configure(e->formatter, mode, e->cfg.bit_rate, c.sample_rate, c.crc, c.private_bit, c.copyright,
                          c.original_copy, c.ancillary_packets))
    return fail();
  e->side_bits = formatter_side_bits(e->formatter);
  // Bandwidth.
  if (!(e->cfg.bandwidth > 0.0f)) {
    const float half = c.sample_rate * 0.5f;
    const int W0 = e->cfg.bit_rate ? e->cfg.bit_rate : c.average_bit_rate;
    float W = static_cast<float>(W0 - c.ancillary_bit_rate);
    float bw;
    if (W0 == 0)
      bw = std::min(half, c.sample_rate * (c.vbr_quality > 70 ? 0.38f : 0.32f));
    else if (c.output_channels == 1)
      bw = std::min(half, W * 0.182f + 1810.0f);
    else if (W < 32000)
      bw = std::min(half, W * 0.1125f + 1600.0f);
    else {
      float k = c.sample_rate < 32000 ? 1.39f : (c.long_lookahead ? 1.75f : 1.85f);
      int frame = static_cast<int>(static_cast<long long>(W) * 576 * G / c.sample_rate) - e->side_bits;
      float gg = (half / 576.0f) * (frame / (2.0f * G * k));
      if (c.long_lookahead) gg = std::min(gg, 20000.0f);
      bw = std::min(half, gg);
    }
    e->cfg.bandwidth = bw;
  }
  // Per-channel rate and PE of the quality rows, for VBR without an average rate.
  double quality_rate = 0, quality_pe = 0;
  if (c.vbr) {
    static const double kQ[6][2] = {{550, 40000},  {625, 48000},  {850, 56000},
                                    {1200, 64000}, {2100, 80000}, {3500, 96000}};
    const int i = std::min(4, c.vbr_quality / 20);
    const double f = (c.vbr_quality - 20.0 * i) / 20.0;
    quality_pe = kQ[i][0] + f * (kQ[i + 1][0] - kQ[i][0]);
    quality_rate = kQ[i][1] + f * (kQ[i + 1][1] - kQ[i][1]);
  }
  // The rate the models are tuned for: the constant rate, else the average rate, else the
  // quality row's rate for every channel.
  const int model_rate = !c.vbr ? c.bit_rate - c.ancillary_bit_rate
                                : (c.average_bit_rate ? c.average_bit_rate - c.ancillary_bit_rate
                                                      : static_cast<int>(quality_rate) * e->channels);
  if (psycho_create(&e->psycho, c.sample_rate, model_rate, e->channels, e->cfg.bandwidth,
                    (c.joint_stereo && mode == 1) ? 1 : 0, c.full_model))
    return fail();
  if (c.stereo_narrowing && e->channels == 2) {
    // Measured against the bits the audio really gets: the same rate as the model's.
    e->psycho->narrowing_on = 1;
    stereo_narrowing_init(&e->psycho->narrowing, model_rate, c.sample_rate, e->channels);
  }
  if (granule_quant_create(&e->granule_quant, G) != 0) return fail();
  for (int n = 0; n < 2; ++n) {
    AnalysisNode& node = e->ring_nodes[n];
    node.record = static_cast<GranuleAnalysis*>(Mp3AlignedCalloc(1, sizeof(GranuleAnalysis)));
    node.next = &e->ring_nodes[1 - n];
    node.prev = &e->ring_nodes[1 - n];
  }
  e->ring_head = &e->ring_nodes[0];
  e->ring_tail = &e->ring_nodes[1];
  e->ring_delayed = e->ring_tail;
  e->work = static_cast<AbsWork*>(Mp3AlignedCalloc(1, sizeof(AbsWork)));
  if (e->channels == 1) {
    e->mono_buffer = static_cast<float*>(Mp3AlignedCalloc(1152, 4));
    if (!e->mono_buffer) return fail();
  }
  if (!e->granule_quant || !e->ring_nodes[0].record || !e->ring_nodes[1].record || !e->work) return fail();
  // Budget.
  const FrameSizeTable* t = e->frame_sizes;
  const double A = static_cast<double>(e->cfg.bit_rate) * 576 * G / c.sample_rate;
  int ceil_i = 1;
  while (ceil_i < t->index_count - 1 && t->frame_bits[ceil_i] + 8 < A) ++ceil_i;
  int floor_i = (A < t->frame_bits[ceil_i] && ceil_i > 1) ? ceil_i - 1 : ceil_i;
  e->floor_index = floor_i;
  e->ceil_index = ceil_i;
  int R = 8 * 256 * G - 8;
  if (t->frame_bits[floor_i] + R > 7680) R = std::max(0, (7680 - t->frame_bits[floor_i]) / 8 * 8);
  int denom = std::max(8, t->frame_bits[floor_i] - e->side_bits);
  int Q = (R + denom - 1) / denom;
  if (Q < 1) Q = 1;
  // Every frame the reservoir can hold back may leave in one call, plus the frame of the call.
  if (!c.vbr) {
    e->max_output_bytes = (Q + 1) * (t->frame_bits[ceil_i] / 8 + 1) + 2 * (t->frame_bits[ceil_i] / 8) + 2;
    e->padding_cycle = t->cycle * G;
  }
  if (c.vbr) {
    // The frame size is chosen per frame; the largest allowed index bounds a frame, and the
    // output bound covers the frames the reservoir may hold back behind one of them.
    const int top = c.sample_rate < 16000 ? 8 : 14;
    const int R1 = max_reservoir_bits(c.sample_rate >= 32000 ? 0 : (c.sample_rate < 16000 ? 2 : 1), t->frame_bits[1]);
    const int small = std::max(8, t->frame_bits[1] - e->side_bits);
    const int held = (R1 + small - 1) / small + 1;
    e->max_output_bytes = held * (t->frame_bits[1] / 8 + 1) + 2 * (t->frame_bits[top] / 8) + 2;
    e->padding_cycle = G;
  }
  if (rate_control_configure(e->rate_control, c, t, e->side_bits, e->channels, e->cfg.bandwidth, floor_i, R, A,
                             model_rate, quality_pe))
    return fail();
  // Decoders disagree on where long band 18 starts at 24 kHz: no region boundary goes there.
  e->work->avoid_edge = c.sample_rate == 24000 ? 18 : 0;
  e->delay = 1057 + psycho_delay(e->psycho);
  e->analysis_active = 1;
  // From here on the record is this encoder's to release, except after a first pass, which
  // leaves it to its caller for the second.
  e->stats_built = c.pass != 1;
  int anc = static_cast<int>(static_cast<long long>(c.ancillary_bit_rate) * 576 * G / c.sample_rate);
  anc = c.ancillary_bit_rate ? anc / 8 * 8 : 64;
  e->ancillary_bits_per_frame = anc + (c.ancillary_packets == 1 ? 24 : 0);
  *out = reinterpret_cast<Layer3Encoder*>(e);
  return 0;
}

void layer3_free(Layer3Encoder* le) {
  auto* e = reinterpret_cast<Encoder*>(le);
  if (!e) return;
  if (e->stats_built && e->rate_control) bitrate_statistics_free(e->rate_control->stats);
  rate_control_free(e->rate_control);
  frame_size_table_free(e->frame_sizes);
  formatter_free(e->formatter);
  psycho_free(e->psycho);
  granule_quant_free(e->granule_quant);
  for (AnalysisNode& node : e->ring_nodes) Mp3EncAlignedRelease(node.record);
  Mp3EncAlignedRelease(e->work);
  Mp3EncAlignedRelease(e->mono_buffer);
#if MP3_TWO_THREADS
  delete e->worker;
#endif
  e->~Encoder();
  Mp3EncAlignedRelease(e);
}

int layer3_flush(Layer3Encoder* le, uint8_t* out, int capacity) {
  auto* e = reinterpret_cast<Encoder*>(le);
  if (!e) return 0;
  return formatter_flush(e->formatter, out, capacity);
}

namespace {

void analysis_half(Encoder* e, const float* pcm, int count, GranuleAnalysis* head) {
  const int IC = e->cfg.input_channels;
  const int per_ch = count / IC;
  if (e->channels == 1) {
    // One coded channel: its samples at the even positions of two-value frames.
    float* fb = e->mono_buffer;
    std::memset(fb, 0, 1152 * 4);
    for (int i = 0; i < per_ch; ++i) fb[2 * i] = IC == 1 ? pcm[i] : (pcm[2 * i] + pcm[2 * i + 1]) * 0.5f;
    psycho_push(e->psycho, fb, 576);
  } else {
    // Two channels: the input's frames as they are, then silent frames up to the granule.
    if (per_ch > 0) psycho_push(e->psycho, pcm, per_ch);
    static const float kSilentFrame[2] = {0.0f, 0.0f};
    for (int i = std::max(per_ch, 0); i < 576; ++i) psycho_push(e->psycho, kSilentFrame, 1);
  }
  if (per_ch < 576) e->padding_samples_in += 576 - per_ch;
  head->count = per_ch;
  psycho_analyse_granule(e->psycho, e->granules_analysed % e->granules_per_frame, head, e->cfg.dual_channel);
  head->valid = 1;
  ++e->granules_analysed;
}

// Narrowing measures of an encoded two-channel granule: its mid and side energies as coded
// (intensity bands carry no side signal) and its bit demand.
void narrowing_inputs(GranuleAnalysis* rec) {
  const GranuleChannel& l = rec->ch[0];
  const GranuleChannel& r = rec->ch[1];
  const bool shrt = l.block_type == 2;
  double mid = 0, side = 0;
  if (shrt != (r.block_type == 2)) {
    // The channels' lines lie in different orders: no correlation to measure, count the
    // granule as wide.
    for (int k = 0; k < 576; ++k)
      mid += 0.5 * (static_cast<double>(l.xr[k]) * l.xr[k] + static_cast<double>(r.xr[k]) * r.xr[k]);
    side = mid;
  }
  for (int e = 0; e < l.nbands && shrt == (r.block_type == 2); ++e) {
    const int band = shrt ? e / 3 : e;
    const bool intensity = rec->intensity_used && band >= (shrt ? rec->is_bound_short[e % 3] : rec->is_bound);
    for (int k = l.bounds[e]; k < l.bounds[e + 1]; ++k) {
      const double a = l.xr[k], b = r.xr[k];
      if (intensity) {
        mid += a * a;
      } else if (rec->ms_used) {
        mid += a * a;
        side += b * b;
      } else {
        mid += 0.5 * (a + b) * (a + b);
        side += 0.5 * (a - b) * (a - b);
      }
    }
  }
  rec->narrow_mid = static_cast<float>(mid);
  rec->narrow_side = static_cast<float>(side);
  rec->narrow_demand = 0.05f * (l.pe + r.pe);
}

// Payload bytes a frame's ancillary room holds beside the marker and the packet framing.
int ancillary_payload_room(const Encoder* e, bool marker) {
  int room = e->ancillary_bits_per_frame / 8 - (marker ? kMarkerBytes : 0) -
             (e->formatter->ancillary_packets == 1 ? kPacketOverhead : 0);
  return std::clamp(room, 0, kMaxAncillaryPayload);
}

// Returns bytes written into out, -1 when the assembler's queue overflowed.
int encode_half(Encoder* e, GranuleAnalysis* rec, uint8_t* out, int capacity, const uint8_t* anc_in, int* anc_count) {
  const int G = e->granules_per_frame;
  const int g = e->rate_control->granules_encoded % G;
  if (rec->count < 576) e->padding_samples_out += 576 - rec->count;
  const bool vbr = e->rate_control->vbr != 0;
  if (g == 0) {
    e->mode_extension_bits = 0;
    if (!vbr) {
      frame_size_next(e->frame_sizes);
      e->frame_bitrate_index = frame_size_index(e->frame_sizes);
      e->frame_padding = frame_size_padding(e->frame_sizes);
      e->frame_bits = e->frame_sizes->frame_bits[e->frame_bitrate_index] + 8 * e->frame_padding;
      const int main_bits = e->frame_bits - e->side_bits;
      if (e->rate_control->dual) {
        rate_budget_credit(e->rate_control, main_bits / 2, 0);
        rate_budget_credit(e->rate_control, main_bits - main_bits / 2, 1);
      } else {
        rate_budget_credit(e->rate_control, main_bits, 0);
      }
    }
    for (int u = 0; u < (e->rate_control->dual ? 2 : 1); ++u) rate_budget_new_frame(e->rate_control, u);
    e->rate_control->bits_used = 0;
    e->rate_control->frame_target = 0;
    e->channel_bits[0] = e->channel_bits[1] = 0;
  }
  e->rate_control->frame_granule = g;
  if (e->channels == 2 && rec->ms_used) e->mode_extension_bits |= 2;
  if (e->channels == 2 && rec->intensity_used) e->mode_extension_bits |= 1;
  int anc_bytes_frame = std::min(rec->anc_count, ancillary_payload_room(e, rec->marker != 0));
  bool marker = rec->marker != 0;
  int granule_ancillary_bits = ancillary_frame_bytes(e->formatter, anc_bytes_frame, marker) * 8 / G;
  Mp3EncRateLoop(e->rate_control, rec, &e->granule_quant[g], e->work, e->channels, granule_ancillary_bits);
  if (e->psycho->narrowing_on) narrowing_inputs(rec);
  if (e->rate_control->dual) {
    for (int u = 0; u < 2; ++u)
      rate_budget_granule_done(e->rate_control, e->granule_quant[g].bits[u] + unit_share(granule_ancillary_bits, u), u);
  } else {
    rate_budget_granule_done(e->rate_control, e->granule_quant[g].total_bits + granule_ancillary_bits, 0);
  }
  e->rate_control->bits_used += e->granule_quant[g].total_bits + granule_ancillary_bits;
  int written = 0;
  if (g == G - 1) {
    int bytes = 0;
    if (vbr) {
      // The smallest frame that holds the granules' bits beside what the reservoir carries in;
      // at the largest allowed index the ancillary bytes give way to the audio.
      int used = 0;
      for (int k = 0; k < G; ++k) used += e->granule_quant[k].total_bits;
      int anc_bits = ancillary_frame_bytes(e->formatter, anc_bytes_frame, marker) * 8;
      // The frame scan allows 8 bits of slack and the main data ends on a byte boundary.
      const long long needed = used + e->side_bits - rate_budget_fill(e->rate_control, 0) + 8 + 7;
      const int want = static_cast<int>(std::max<long long>(needed, 0));
      e->frame_bitrate_index = frame_size_pick_index(e->frame_sizes, want, &anc_bits, e->rate_control->long_lookahead);
      if (anc_bits == 0) anc_bytes_frame = 0, marker = false;  // the marker waits for a later frame
      e->frame_padding = 0;
      e->frame_bits = e->frame_sizes->frame_bits[e->frame_bitrate_index];
    }
    const uint8_t* anc = anc_bytes_frame > 0 ? rec->anc : nullptr;
    // A marker asked for after this frame was analysed is served by this one's.
    int bits = formatter_write_frame(e->formatter, e->granule_quant, e->frame_bitrate_index, e->frame_padding,
                                     e->mode_extension_bits, e->frame_bits, out, capacity, &bytes, anc,
                                     anc ? anc_bytes_frame : 0, e->channel_bits, marker, &e->marker_word,
                                     &e->marker_position);
    // Each unit pays for what its channel took of the frame, filler and ancillary bits shared.
    if (e->rate_control->dual) {
      rate_budget_credit(e->rate_control, -e->channel_bits[0], 0);
      rate_budget_credit(e->rate_control, -e->channel_bits[1], 1);
    } else {
      rate_budget_credit(e->rate_control, -(bits - e->side_bits), 0);
    }
    if (vbr) {
      rate_budget_credit(e->rate_control, e->frame_bits - e->side_bits, 0);
      e->rate_control->produced += e->frame_bits;
      e->rate_control->targeted += e->rate_control->frame_target + e->side_bits;
    }
    if (anc_count && anc_bytes_frame > 0) *anc_count -= 0;  // consumed at analysis time
    written = bytes;
  }
  (void)anc_in;
  ++e->rate_control->granules_encoded;
  return written;
}

int g_threads = 0;

// The processors the process may use, read once (the answer decides only how many threads the
// halves use, not what they compute).
int usable_processors_once() {
#if MP3_TWO_THREADS
  static const int n = usable_processors();
  return n;
#else
  return 1;
#endif
}

}  // namespace

void layer3_set_threads(int threads) { g_threads = threads; }

// The frame encoder carries its build's name: mp3encEncode_P4 in the SSE2 build (the two-thread
// pipeline), mp3encEncode in the x87 build.
#if MP3_CORE_X87
#define MP3_FRAME_ENCODER mp3encEncode
#else
#define MP3_FRAME_ENCODER mp3encEncode_P4
#endif
int MP3_FRAME_ENCODER(Layer3Encoder* le, const float* pcm, int count, uint8_t* out, int out_size, int* out_bytes,
                      const uint8_t* anc, int* anc_count, int* marker) {
  auto* e = reinterpret_cast<Encoder*>(le);
  const int IC = e->cfg.input_channels;
  if (count < 0 || count > 576 * IC || count % IC) return kL3BadCount;
  // Frames that do not fit into out_size wait in the assembler's queue for a later call, so a
  // small buffer is never overrun; only a negative size is refused.
  if (out_size < 0 || (out_size > 0 && !out)) return kL3SmallBuffer;
  if (anc_count && *anc_count < 0) return kL3BadAncillary;
  if (out_bytes) *out_bytes = 0;
  if (marker) *marker = 0;
  // Counter wrap.
  const int G = e->granules_per_frame;
  if (e->rate_control->granules_encoded >= G && e->rate_control->granules_encoded <= e->granules_analysed) {
    int sub = e->rate_control->granules_encoded / G * G;
    e->rate_control->granules_encoded -= sub;
    e->granules_analysed -= sub;
  }
  // Ring: the record analysed in the previous call is encoded in this one.
  e->ring_delayed = e->ring_head;
  e->ring_head = e->ring_tail;
  e->ring_tail = e->ring_delayed;
  GranuleAnalysis* delayed = e->ring_delayed->record;
  GranuleAnalysis* head = e->ring_head->record;
  head->valid = 0;
  bool do_analysis = e->analysis_active != 0;
  if (count == 0 && do_analysis) {
    if (e->padding_samples_in >= e->delay && e->granules_analysed % e->padding_cycle == 0) {
      e->analysis_active = 0;
      do_analysis = false;
    }
  }
  if (do_analysis) {
    head->anc_count = 0;
    head->marker = e->marker_word != 0 && e->ancillary_bits_per_frame / 8 >= kMarkerBytes;
    if (anc && anc_count && *anc_count > 0) {
      int n = std::min(*anc_count, ancillary_payload_room(e, head->marker != 0));
      std::memcpy(head->anc, anc, static_cast<size_t>(n));
      head->anc_count = n;
      if ((e->granules_analysed % G) == G - 1 || G == 1) *anc_count -= n;
    }
  }
  const bool do_encode = delayed->valid != 0;
  int written = 0;
  int threads = g_threads;
  if (threads <= 0) threads = std::min(2, usable_processors_once());
#if MP3_TWO_THREADS
  // The two halves share no record: the analysis of this call's granule runs on the caller's
  // thread beside the encoding of the previous one on the helper.
  if (threads > 1 && do_analysis && do_encode && !e->worker) e->worker = HalfWorker::start();
  if (threads > 1 && do_analysis && do_encode && e->worker) {
    struct Halves {
      Encoder* e;
      const float* pcm;
      int count;
      GranuleAnalysis *head, *delayed;
      uint8_t* out;
      int out_size, written;
    } h{e, pcm, count, head, delayed, out, out_size, 0};
    e->worker->run_beside(
        [](void* p) {
          auto* x = static_cast<Halves*>(p);
          x->written = encode_half(x->e, x->delayed, x->out, x->out_size, nullptr, nullptr);
        },
        &h,
        [](void* p) {
          auto* x = static_cast<Halves*>(p);
          analysis_half(x->e, x->pcm, x->count, x->head);
        },
        &h);
    written = h.written;
  } else
#endif
  {
    if (do_analysis) analysis_half(e, pcm, count, head);
    if (do_encode) written = encode_half(e, delayed, out, out_size, nullptr, nullptr);
  }
  if (do_encode) delayed->valid = 0;
  if (written < 0) return kL3Overflow;
  int total = written;
  if (!e->analysis_active && !head->valid && !do_encode && total == 0 &&
      e->rate_control->granules_encoded == e->granules_analysed) {
    total = layer3_flush(le, out, out_size);
    if (out_bytes) *out_bytes = total;
    return total == 0 ? kL3FlushDone : kL3Ok;
  }
  if (out_bytes) *out_bytes = total;
  return total > out_size ? kL3Overflow : kL3Ok;
}

int layer3_get_info(const Layer3Encoder* le, Mp3CoreInfo* info) {
  auto* e = reinterpret_cast<const Encoder*>(le);
  if (!e || !info) return 0;
  info->bandwidth = e->cfg.bandwidth;
  info->delay = e->delay;
  info->max_output_bytes = e->max_output_bytes;
  info->cycle = e->frame_sizes->cycle;
  info->cycle_bytes = e->frame_sizes->cycle_bytes;
  info->granules_per_frame = e->granules_per_frame;
  info->ancillary_bits_per_frame = e->ancillary_bits_per_frame;
  return 0;
}

int* layer3_marker_state(Layer3Encoder* le) {
  auto* e = reinterpret_cast<Encoder*>(le);
  return (e && e->formatter) ? &e->marker_word : nullptr;
}
int layer3_marker_position(const Layer3Encoder* le) {
  auto* e = reinterpret_cast<const Encoder*>(le);
  return e ? e->marker_position : 0;
}
int layer3_granules_encoded(const Layer3Encoder* le) {
  auto* e = reinterpret_cast<const Encoder*>(le);
  return e ? e->rate_control->granules_encoded : 0;
}
int layer3_get_statistics(const Layer3Encoder* le, void** out) {
  auto* e = reinterpret_cast<const Encoder*>(le);
  if (out) *out = e ? e->cfg.pass_statistics : nullptr;
  return 0;
}

const Layer3Entries& layer3_entries() {
  static const Layer3Entries t = {
      layer3_init,          layer3_free,         layer3_flush,           MP3_FRAME_ENCODER,
      layer3_get_info,      layer3_marker_state, layer3_marker_position, layer3_granules_encoded,
      layer3_get_statistics};
  return t;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
