// Surround parameter coding: quantisation into the slot store, the code grids, grouped PCM or
// paired Huffman codes per parameter set (whichever is shorter), the refinement bits of the
// fine level differences and the payload of one frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "surround_coder.h"

namespace vtl::mp3 {

namespace {

struct HuffGridData {
  int lav;
  uint32_t codes[81];
  uint8_t lengths[81];
};
#include "surround_huff_tables.inc"

// LAV 2 grids of the level differences, in reduced-pair order; index pairing x 2 + type.
const char* const kLav2[4][9] = {
    {"10", "110", "111010", "11110", "11100", "1110110", "1110111", "11111", "0"},
    {"0", "1110", "11111110", "110", "11110", "111110", "11111111", "1111110", "10"},
    {"0", "1111110", "11111110", "110", "111110", "1110", "11110", "11111111", "10"},
    {"0", "110", "1110110", "11110", "11100", "111010", "1110111", "11111", "10"},
};

struct Mp3SurroundHuffTables {
  uint32_t lav2Codes[4][9];
  uint8_t lav2Lengths[4][9];
  Mp3SurroundHuffGrid grid[2][2][2][4];  // odd, pairing, type, LAV slot
};

Mp3SurroundHuffTables build_tables() {
  Mp3SurroundHuffTables t{};
  for (int k = 0; k < 4; ++k)
    for (int e = 0; e < 9; ++e) {
      uint32_t c = 0;
      int n = 0;
      for (const char* p = kLav2[k][e]; *p; ++p, ++n) c = (c << 1) | static_cast<uint32_t>(*p - '0');
      t.lav2Codes[k][e] = c;
      t.lav2Lengths[k][e] = static_cast<uint8_t>(n);
    }
  const HuffGridData* even[2][2][3] = {
      {{&kEvenP0T0L4, &kEvenP0T0L6, &kEvenP0T0L8}, {&kEvenP0T1L4, &kEvenP0T1L6, &kEvenP0T1L8}},
      {{&kEvenP1T0L4, &kEvenP1T0L6, &kEvenP1T0L8}, {&kEvenP1T1L4, &kEvenP1T1L6, &kEvenP1T1L8}}};
  const HuffGridData* odd[2][2][4] = {
      {{&kOddP0T0L1, &kOddP0T0L3, &kOddP0T0L5, &kOddP0T0L7}, {&kOddP0T1L1, &kOddP0T1L3, &kOddP0T1L5, &kOddP0T1L7}},
      {{&kOddP1T0L1, &kOddP1T0L3, &kOddP1T0L5, &kOddP1T0L7}, {&kOddP1T1L1, &kOddP1T1L3, &kOddP1T1L5, &kOddP1T1L7}}};
  for (int p = 0; p < 2; ++p)
    for (int ty = 0; ty < 2; ++ty) {
      t.grid[0][p][ty][0] = {2, t.lav2Codes[p * 2 + ty], t.lav2Lengths[p * 2 + ty], 0, 0};
      for (int k = 0; k < 3; ++k) {
        const HuffGridData* d = even[p][ty][k];
        t.grid[0][p][ty][k + 1] = {d->lav, d->codes, d->lengths, 0, 0};
      }
      for (int k = 0; k < 4; ++k) {
        const HuffGridData* d = odd[p][ty][k];
        t.grid[1][p][ty][k] = {d->lav, d->codes, d->lengths, 0, 0};
      }
    }
  return t;
}

const Mp3SurroundHuffTables& tables() {
  static const Mp3SurroundHuffTables t = build_tables();
  return t;
}

// Counts bits, and writes them when a writer is given, so that costing and writing can never
// disagree.
struct Sink {
  Mp3SurroundWriter* w;
  int bits;
  void put(int value, int n) {
    if (n <= 0) return;
    if (w) Mp3SurroundWriterPutBits(w, value, n);
    bits += n;
  }
};

void pcm(Sink* s, const int* values, int count, int levels) {
  const int size = Mp3SurroundPcmGroupSize(levels);
  for (int i = 0; i < count; i += size) {
    const int n = std::min(size, count - i);
    long long v = 0;
    for (int k = 0; k < n; ++k) v = v * levels + values[i + k];
    s->put(static_cast<int>(v), Mp3SurroundPcmGroupBits(levels, n));
  }
}

// The values of one parameter set for the frame's two slots.
struct SetValues {
  int nb;
  int v[2][kSurroundMaxBands];
};

struct Kind {
  int odd;  // coherences use the odd code family
  int levels;
  int offset;
  int maxLav;
};
const Kind kCld = {0, 9, 4, 8};
const Kind kIcc = {1, 8, 7, 7};

struct Choice {
  int pcm;
  int dt1;  // difference type of the second slot: 0 along frequency, 1 along time
  int timePairing;
  int lav;
  int bits;
};

void differences(const SetValues& s, int dt1, int offset, int d[2][kSurroundMaxBands]) {
  for (int t = 0; t < 2; ++t) {
    if (t == 1 && dt1) {
      for (int b = 0; b < s.nb; ++b) d[1][b] = s.v[1][b] - s.v[0][b];
    } else {
      d[t][0] = s.v[t][0] - offset;
      for (int b = 1; b < s.nb; ++b) d[t][b] = s.v[t][b] - s.v[t][b - 1];
    }
  }
}

// Writes (or counts) the pairs of a list with one grid; escaped values follow as grouped PCM.
void pairs(Sink* s, const Mp3SurroundHuffGrid* g, const int* x, const int* y, int count, int stride) {
  int aside[2 * kSurroundMaxBands];
  int nAside = 0;
  for (int p = 0; p < count; ++p) {
    const int a = x[p * stride], b = y[p * stride];
    int i, j, nsign;
    const int signs = Mp3SurroundReducePair(a, b, g->lav, &i, &j, &nsign);
    const int e = i * (g->lav + 1) + j;
    if (g->escapeLength > 0 && g->lengths[e] == g->escapeLength && g->codes[e] == g->escapeCode) {
      s->put(static_cast<int>(g->escapeCode), g->escapeLength);
      aside[nAside++] = a + g->lav;
      aside[nAside++] = b + g->lav;
      continue;
    }
    s->put(static_cast<int>(g->codes[e]), g->lengths[e]);
    s->put(signs, nsign);
  }
  if (nAside) pcm(s, aside, nAside, 2 * g->lav + 1);
}

// Writes (or counts) one set coded with Huffman codes: mode bit, pairing bit, LAV and pairs.
void huffman_set(Sink* s, const SetValues& sv, const Kind& k, int variant, const Choice& c) {
  int d[2][kSurroundMaxBands];
  differences(sv, c.dt1, k.offset, d);
  // Variant 0: the first slot of an independent frame is implied (along frequency) and the
  // second slot's type is sent; variant 1 sends the first slot's type and implies the second.
  s->put(variant == 0 ? c.dt1 : 0, 1);
  if (sv.nb % 2 == 0) s->put(c.timePairing, 1);
  s->put(k.odd ? c.lav / 2 : c.lav / 2 - 1, 2);
  if (!c.timePairing) {
    pairs(s, Mp3SurroundHuffTable(k.odd, 0, 0, c.lav), &d[0][0], &d[0][1], sv.nb / 2, 2);
    pairs(s, Mp3SurroundHuffTable(k.odd, 0, c.dt1, c.lav), &d[1][0], &d[1][1], sv.nb / 2, 2);
  } else {
    pairs(s, Mp3SurroundHuffTable(k.odd, 1, c.dt1 ? 1 : 0, c.lav), d[0], d[1], sv.nb, 1);
  }
}

void pcm_set(Sink* s, const SetValues& sv, const Kind& k) {
  int v[2 * kSurroundMaxBands];
  for (int b = 0; b < sv.nb; ++b) {
    v[2 * b] = sv.v[0][b];
    v[2 * b + 1] = sv.v[1][b];
  }
  pcm(s, v, 2 * sv.nb, k.levels);
}

// The cheapest way to code a set under a signalling variant (PCM unless a Huffman candidate is
// strictly cheaper).
Choice best_choice(const SetValues& sv, const Kind& k, int variant) {
  Sink count{nullptr, 0};
  pcm_set(&count, sv, k);
  Choice best{1, 0, 0, 0, count.bits};
  for (int dt1 = 0; dt1 <= (variant == 0 ? 1 : 0); ++dt1) {
    int d[2][kSurroundMaxBands];
    differences(sv, dt1, k.offset, d);
    int m = 0;
    for (int t = 0; t < 2; ++t)
      for (int b = 0; b < sv.nb; ++b) m = std::max(m, std::abs(d[t][b]));
    int lav = std::max(2, m);
    if (k.odd ? lav % 2 == 0 : lav % 2 == 1) ++lav;
    if (lav > k.maxLav) continue;
    for (int tp = (sv.nb % 2 == 0 ? 0 : 1); tp <= 1; ++tp) {
      Choice c{0, dt1, tp, lav, 0};
      Sink n{nullptr, 0};
      huffman_set(&n, sv, k, variant, c);
      c.bits = n.bits;
      if (c.bits < best.bits) best = c;
    }
  }
  return best;
}

struct Plan {
  int variant;
  int allPcm;
  int total;
  Choice c[kSurroundSets];
};

Plan plan(const SetValues* sets, int n, const Kind& k) {
  Plan p[2];
  for (int v = 0; v < 2; ++v) {
    p[v].variant = v;
    p[v].total = 0;
    p[v].allPcm = 1;
    for (int s = 0; s < n; ++s) {
      p[v].c[s] = best_choice(sets[s], k, v);
      p[v].total += p[v].c[s].bits;
      if (!p[v].c[s].pcm) p[v].allPcm = 0;
    }
  }
  return p[1].total < p[0].total ? p[1] : p[0];
}

int set_bands(const Mp3SurroundParamWriter* w, int set) { return set == 2 ? 1 : w->bandCount; }

// Values of the level-difference sets: the coarse parts of the fine indices (refinement bits
// aside) or the coarse indices.
void cld_values(const Mp3SurroundParamWriter* w, int fine, SetValues* sets, int refine[2][kSurroundSets][2]) {
  for (int s = 0; s < w->setCount; ++s) {
    sets[s].nb = set_bands(w, s);
    for (int t = 0; t < 2; ++t) {
      int bits = 0, n = 0;
      for (int b = 0; b < sets[s].nb; ++b) {
        if (fine) {
          int c, bit;
          Mp3SurroundFineSplit(w->store[t].fine[s][b], &c, &bit);
          sets[s].v[t][b] = c;
          if (bit >= 0) {
            bits = (bits << 1) | bit;
            ++n;
          }
        } else {
          sets[s].v[t][b] = w->store[t].coarse[s][b];
        }
      }
      refine[t][s][0] = bits;
      refine[t][s][1] = n;
    }
  }
}

void write_section(Sink* s, const Mp3SurroundParamWriter* w, int kind, const SetValues* sets, int n, const Kind& k,
                   const Plan& p) {
  if (kind == 1)
    for (int t = 0; t < 2; ++t)
      for (int ch = 0; ch < kSurroundChannels; ++ch) s->put(w->store[t].active[ch] ? 1 : 0, 1);
  s->put(1, 1);  // independent: the frame never refers to an earlier one
  for (int i = 0; i < n; ++i) s->put(p.c[i].pcm, 1);
  if (!p.allPcm) s->put(p.variant, 1);
  for (int i = 0; i < n; ++i) {
    if (p.c[i].pcm)
      pcm_set(s, sets[i], k);
    else
      huffman_set(s, sets[i], k, p.variant, p.c[i]);
  }
}

}  // namespace

const Mp3SurroundHuffGrid* Mp3SurroundHuffTable(int odd, int timePairing, int type, int lav) {
  if (odd != 0 && odd != 1) return nullptr;
  int slot;
  if (odd) {
    if (lav < 1 || lav > 7 || lav % 2 == 0) return nullptr;
    slot = lav / 2;
  } else {
    if (lav < 2 || lav > 8 || lav % 2) return nullptr;
    slot = lav / 2 - 1;
  }
  return &tables().grid[odd][timePairing ? 1 : 0][type ? 1 : 0][slot];
}

int Mp3SurroundReducePair(int x, int y, int lav, int* i, int* j, int* signBits) {
  int s = x + y, d = x - y, signs = 0, n = 0;
  if (s != 0) {
    signs = (signs << 1) | (s < 0 ? 1 : 0);
    ++n;
    if (s < 0) {
      s = -s;
      d = -d;
    }
  }
  if (d != 0) {
    signs = (signs << 1) | (d < 0 ? 1 : 0);
    ++n;
    d = std::abs(d);
  }
  d /= 2;
  if (s % 2) {
    *i = lav - (s - 1) / 2;
    *j = lav - d;
  } else {
    *i = s / 2;
    *j = d;
  }
  *signBits = n;
  return signs;
}

int Mp3SurroundWriterCreate(Mp3SurroundParamWriter* w, int bandCount, int setCount, int cldLevels, int iccLevels) {
  if (!w || bandCount < 1 || bandCount >= kSurroundMaxBands || setCount < 1 || setCount > kSurroundSets) return 0;
  std::memset(w, 0, sizeof *w);
  Mp3SurroundWriterInit(&w->bits);
  w->bandCount = bandCount;
  w->setCount = setCount;
  w->cldLevels = cldLevels;
  w->iccLevels = iccLevels;
  return 1;
}

int Mp3SurroundQuantise(Mp3SurroundCoder* coder, Mp3SurroundParamWriter* w, const Mp3SurroundState* st, int slot) {
  Mp3SurroundSlot& e = w->store[slot + coder->slotDelay];
  for (int s = 0; s < w->setCount; ++s)
    for (int b = 0; b < kSurroundMaxBands; ++b) {
      const bool coded = b < set_bands(w, s);
      e.fine[s][b] = coded ? Mp3SurroundFineIndex(st->cld[s][b]) : 8;
      e.coarse[s][b] = coded ? Mp3SurroundCoarseIndex(st->cld[s][b]) : 4;
    }
  for (int b = 0; b < kSurroundMaxBands; ++b) e.icc[b] = b < w->bandCount ? Mp3SurroundIccIndex(st->icc[b]) : 0;
  for (int ch = 0; ch < kSurroundChannels; ++ch) e.active[ch] = st->active[ch] ? 1 : 0;
  return 1;
}

void Mp3SurroundCodeKind(Mp3SurroundParamWriter* w, const Mp3SurroundCoder* coder, int kind, int fineAllowed,
                         int* usedFine) {
  Sink out{&w->bits, 0};
  if (kind == 4) {
    SetValues icc;
    icc.nb = w->bandCount;
    for (int t = 0; t < 2; ++t)
      for (int b = 0; b < icc.nb; ++b) icc.v[t][b] = w->store[t].icc[b];
    const Plan p = plan(&icc, 1, kIcc);
    write_section(&out, w, 4, &icc, 1, kIcc, p);
    return;
  }
  SetValues sets[kSurroundSets];
  int refine[2][kSurroundSets][2];
  cld_values(w, 1, sets, refine);
  Plan p = plan(sets, w->setCount, kCld);
  int refineBits = 0;
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < w->setCount; ++s) refineBits += refine[t][s][1];
  int fine = fineAllowed && refineBits + p.total <= coder->paramBitBudget;
  if (!fine) {
    cld_values(w, 0, sets, refine);
    p = plan(sets, w->setCount, kCld);
  }
  write_section(&out, w, 1, sets, w->setCount, kCld, p);
  // A slot has refinement bits when any of its coded values is off the middle level; the
  // reader sees the same from the values it decoded.
  for (int t = 0; t < 2; ++t) {
    int n = 0;
    for (int s = 0; s < w->setCount; ++s)
      for (int b = 0; b < sets[s].nb; ++b) n += sets[s].v[t][b] != 4;
    if (!n) continue;
    out.put(fine, 1);
    if (fine)
      for (int s = 0; s < w->setCount; ++s) out.put(refine[t][s][0], refine[t][s][1]);
  }
  if (usedFine) *usedFine = fine;
}

void Mp3SurroundStoreAdvance(Mp3SurroundParamWriter* w) {
  for (int i = 0; i + 2 < kSurroundStoreSlots; ++i) w->store[i] = w->store[i + 2];
}

int Mp3SurroundFramePayload(Mp3SurroundParamWriter* w, const Mp3SurroundCoder* coder, uint8_t* payload, int limit,
                            int* usedFine) {
  int fine = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Mp3SurroundWriterFinish(&w->bits);  // start from an empty buffer
    Mp3SurroundWriterPutBits(&w->bits, 0, 1);
    Mp3SurroundWriterPutBits(&w->bits, 1, 1);
    Mp3SurroundWriterPutBits(&w->bits, 1, 1);
    Mp3SurroundWriterPutBits(&w->bits, 0, 3);
    Mp3SurroundWriterPutBits(&w->bits, 3, 6);
    Mp3SurroundCodeKind(w, coder, 1, attempt == 0, &fine);
    Mp3SurroundCodeKind(w, coder, 4, 0, nullptr);
    const int bytes = Mp3SurroundWriterFinish(&w->bits) / 8;
    if (bytes <= limit && bytes <= static_cast<int>(sizeof w->bits.buffer)) {
      Mp3SurroundWriterRead(&w->bits, payload, bytes);
      if (usedFine) *usedFine = fine;
      return bytes;
    }
    // Too long for the frame: the coarse level differences are tried next, and a frame whose
    // parameters cannot be carried at all goes without them rather than failing the stream.
    if (!fine) break;
  }
  if (usedFine) *usedFine = -1;
  return 0;
}

}  // namespace vtl::mp3
