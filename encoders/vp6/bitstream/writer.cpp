#include "bitstream/writer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "bitstream/huffman.h"
#include "common/token_tree.h"

namespace vtl::vp6 {

namespace {

// A block never has more tokens than this: the DC and one per AC position, the end of block
// taking the place of the positions it covers.
constexpr size_t kMaxTokensPerBlock = 64;

using BlockTokens = WriterBlock;

// Coding index of every zigzag index (0 for one the scan does not reach): where a block's last
// level lies is found from its non-zero levels rather than by walking the scan back from 63.
void InverseScan(const CodecState* s, uint8_t invScan[64]) {
  std::fill_n(invScan, 64, 0);
  for (int k = 0; k < 64; ++k) invScan[s->Scan[k] & 63] = static_cast<uint8_t>(k);
}

// A token from its fields (value in -65536..65535), composed as one word: the compiler
// otherwise masks and inserts each bit-field on its own.
inline TokenRecord MakeToken(uint32_t tok, uint32_t index, uint32_t row, int value) {
  const uint32_t bits = tok | index << 4 | row << 10 | static_cast<uint32_t>(value) << 15;
  TokenRecord t;
  std::memcpy(&t, &bits, sizeof(t));
  return t;
}

// Writes the block's tokens at out (room for kMaxTokensPerBlock) and returns how many, and
// counts them into the statistics of plane group g as they are made (each token under the
// context its predecessor sets, and each zero run by its length).
// zigzag: the scan is the zigzag order itself (invScan the identity).
uint32_t tokenize_block(const CodecState* s, const uint8_t* invScan, bool zigzag, const int16_t* levels, int dcDiff,
                        TokenRecord* out, BlockTokens* bt, int g, TokenStatistics* st) {
  TokenRecord* o = out;
  int v = std::clamp(dcDiff, -2114, 2114);
  const int dcTok = TokenOfLevel(v);
  *o++ = MakeToken(static_cast<uint32_t>(dcTok), 0, 0, v);
  st->dc_all[g][dcTok]++;
  // The group's counts by probability row (context x 6 + band), the row each token records.
  uint32_t(*const ac)[12] = st->ac_all[g][0];
  int ctx = CONTEXT_OF[dcTok];
  bt->t = out;
  bt->dcZero = v == 0;
  bt->dcRun = bt->eobRun = 0;
  // Bit z set for a non-zero level z: sixteen levels compared with zero a step, after one test
  // of all the AC levels together (most blocks of an inter frame at a live rate have none).
  const __m128i zero = _mm_setzero_si128();
  const __m128i* const rows = reinterpret_cast<const __m128i*>(levels);
  __m128i any = _mm_and_si128(_mm_loadu_si128(rows), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  for (int k = 1; k < 8; ++k) any = _mm_or_si128(any, _mm_loadu_si128(rows + k));
  uint64_t nonZero = 0;
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xffff) {
    uint64_t isZero = 0;
    for (int z = 0; z < 64; z += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + z));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + z + 8));
      const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
      isZero |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(eq))) << z;
    }
    nonZero = ~isZero & ~1ull;
  }
  // The same in coding order (the scan is a permutation of the zigzag indices with the DC
  // first): bit i set for a non-zero AC level at coding index i. Runs of zeros fall between
  // the set bits.
  uint64_t coded = 0;
  if (zigzag)
    coded = nonZero;
  else
    for (; nonZero; nonZero &= nonZero - 1) coded |= 1ull << invScan[__builtin_ctzll(nonZero)];
  coded &= ~1ull;
  const int last = coded ? 63 - __builtin_clzll(coded) : 0;
  bt->noAc = last == 0;
  // The token stores may alias the codec state: the scan is read through a pointer of its own.
  const uint8_t* const scan = s->Scan;
  for (int i = 1; coded; coded &= coded - 1) {
    const int j = __builtin_ctzll(coded);
    if (j > i) {
      const int row = ctx * 6 + BAND[i];
      *o++ = MakeToken(0, static_cast<uint32_t>(i), static_cast<uint32_t>(row), j - i);
      ac[row][0]++;
      st->zero_runs[i >= 6][j - i]++;
      ctx = CONTEXT_OF[0];
    }
    const int lv = std::clamp<int>(levels[scan[j]], -2114, 2114);
    const int tok = TokenOfLevel(lv);
    const int row = ctx * 6 + BAND[j];
    *o++ = MakeToken(static_cast<uint32_t>(tok), static_cast<uint32_t>(j), static_cast<uint32_t>(row), lv);
    ac[row][tok]++;
    // The next context (1 after a magnitude of 1, 2 after more) from the level itself: the
    // token's table lookup would lengthen the chain from one token's row to the next.
    ctx = 1 + (lv > 1 || lv < -1);
    i = j + 1;
  }
  if (last < 63) {
    const int row = ctx * 6 + BAND[last + 1];
    *o++ = MakeToken(11, static_cast<uint32_t>(last + 1), static_cast<uint32_t>(row), 0);
    ac[row][11]++;
  }
  bt->n = static_cast<uint32_t>(o - out);
  return bt->n;
}

// Branch counts of every run-tree and escape-bit node of one run group, from its histogram of
// zero-run lengths, and each node's ideal probability: 255 x count0 / (count0 + count1) with
// the lowest bit cleared (1 when that leaves 0); a node without counts keeps current[n].
void ComputeRunProbs(const uint32_t runs[64], const uint8_t current[14], uint8_t ideal[14], uint32_t cnt[14][2]) {
  for (int n = 0; n < 14; ++n) cnt[n][0] = cnt[n][1] = 0;
  for (int r = 1; r < 64; ++r)
    if (runs[r]) ForEachRunBranch(r, [&](int node, int bit) { cnt[node][bit] += runs[r]; });
  for (int n = 0; n < 14; ++n) {
    const uint32_t tot = cnt[n][0] + cnt[n][1];
    if (!tot) {
      ideal[n] = current[n];
      continue;
    }
    const int p = static_cast<int>(255ull * cnt[n][0] / tot) & ~1;
    ideal[n] = static_cast<uint8_t>(p < 2 ? 1 : p);
  }
}

// Ideal node probabilities and branch counts of one token context.
void ComputeTokenProbs(const uint32_t n[12], uint8_t prob[11], uint32_t cnt[11][2]) {
  uint32_t T = 0;
  uint32_t c[11][2] = {};
  for (int t = 0; t < 12; ++t) {
    T += n[t];
    ForEachTokenBranch(t, [&](int node, int bit) { c[node][bit] += n[t]; });
  }
  for (int k = 0; k < 11; ++k) {
    cnt[k][0] = c[k][0];
    cnt[k][1] = c[k][1];
    uint32_t p;
    if (T == 0) {
      p = 128;
      cnt[k][0] = cnt[k][1] = 0;
    } else if (k == 0) {
      p = static_cast<uint32_t>(255ull * c[0][0] / T);
    } else {
      uint32_t tot = c[k][0] + c[k][1];
      p = tot ? static_cast<uint32_t>((255ull * c[k][0] + tot / 2) / tot) : 128;
    }
    p = std::clamp<uint32_t>(p, 1, 254);
    p &= ~1u;
    if (p < 2) p = 1;
    prob[k] = static_cast<uint8_t>(p);
  }
}

inline int64_t Savings(int oldp, int newp, uint32_t c0, uint32_t c1) {
  return static_cast<int64_t>((static_cast<uint64_t>(COST[oldp]) * c0) >> 8) +
         static_cast<int64_t>((static_cast<uint64_t>(COST[255 - oldp]) * c1) >> 8) -
         static_cast<int64_t>((static_cast<uint64_t>(COST[newp]) * c0) >> 8) -
         static_cast<int64_t>((static_cast<uint64_t>(COST[255 - newp]) * c1) >> 8);
}

inline void WriteProbUpdate(BoolEncoder* e, bool send, int u, int value) {
  EncodeBool(e, send, u);
  if (send) EncodeLiteral(e, static_cast<uint32_t>(value >> 1), 7);
}

// The probability a reader takes from a sent value: its 7 high bits doubled, 1 for 0.
inline uint8_t SendFixedValue(int value) { return static_cast<uint8_t>((value >> 1) ? (value >> 1) << 1 : 1); }

// Sends a fixed value for a node (flag 1 and its 7 bits) and answers what the reader takes.
inline uint8_t SendFixed(BoolEncoder* e, int u, int value) {
  WriteProbUpdate(e, true, u, value);
  return SendFixedValue(value);
}

// Resilient inter frame: the same nodes are sent every frame, whatever the savings, and nothing
// else changes, so the probabilities after the header do not depend on the frames before it.
void WriteCoefUpdatesResilientInter(CodecState* s, BoolEncoder* e, const FrameParams& p, const TokenStatistics& st) {
  const auto& dcCounts = p.Huffman ? st.dc_runs : st.dc_all;
  const auto& acCounts = p.Huffman ? st.ac_runs : st.ac_all;
  static constexpr int kDcNodes[2] = {3, 2};
  for (int g = 0; g < 2; ++g) {
    uint8_t ideal[11];
    uint32_t cnt[11][2];
    ComputeTokenProbs(dcCounts[g], ideal, cnt);
    for (int n = 0; n < 11; ++n) {
      const int u = kDcUpdateProbs[g][n];
      if (n < kDcNodes[g])
        s->DcProbs[g][n] = SendFixed(e, u, ideal[n]);
      else
        WriteProbUpdate(e, false, u, 0);
    }
  }
  EncodeBool(e, 0, 128);  // the scan stays
  for (int g = 0; g < 2; ++g)
    for (int n = 0; n < 14; ++n) WriteProbUpdate(e, false, kRunUpdateProbs[g][n], 0);
  // Bands and nodes sent per (context, group), in the order the section walks them.
  static constexpr int kAcBands[3][2] = {{1, 1}, {1, 0}, {1, 0}};
  static constexpr int kAcNodes[3][2] = {{1, 1}, {2, 0}, {1, 0}};
  for (int c = 0; c < 3; ++c)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 6; ++b) {
        uint8_t ideal[11];
        uint32_t cnt[11][2];
        ComputeTokenProbs(acCounts[g][c][b], ideal, cnt);
        for (int n = 0; n < 11; ++n) {
          const int u = kAcUpdateProbs[((c * 2 + g) * 6 + b) * 11 + n];
          if (b < kAcBands[c][g] && n < kAcNodes[c][g])
            s->AcProbs[g][c][b][n] = SendFixed(e, u, ideal[n]);
          else
            WriteProbUpdate(e, false, u, 0);
        }
      }
  derive_dc_context_probs(s);
}

// Resilient key frame after the first: the first frame's coefficient probabilities again.
void WriteCoefUpdatesResilientKey(CodecState* s, const WriterState* w, BoolEncoder* e) {
  uint8_t last[11];
  std::memset(last, 128, sizeof(last));
  auto node = [&](uint8_t* prob, int n, int u, uint8_t saved) {
    const bool send = saved != last[n];
    WriteProbUpdate(e, send, u, saved);
    if (send) last[n] = SendFixedValue(saved);
    *prob = last[n];
  };
  for (int g = 0; g < 2; ++g)
    for (int n = 0; n < 11; ++n) node(&s->DcProbs[g][n], n, kDcUpdateProbs[g][n], w->FirstDcProbs[g][n]);
  std::memcpy(s->RunProbs, kRunDefaults, sizeof(s->RunProbs));
  EncodeBool(e, 0, 128);
  for (int g = 0; g < 2; ++g)
    for (int n = 0; n < 14; ++n) WriteProbUpdate(e, false, kRunUpdateProbs[g][n], 0);
  for (int c = 0; c < 3; ++c)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 6; ++b)
        for (int n = 0; n < 11; ++n)
          node(&s->AcProbs[g][c][b][n], n, kAcUpdateProbs[((c * 2 + g) * 6 + b) * 11 + n], w->FirstAcProbs[g][c][b][n]);
  derive_dc_context_probs(s);
}

void WriteCoefUpdates(CodecState* s, WriterState* w, BoolEncoder* e, const FrameParams& p, const TokenStatistics& st,
                      const uint8_t* PriorBandTable) {
  if (p.ErrorResilient && !p.FirstFrame) {
    if (!p.Key) return WriteCoefUpdatesResilientInter(s, e, p, st);
    if (w->HaveFirstProbs) return WriteCoefUpdatesResilientKey(s, w, e);
  }
  bool key = p.Key;
  const auto& dcCounts = p.Huffman ? st.dc_runs : st.dc_all;
  const auto& acCounts = p.Huffman ? st.ac_runs : st.ac_all;
  uint8_t last[11];
  std::memset(last, 128, sizeof(last));
  for (int g = 0; g < 2; ++g) {
    uint8_t ideal[11];
    uint32_t cnt[11][2];
    ComputeTokenProbs(dcCounts[g], ideal, cnt);
    if (key) std::memcpy(s->DcProbs[g], last, 11);
    for (int n = 0; n < 11; ++n) {
      int u = kDcUpdateProbs[g][n];
      bool send = p.UpdateProbabilities && n != 1 &&
                  Savings(s->DcProbs[g][n], ideal[n], cnt[n][0], cnt[n][1]) >
                      (static_cast<int64_t>(COST[255 - u]) >> 8) + 6;
      WriteProbUpdate(e, send, u, ideal[n]);
      if (send) {
        s->DcProbs[g][n] = ideal[n];
        last[n] = ideal[n];
      }
    }
  }
  if (key) std::memcpy(s->RunProbs, kRunDefaults, sizeof(s->RunProbs));
  bool bandsChanged = std::memcmp(PriorBandTable + 1, s->BandTable + 1, 63) !=
                      0;  // never in resilient frames (no Bands given)
  EncodeBool(e, bandsChanged, 128);
  if (bandsChanged)
    for (int z = 1; z < 64; ++z) {
      bool changed = PriorBandTable[z] != s->BandTable[z];
      EncodeBool(e, changed, kScanUpdateProbs[z]);
      if (changed) EncodeLiteral(e, s->BandTable[z], 4);
    }
  for (int g = 0; g < 2; ++g) {
    uint8_t ideal[14];
    uint32_t c[14][2];
    ComputeRunProbs(st.zero_runs[g], s->RunProbs[g], ideal, c);
    for (int n = 0; n < 14; ++n) {
      int u = kRunUpdateProbs[g][n];
      uint32_t tot = c[n][0] + c[n][1];
      bool send = false;
      int np = s->RunProbs[g][n];
      if (tot && p.UpdateProbabilities) {
        np = ideal[n];
        send = Savings(s->RunProbs[g][n], np, c[n][0], c[n][1]) > (static_cast<int64_t>(COST[255 - u]) >> 8) + 7;
      }
      WriteProbUpdate(e, send, u, np);
      if (send) s->RunProbs[g][n] = static_cast<uint8_t>(np);
    }
  }
  for (int c = 0; c < 3; ++c)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 6; ++b) {
        uint8_t ideal[11];
        uint32_t cnt[11][2];
        ComputeTokenProbs(acCounts[g][c][b], ideal, cnt);
        if (key) std::memcpy(s->AcProbs[g][c][b], last, 11);
        for (int n = 0; n < 11; ++n) {
          int u = kAcUpdateProbs[((c * 2 + g) * 6 + b) * 11 + n];
          bool send = p.UpdateProbabilities && Savings(s->AcProbs[g][c][b][n], ideal[n], cnt[n][0], cnt[n][1]) >
                                                   (static_cast<int64_t>(COST[255 - u]) >> 8) + 6;
          WriteProbUpdate(e, send, u, ideal[n]);
          if (send) {
            s->AcProbs[g][c][b][n] = ideal[n];
            last[n] = ideal[n];
          }
        }
      }
  if (p.ErrorResilient && p.FirstFrame) {
    std::memcpy(w->FirstDcProbs, s->DcProbs, sizeof(w->FirstDcProbs));
    std::memcpy(w->FirstAcProbs, s->AcProbs, sizeof(w->FirstAcProbs));
    w->HaveFirstProbs = true;
  }
  derive_dc_context_probs(s);
}

// ---- Modes and vectors ------------------------------------------------------------------

void WriteProbDelta(BoolEncoder* e, int a) {
  if (a == 0) {
    EncodeBool(e, 0, 205);
    return;
  }
  EncodeBool(e, 1, 205);
  EncodeBool(e, a < 0, 128);
  int m = a < 0 ? -a : a;
  if (m <= 11) {
    EncodeBool(e, 0, 171);
    EncodeBool(e, m == 4, 83);
  } else if (m > 27) {
    EncodeBool(e, 1, 171);
    EncodeBool(e, 1, 199);
    EncodeLiteral(e, static_cast<uint32_t>(m >> 2), 7);
  } else {
    EncodeBool(e, 1, 171);
    EncodeBool(e, 0, 199);
    EncodeBool(e, m == 12, 140);
    if (m >= 13) {
      EncodeBool(e, m == 16, 125);
      if (m > 16) EncodeBool(e, m == 20, 104);
    }
  }
}

uint32_t Bits(uint32_t v) { return (COST[v] + 128) >> 8; }

uint32_t ProbDeltaBits(int a) {
  int m = a < 0 ? -a : a;
  if (m == 0) return 0;
  if (m > 27) return 518;
  if (m <= 11) return m == 4 ? 68 : 69;
  if (m == 12) return 69;
  if (m == 16) return 70;
  return 71;
}

void WriteModeUpdates(CodecState* s, BoolEncoder* e, const FrameParams& p, const uint32_t same[3][10],
                      const uint32_t diff[3][10]) {
  for (int c = 0; c < 3; ++c) {
    auto estimate = [&](const uint8_t(*stats)[2]) {
      uint64_t E = 0;
      // Price of each mode with probabilities derived from these statistics is approximated
      // by the statistics themselves, as the update rule does.
      for (int m = 0; m < 10; ++m) E += Bits(stats[m][0]) * same[c][m] + Bits(stats[m][1]) * diff[c][m];
      return E;
    };
    uint64_t best = UINT64_MAX;
    int bestK = 0;
    for (int k = 0; k < 16; ++k) {
      uint8_t row[10][2];
      std::memcpy(row, kModeRows + (c * 16 + k) * 20, 20);
      uint64_t E = estimate(row);
      if (E < best) best = E, bestK = k;
    }
    uint64_t cur = estimate(s->ModeStats[c]);
    if (p.ErrorResilient || (p.UpdateModeStats && (cur >> 6) > ((best + Bits(81)) >> 6) + 4)) {
      EncodeBool(e, 1, 174);
      EncodeLiteral(e, static_cast<uint32_t>(bestK), 4);
      std::memcpy(s->ModeStats[c], kModeRows + (c * 16 + bestK) * 20, 20);
    } else {
      EncodeBool(e, 0, 174);
    }
    uint64_t t = 1;
    for (int m = 0; m < 10; ++m) t += same[c][m] + diff[c][m];
    int delta[10][2];
    uint8_t cand[10][2];
    uint64_t B = 0;
    for (int m = 0; m < 10; ++m) {
      uint32_t cnt[2] = {same[c][m], diff[c][m]};
      for (int i = 0; i < 2; ++i) {
        int ideal = static_cast<int>((256ull * cnt[i] + t / 2) / t);
        int d = ideal - s->ModeStats[c][m][i];
        d = d / 4 * 4;  // toward zero
        int v = std::clamp(s->ModeStats[c][m][i] + d, 0, 255);
        d = v - s->ModeStats[c][m][i];
        d = d / 4 * 4;
        delta[m][i] = d;
        cand[m][i] = static_cast<uint8_t>(s->ModeStats[c][m][i] + d);
        B += ProbDeltaBits(d);
      }
    }
    uint64_t Enew = estimate(cand), Ein = estimate(s->ModeStats[c]);
    if (p.UpdateModeStats && ((B + Enew + 8) & ~63ull) < (Ein & ~63ull)) {
      EncodeBool(e, 1, 254);
      for (int m = 0; m < 10; ++m)
        for (int i = 0; i < 2; ++i) {
          WriteProbDelta(e, delta[m][i]);
          s->ModeStats[c][m][i] = cand[m][i];
        }
    } else {
      EncodeBool(e, 0, 254);
    }
  }
  BuildModeProbs(s);
}

// One vector component, value less its predictor (within -255..255 as the decision keeps it).
void WriteVectorComponent(const CodecState* s, BoolEncoder* e, int comp, int value, int predictor) {
  const VectorProbSet& p = s->VectorProbs[comp];
  const int d = std::clamp(value - predictor, -255, 255);
  int a = d < 0 ? -d : d;
  if (a >= 8) {
    CodeBool(e, 1, p.LongProb);
    static const int kOrder[7] = {0, 1, 2, 7, 6, 5, 4};
    for (int j : kOrder) CodeBool(e, (a >> j) & 1, p.LongBits[j]);
    if (a & 0xf0) CodeBool(e, (a >> 3) & 1, p.LongBits[3]);
  } else {
    CodeBool(e, 0, p.LongProb);
    const uint8_t* s = p.ShortTree;
    if (a < 4) {
      CodeBool(e, 0, s[0]);
      if (a < 2) {
        CodeBool(e, 0, s[1]);
        CodeBool(e, a, s[2]);
      } else {
        CodeBool(e, 1, s[1]);
        CodeBool(e, a - 2, s[3]);
      }
    } else {
      CodeBool(e, 1, s[0]);
      if (a < 6) {
        CodeBool(e, 0, s[4]);
        CodeBool(e, a - 4, s[5]);
      } else {
        CodeBool(e, 1, s[4]);
        CodeBool(e, a - 6, s[6]);
      }
    }
  }
  if (a) CodeBool(e, d < 0, p.SignProb);
}

// The ideal vector probabilities and their branch counts from the frame's histograms of coded
// vector differences, items in update order per component: LongProb, SignProb, ShortTree[7],
// LongBits[8]. An item without counts this frame keeps those of the last frame that had some.
void ComputeVectorProbs(WriterState* w, const int (*hist)[511]) {
  for (int comp = 0; comp < 2; ++comp) {
    uint32_t c[17][2] = {};
    for (int d = -255; d <= 255; ++d) {
      uint32_t n = static_cast<uint32_t>(hist[comp][d + 255]);
      if (!n) continue;
      int a = d < 0 ? -d : d;
      if (a < 8) {
        c[0][0] += n;
        c[2][a >= 4] += n;
        if (a < 4) {
          c[3][a >= 2] += n;
          if (a < 2)
            c[4][a] += n;
          else
            c[5][a - 2] += n;
        } else {
          c[6][a >= 6] += n;
          if (a < 6)
            c[7][a - 4] += n;
          else
            c[8][a - 6] += n;
        }
      } else {
        c[0][1] += n;
        for (int k = 0; k < 8; ++k) c[9 + k][(a >> k) & 1] += n;
      }
      if (d > 0) c[1][0] += n;
      if (d < 0) c[1][1] += n;
    }
    for (int i = 0; i < 17; ++i) {
      uint32_t tot = c[i][0] + c[i][1];
      if (tot) {
        int v = static_cast<int>(255ull * c[i][0] / tot) & ~1;
        w->VecIdeal[comp][i] = static_cast<uint8_t>(v ? v : 1);
        w->VecCounts[comp][i][0] = c[i][0];
        w->VecCounts[comp][i][1] = c[i][1];
      }
    }
  }
}

// The error-resilient update section: long/short and sign always, from this frame's counts (or
// the last that had some); the trees never change, so they stay at their key-frame values.
void WriteVectorUpdatesResilient(CodecState* s, const WriterState* w, BoolEncoder* e) {
  for (int comp = 0; comp < 2; ++comp) {
    VectorProbSet& v = s->VectorProbs[comp];
    for (int i = 0; i < 2; ++i) {
      uint8_t* prob = i == 0 ? &v.LongProb : &v.SignProb;
      const int ideal = w->VecIdeal[comp][i] ? w->VecIdeal[comp][i] : *prob;
      *prob = SendFixed(e, kVectorUpdateProbs[comp][i], ideal);
    }
  }
  for (int comp = 0; comp < 2; ++comp)
    for (int n = 0; n < 7; ++n) WriteProbUpdate(e, false, kVectorUpdateProbs[comp][2 + n], 0);
  for (int comp = 0; comp < 2; ++comp)
    for (int n = 0; n < 8; ++n) WriteProbUpdate(e, false, kVectorUpdateProbs[comp][9 + n], 0);
}

// The normal update section: each item updated where its ideal probability saves more than the
// update costs on the frame's counts.
void WriteVectorUpdates(CodecState* s, WriterState* w, BoolEncoder* e, const FrameParams& p) {
  auto item = [&](int comp, int i, uint8_t* prob) {
    int u = kVectorUpdateProbs[comp][i];
    uint32_t c0 = w->VecCounts[comp][i][0], c1 = w->VecCounts[comp][i][1];
    int np = w->VecIdeal[comp][i];
    bool send = false;
    if (p.UpdateVectorProbs && (c0 + c1) && np) {
      int64_t lhs = static_cast<int64_t>(Bits(255 - u)) - static_cast<int64_t>(Bits(u)) + 6;
      int64_t rhs = static_cast<int64_t>(c0 * static_cast<uint64_t>(COST[*prob]) / 256 +
                                         c1 * static_cast<uint64_t>(COST[255 - *prob]) / 256) -
                    static_cast<int64_t>(c0 * static_cast<uint64_t>(COST[np]) / 256 +
                                         c1 * static_cast<uint64_t>(COST[255 - np]) / 256);
      send = lhs < rhs;
    }
    EncodeBool(e, send, u);
    if (send) {
      EncodeLiteral(e, static_cast<uint32_t>(np >> 1), 7);
      *prob = static_cast<uint8_t>(np);
    }
  };
  for (int comp = 0; comp < 2; ++comp) {
    item(comp, 0, &s->VectorProbs[comp].LongProb);
    item(comp, 1, &s->VectorProbs[comp].SignProb);
  }
  for (int comp = 0; comp < 2; ++comp)
    for (int n = 0; n < 7; ++n) item(comp, 2 + n, &s->VectorProbs[comp].ShortTree[n]);
  for (int comp = 0; comp < 2; ++comp)
    for (int n = 0; n < 8; ++n) item(comp, 9 + n, &s->VectorProbs[comp].LongBits[n]);
}

void WriteMode(CodecState* s, BoolEncoder* e, int prev, int mode, int ctx) {
  if (mode == prev) {
    EncodeBool(e, 1, s->SameProb[ctx][prev]);
    return;
  }
  EncodeBool(e, 0, s->SameProb[ctx][prev]);
  const uint8_t* t = s->ModeTree[ctx][prev];
  switch (mode) {
    case 0:
    case 2:
    case 3:
    case 4:
      EncodeBool(e, 0, t[0]);
      if (mode == 0 || mode == 2) {
        EncodeBool(e, 0, t[1]);
        EncodeBool(e, mode == 2, t[3]);
      } else {
        EncodeBool(e, 1, t[1]);
        EncodeBool(e, mode == 4, t[4]);
      }
      break;
    case 1:
    case 7:
      EncodeBool(e, 1, t[0]);
      EncodeBool(e, 0, t[2]);
      EncodeBool(e, mode == 7, t[5]);
      break;
    case 5:
    case 6:
      EncodeBool(e, 1, t[0]);
      EncodeBool(e, 1, t[2]);
      EncodeBool(e, 0, t[6]);
      EncodeBool(e, mode == 6, t[7]);
      break;
    default:
      EncodeBool(e, 1, t[0]);
      EncodeBool(e, 1, t[2]);
      EncodeBool(e, 1, t[6]);
      EncodeBool(e, mode == 9, t[8]);
      break;
  }
}

// Codes one token of a block: p holds the probabilities of nodes 0 to 4 (the DC context's, or
// the row of the token's coding index and context), p5 those of the later nodes; prev is the
// token before it (-1 at the DC), whose zero lets a later token leave node 0 out. Returns false
// at the end of the block.
inline bool WriteBoolToken(const CodecState* s, BoolEncoder* e, BoolWindow& w, const TokenRecord& k, const uint8_t* p,
                           const uint8_t* p5, int& prev) {
  const int i = k.index;
  const bool skipN0 = i > 1 && prev == 0;
  const int tok = k.tok;
  // Nodes 0..4 from p, 5..10 from p5.
  auto put = [&](int node, int bit) { EncodeBool(e, w, bit, node < 5 ? p[node] : p5[node]); };
  if (tok == kEndOfBlockToken) {
    ForEachTokenBranch(tok, put);
    return false;
  }
  if (tok == kZeroToken) {
    if (i == 0) {
      put(0, 0);
    } else {
      ForEachTokenBranch(tok, put);
      const uint8_t* R = s->RunProbs[i >= 6 ? 1 : 0];
      ForEachRunBranch(k.value, [&](int node, int bit) { EncodeBool(e, w, bit, R[node]); });
    }
    prev = 0;
    return true;
  }
  if (!skipN0) put(0, 1);
  ForEachValueBranch(tok, put);
  const int a = k.value < 0 ? -k.value : k.value;
  if (tok >= 5) {
    const int c = tok - 5;
    const int x = a - kCatBase[c];
    for (int b = kCatBits[c] - 1, j = 0; b >= 0; --b, ++j) EncodeBool(e, w, (x >> b) & 1, kCatProbs[c][j]);
  }
  EncodeBool(e, w, k.value < 0, 128);
  prev = tok;
  return true;
}

// Flattened: the tree walks and their decisions inline into one loop (the compiler otherwise
// leaves the value tree a call per token).
// w holds e's state.
[[gnu::flatten]] void WriteBoolTokens(const CodecState* s, BoolEncoder* e, BoolWindow& w, const BlockTokens& bt,
                                      int g) {
  // The DC is coded in the context of its neighbours' non-zero DCs, as the block's record holds them.
  const uint8_t* p = s->DcContextProbs[g][bt.above_nonzero + bt.left_nonzero];
  const uint8_t* p5 = s->DcProbs[g];
  const uint8_t* const acBase = s->AcProbs[g][0][0];
  int prev = -1;
  for (const TokenRecord& k : bt) {
    if (k.index > 0) p = p5 = acBase + k.row * 11;
    if (!WriteBoolToken(s, e, w, k, p, p5, prev)) break;
  }
}

void PutRunCount(BitWriter* bw, int n) {
  if (n <= 2)
    PutBits(bw, static_cast<uint32_t>(n - 1), 2);
  else if (n <= 6)
    PutBits(bw, 0x8u | static_cast<uint32_t>(n - 3), 4);
  else if (n <= 10)
    PutBits(bw, 0x18u | static_cast<uint32_t>(n - 7), 5);
  else
    PutBits(bw, (0x7u << 6) | static_cast<uint32_t>(n - 11), 9);
}

inline void PutSymbol(BitWriter* bw, const HuffmanTree& t, int sym) { PutBits(bw, t.Code[sym], t.Length[sym]); }

inline void PutValueBits(BitWriter* bw, int tok, int v) {
  int a = v < 0 ? -v : v;
  if (tok >= 5) PutBits(bw, static_cast<uint32_t>(a - kCatBase[tok - 5]), kCatBits[tok - 5]);
  PutBits(bw, v < 0, 1);
}

// Predicts the DC values, tokenizes every block and gathers the token, mode and vector
// statistics and the neighbouring vectors of the frame into w->Analysis.
void AnalyseFrame(CodecState* s, WriterState* w, const FrameParams& p, const std::vector<MacroblockCode>& mbs) {
  const int rows = s->FrameHeight / 16, cols = s->FrameWidth / 16;
  WriterAnalysis& an = w->Analysis;
  uint8_t invScan[64];
  InverseScan(s, invScan);
  bool zigzag = true;
  for (int k = 0; k < 64; ++k) zigzag = zigzag && invScan[k] == k;
  const size_t nblocks = mbs.size() * 6;
  if (w->Blocks.size() < nblocks) w->Blocks.resize(nblocks);
  if (w->Tokens.size() < nblocks * kMaxTokensPerBlock) w->Tokens.resize(nblocks * kMaxTokensPerBlock);
  if (an.Near.size() < mbs.size() * 2) an.Near.resize(mbs.size() * 2);
  BlockTokens* blocks = w->Blocks.data();
  TokenRecord* tokenOut = w->Tokens.data();
  TokenStatistics& st = an.St;
  std::memset(&st, 0, sizeof(st));
  std::memset(an.VecHist, 0, sizeof(an.VecHist));
  std::memset(an.Same, 0, sizeof(an.Same));
  std::memset(an.Diff, 0, sizeof(an.Diff));
  auto& vecHist = an.VecHist;
  ResetAboveContext(s);
  int prevMode = 0;
  for (int r = 0; r < rows; ++r) {
    ResetLeftContext(s);
    for (int c = 0; c < cols; ++c) {
      const MacroblockCode& mb = mbs[r * cols + c];
      int ref = REF_OF_MODE[mb.Mode];
      if (!p.Key) {
        const int i = r * cols + c;
        NearVectors* near = &an.Near[2 * i];
        const NearVectors& nv = near[0] = p.Near ? p.Near[2 * i] : FindNearVectors(s, r + 3, c + 3, 1);
        (mb.Mode == prevMode ? an.Same : an.Diff)[nv.Context][mb.Mode]++;
        prevMode = mb.Mode;
        auto addVec = [&](MotionVector v, const NearVectors& n) {
          MotionVector pred = n.NearestIndex < 2 ? n.Nearest : MotionVector{};
          int dx = std::clamp(v.x - pred.x, -255, 255), dy = std::clamp(v.y - pred.y, -255, 255);
          vecHist[0][dx + 255]++;
          vecHist[1][dy + 255]++;
        };
        if (mb.Mode == 2) addVec(mb.Vectors[0], nv);
        if (mb.Mode == 6)
          addVec(mb.Vectors[0], near[1] = p.Near ? p.Near[2 * i + 1] : FindNearVectors(s, r + 3, c + 3, 2));
        if (mb.Mode == 7)
          for (int b = 0; b < 4; ++b)
            if (mb.BlockMode[b] == 2) addVec(mb.Vectors[b], nv);
      }
      for (int b = 0; b < 6; ++b) {
        DcContext* A = b < 4 ? &s->AboveY[2 * c + (b & 1) + 4] : (b == 4 ? &s->AboveU[c + 4] : &s->AboveV[c + 4]);
        DcContext* L = &s->Left[b < 4 ? (b >> 1) : b - 2];
        int plane = b < 4 ? 0 : b - 3;
        const int pred = PredictDc(*A, *L, s->LastDc[plane][ref], ref);
        int diffDc = static_cast<int16_t>(mb.Levels[b][0] - pred);
        // A difference beyond the token range cannot be coded; such levels never come from
        // the quantiser (at most 2040 in magnitude).
        diffDc = std::clamp(diffDc, -2114, 2114);
        RecordDc(A, L, &s->LastDc[plane][ref], ref, static_cast<int16_t>(pred + diffDc));
        BlockTokens& bt = blocks[(r * cols + c) * 6 + b];
        tokenOut += tokenize_block(s, invScan, zigzag, mb.Levels[b], diffDc, tokenOut, &bt, b < 4 ? 0 : 1, &st);
      }
    }
  }
  an.Valid = true;
  an.Mbs = mbs.data();
  an.MbCount = mbs.size();
  an.Key = p.Key;
  an.Version = p.Version;
  std::memcpy(an.Scan, s->Scan, 64);
}

// Bits of n symbols counts[0..n) under their own distribution (each costed at COST of its
// share, the share held within 1..maxShare of 255), plus extra[t] raw bits each when given;
// price[t] (unless null) gets each symbol's cost in 1/64 bit: at least 1 with raw bits, else as
// it comes. A distribution with no symbols leaves price alone, or sets every entry to
// `unseen`.
uint64_t EntropyBits(const uint32_t* counts, int n, uint32_t maxShare, const uint8_t* extra, uint32_t* price,
                     bool keepUnseen, uint32_t unseen) {
  uint64_t total = 0, bits = 0;
  for (int t = 0; t < n; ++t) total += counts[t];
  if (total == 0) {
    if (price && !keepUnseen)
      for (int t = 0; t < n; ++t) price[t] = unseen;
    return 0;
  }
  for (int t = 0; t < n; ++t) {
    const uint64_t c = counts[t];
    const uint32_t share = static_cast<uint32_t>(std::clamp<uint64_t>(c * 255 / total, 1, maxShare));
    if (price) price[t] = extra ? std::max<uint32_t>(1, COST[share] >> 2) : COST[share] >> 2;
    if (!c) continue;
    bits += (c * COST[share]) >> 8;
    if (extra) bits += c * extra[t];
  }
  return bits;
}

}  // namespace

uint32_t estimate_token_bits(const TokenStatistics& st, TokenCosts* costs) {
  uint64_t bits = 0;
  for (int g = 0; g < 2; ++g) {
    bits += EntropyBits(st.dc_all[g], 12, 254, kExtraBits, costs->dc_cost[g], false, 256);
    for (int ctx = 0; ctx < 3; ++ctx)
      for (int band = 0; band < 6; ++band)
        bits += EntropyBits(st.ac_all[g][ctx][band], 12, 254, kExtraBits, costs->ac_cost[ctx][g][band], false, 256);
  }
  for (int group = 0; group < 2; ++group)
    bits += EntropyBits(st.zero_runs[group], 64, 255, nullptr, costs->run_cost[group], true, 0);
  return static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX));
}

uint32_t VectorComponentCost(const CodecState* s, int comp, int delta) {
  BoolEncoder e;
  e.CostOnly = 1;
  WriteVectorComponent(s, &e, comp, delta, 0);
  return e.CostBits;
}

void ApplyFilterFields(CodecState* s, const FrameParams& p) {
  if (!p.Key) s->LoopFilter = p.Profile ? p.LoopFilter : 0;
  if (p.Profile == 0) {
    s->FilterMode = 0;
    s->FilterSelection = 14;
  } else {
    s->FilterMode = p.FilterMode;
    s->VarianceThreshold = p.Version <= 7 ? p.VarianceThreshold << 5 : p.VarianceThreshold;
    s->MaxVectorLength = p.MaxVectorLength;
    s->FilterSelection = p.Version > 7 ? p.FilterSelection : 16;
  }
}

namespace {

// Huffman coding: the runs of zero DCs and of blocks without AC, per plane group in coding
// order (each written with the run's first block), and the token counts the trees are built
// from, the tokens a run covers left out.
void CountHuffmanRuns(BlockTokens* blocks, size_t mbCount, TokenStatistics& st) {
  // Run lengths of zero DCs and of blocks without AC, per plane group in coding order.
  for (int g = 0; g < 2; ++g) {
    // The group's blocks in coding order: four luma or two chroma blocks per macroblock.
    const size_t per = g == 0 ? 4 : 2, base = g == 0 ? 0 : 4, count = mbCount * per;
    auto seq = [&](size_t i) { return &blocks[(i / per) * 6 + base + i % per]; };
    // A run of blocks with the flag (at most 74) is counted at its first block.
    auto runs = [&](bool BlockTokens::*flag, int BlockTokens::*run) {
      for (size_t i = 0; i < count;) {
        if (!(seq(i)->*flag)) {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < count && seq(j)->*flag && j - i < 74) ++j;
        seq(i)->*run = static_cast<int>(j - i);
        i = j;
      }
    };
    runs(&BlockTokens::dcZero, &BlockTokens::dcRun);
    runs(&BlockTokens::noAc, &BlockTokens::eobRun);
    for (size_t i = 0; i < count; ++i) {
      const BlockTokens* bt = seq(i);
      int ctx = 0;
      for (const TokenRecord& k : *bt) {
        if (k.index == 0) {
          if (!bt->dcZero || bt->dcRun) st.dc_runs[g][k.tok]++;
          ctx = CONTEXT_OF[k.tok];
          continue;
        }
        if (k.tok == 11 && k.index == 1) {
          if (bt->eobRun) st.ac_runs[g][ctx][BAND[1]][11]++;
          break;
        }
        st.ac_runs[g][ctx][BAND[k.index]][k.tok]++;
        ctx = CONTEXT_OF[k.tok];
      }
    }
  }
}

// The header fields in the first partition: a key frame's size and scaling, an inter frame's
// golden refresh, the loop and prediction filters (an inter frame's only when they change),
// and the token coding.
void WriteFrameHeader(WriterState* w, BoolEncoder* e1, const FrameParams& p, int rows, int cols) {
  if (p.Key) {
    int dr = p.DisplayMbRows ? p.DisplayMbRows : rows;
    int dc = p.DisplayMbCols ? p.DisplayMbCols : cols;
    EncodeLiteral(e1, static_cast<uint32_t>(rows), 8);
    EncodeLiteral(e1, static_cast<uint32_t>(cols), 8);
    EncodeLiteral(e1, static_cast<uint32_t>(dr), 8);
    EncodeLiteral(e1, static_cast<uint32_t>(dc), 8);
    EncodeLiteral(e1, static_cast<uint32_t>(p.ScalingMode & 3), 2);
  } else {
    EncodeBool(e1, p.GoldenRefresh, 128);
  }
  auto writeFilterBlock = [&] {
    if (p.FilterMode == 2) {
      EncodeBool(e1, 1, 128);
      EncodeLiteral(e1, static_cast<uint32_t>(p.VarianceThreshold & 31), 5);
      EncodeLiteral(e1, static_cast<uint32_t>(p.MaxVectorLength & 7), 3);
    } else {
      EncodeBool(e1, 0, 128);
      EncodeBool(e1, 0, 128);
    }
    if (p.Version > 7) EncodeLiteral(e1, static_cast<uint32_t>(p.FilterSelection & 15), 4);
    w->SentFilterMode = p.FilterMode;
    w->SentVariance = p.VarianceThreshold;
    w->SentMaxVector = p.MaxVectorLength;
    w->SentSelection = p.FilterSelection;
  };
  if (p.Profile != 0) {
    if (p.Key) {
      writeFilterBlock();
    } else {
      EncodeBool(e1, p.LoopFilter != 0, 128);
      if (p.LoopFilter) EncodeBool(e1, p.LoopFilter == 3, 128);
      if (p.Version > 7) {
        bool changed = p.FilterMode != w->SentFilterMode || p.VarianceThreshold != w->SentVariance ||
                       p.MaxVectorLength != w->SentMaxVector || p.FilterSelection != w->SentSelection;
        EncodeBool(e1, changed, 128);
        if (changed) writeFilterBlock();
      }
    }
  }
  EncodeBool(e1, p.Huffman, 128);
}

// A new vector, x then y, against the predictor the decoder takes from the candidates of the
// mode's reference picture: their nearest vector when it lies directly above or to the left,
// else (0, 0).
void WriteVector(CodecState* s, BoolEncoder* e, MotionVector v, const NearVectors& n) {
  const MotionVector pred = n.NearestIndex < 2 ? n.Nearest : MotionVector{};
  WriteVectorComponent(s, e, 0, v.x, pred.x);
  WriteVectorComponent(s, e, 1, v.y, pred.y);
}

// A four-vector macroblock's luma block mode: two literal bits, modes 2, 3 and 4 giving 1, 2
// and 3, any other 0.
void WriteBlockMode(BoolEncoder* e, int blockMode) {
  EncodeLiteral(e, blockMode == 2 ? 1 : blockMode == 3 ? 2 : blockMode == 4 ? 3 : 0, 2);
}

// A macroblock's mode (after the previous macroblock's) and its new vectors, each against the
// predicted vector of its reference picture (near: the previous and the golden picture's).
void WriteMacroblockMode(CodecState* s, BoolEncoder* e1, const MacroblockCode& mb, const NearVectors* near,
                         int* prevMode) {
  const NearVectors& nv = near[0];
  WriteMode(s, e1, *prevMode, mb.Mode, nv.Context);
  *prevMode = mb.Mode;
  if (mb.Mode == 2) WriteVector(s, e1, mb.Vectors[0], nv);
  if (mb.Mode == 6) WriteVector(s, e1, mb.Vectors[0], near[1]);
  if (mb.Mode == 7) {
    for (int b = 0; b < 4; ++b) WriteBlockMode(e1, mb.BlockMode[b]);
    for (int b = 0; b < 4; ++b)
      if (mb.BlockMode[b] == 2) WriteVector(s, e1, mb.Vectors[b], nv);
  }
}

// A block's Huffman-coded tokens: its DC unless a zero-DC run covers it, its AC tokens unless
// an end-of-block run covers them, and the run counts a run's first block carries.
void WriteHuffmanBlock(BitWriter* bw, const BlockTokens& bt, const HuffmanTree& dcT, const HuffmanTree runT[2],
                       const HuffmanTree (*acT)[4], int* dcRunLeft, int* eobRunLeft) {
  int ctx = 0;
  size_t k = 0;
  const TokenRecord& dct = bt[0];
  if (*dcRunLeft > 0) {
    --*dcRunLeft;
  } else if (bt.dcZero) {
    PutSymbol(bw, dcT, 0);
    PutRunCount(bw, bt.dcRun);
    *dcRunLeft = bt.dcRun - 1;
  } else {
    PutSymbol(bw, dcT, dct.tok);
    PutValueBits(bw, dct.tok, dct.value);
  }
  ctx = CONTEXT_OF[dct.tok];
  k = 1;
  if (*eobRunLeft > 0) {
    --*eobRunLeft;
    return;
  }
  for (; k < bt.size(); ++k) {
    const TokenRecord& t = bt[k];
    int band = std::min<int>(BAND[t.index], 3);
    PutSymbol(bw, acT[ctx][band], t.tok);
    if (t.tok == 11) {
      if (t.index == 1) {
        PutRunCount(bw, bt.eobRun);
        *eobRunLeft = bt.eobRun - 1;
      }
      break;
    }
    if (t.tok == 0) {
      int run = t.value;
      if (run <= 8) {
        PutSymbol(bw, runT[t.index >= 6], run - 1);
      } else {
        PutSymbol(bw, runT[t.index >= 6], 8);
        PutBits(bw, static_cast<uint32_t>(run - 9), 6);
      }
    } else {
      PutValueBits(bw, t.tok, t.value);
    }
    ctx = CONTEXT_OF[t.tok];
  }
}

// The Huffman trees and codes of all 40 tables from the frame's updated probabilities.
void BuildHuffmanCodes(CodecState* s) {
  HuffmanTables* const h = s->HuffmanRecord;
  uint32_t f[12];
  for (int g = 0; g < 2; ++g) {
    TokenFrequencies(s->DcProbs[g], f);
    BuildHuffmanTree(&h->DcTree[g], f, 12);
    RunFrequencies(s->RunProbs[g], f);
    BuildHuffmanTree(&h->RunTree[g], f, 9);
    for (int c = 0; c < 3; ++c)
      for (int b = 0; b < 4; ++b) {
        TokenFrequencies(s->AcProbs[g][c][b], f);
        BuildHuffmanTree(&h->AcTree[g][c][b], f, 12);
      }
  }
}

}  // namespace

int WriteFrame(CodecState* s, WriterState* w, const FrameParams& p, const std::vector<MacroblockCode>& mbs,
               uint8_t* out, int capacity) {
  const int rows = s->FrameHeight / 16, cols = s->FrameWidth / 16;
  if (static_cast<int>(mbs.size()) != rows * cols || capacity < 8) return -1;
  s->FrameType = p.Key ? 0 : 1;
  s->QIndex = p.QIndex;
  s->Version = p.Version;
  s->Profile = p.Profile;
  s->HuffmanTokens = p.Huffman;
  s->GoldenRefresh = p.GoldenRefresh;
  const bool sep = p.SeparatePartitions || p.Profile == 0 || p.Huffman;
  s->SeparatePartitions = sep;
  // Key-frame defaults for the modes, vectors and band table; probabilities follow below.
  if (p.Key) SetKeyFrameDefaults(s);
  uint8_t PriorBandTable[64];
  std::memcpy(PriorBandTable, s->BandTable, 64);
  if (p.Bands) {
    for (int z = 1; z < 64; ++z) s->BandTable[z] = p.Bands[z] & 15;
    build_scan_order(s);
  }

  // DC prediction and tokenization in coding order, unless the last call derived the same.
  WriterAnalysis& an = w->Analysis;
  const bool reuse = p.ReuseTokens && an.Valid && an.Mbs == mbs.data() && an.MbCount == mbs.size() && an.Key == p.Key &&
                     an.Version == p.Version && std::memcmp(an.Scan, s->Scan, 64) == 0;
  if (!reuse) {
    AnalyseFrame(s, w, p, mbs);
    w->TokenBits = estimate_token_bits(an.St, &w->Costs);  // reused tokens keep the estimate made with them
  }
  if (p.EstimateOnly) return kNotWritten;
  BlockTokens* blocks = w->Blocks.data();
  TokenStatistics& st = an.St;
  std::memset(st.dc_runs, 0, sizeof(st.dc_runs));
  std::memset(st.ac_runs, 0, sizeof(st.ac_runs));
  const NearVectors* nears = an.Near.data();
  if (p.Huffman) CountHuffmanRuns(blocks, mbs.size(), st);

  // Layout.
  const int first = (p.Key ? 2 : 1) + (sep ? 2 : 0);
  BoolEncoder e1;
  StartBoolEncoder(&e1, out + first, capacity - first);
  out[0] = static_cast<uint8_t>(((p.Key ? 0 : 1) << 7) | ((p.QIndex & 63) << 1) | (sep ? 1 : 0));
  if (p.Key) out[1] = static_cast<uint8_t>(((p.Version & 31) << 3) | ((p.Profile & 3) << 1));
  WriteFrameHeader(w, &e1, p, rows, cols);
  ApplyFilterFields(s, p);

  if (!p.Key) {
    WriteModeUpdates(s, &e1, p, an.Same, an.Diff);
    ComputeVectorProbs(w, an.VecHist);
    if (p.ErrorResilient)
      WriteVectorUpdatesResilient(s, w, &e1);
    else
      WriteVectorUpdates(s, w, &e1, p);
  }
  WriteCoefUpdates(s, w, &e1, p, st, PriorBandTable);

  // TokenRecord writer.
  if (w->TokenPartition.size() < static_cast<size_t>(capacity)) w->TokenPartition.resize(capacity);
  BoolEncoder e2;
  BitWriter bw;
  StartBoolEncoder(&e2, w->TokenPartition.data(), capacity);
  StartBitWriter(&bw, w->TokenPartition.data(), capacity);
  BoolEncoder* te = sep ? &e2 : &e1;
  // (A record taken here when the state's owner took none.)
  if (p.Huffman && !s->HuffmanRecord && AllocateHuffmanRecord(s) != 0) return -1;
  HuffmanTables* const h = p.Huffman ? s->HuffmanRecord : nullptr;
  if (p.Huffman) BuildHuffmanCodes(s);
  int dcRunLeft[2] = {}, eobRunLeft[2] = {};
  ResetAboveContext(s);
  int prevMode = 0;
  // The token coder's state stays in registers over the frame when it codes a partition of its
  // own, rather than going to memory and back around every block (a wait on the chain from one
  // decision to the next); sharing the first partition's coder, it is handed over around the
  // modes.
  BoolWindow tw(te);
  for (int r = 0; r < rows; ++r) {
    ResetLeftContext(s);
    for (int c = 0; c < cols; ++c) {
      const MacroblockCode& mb = mbs[r * cols + c];
      if (!p.Key) {
        if (!sep) tw.StoreTo(te);
        WriteMacroblockMode(s, &e1, mb, &nears[2 * (r * cols + c)], &prevMode);
        if (!sep) tw = BoolWindow(te);
      }
      for (int b = 0; b < 6; ++b) {
        BlockTokens& bt = blocks[(r * cols + c) * 6 + b];
        int g = b < 4 ? 0 : 1;
        if (!p.Huffman) {
          DcContext* A = b < 4 ? &s->AboveY[2 * c + (b & 1) + 4] : (b == 4 ? &s->AboveU[c + 4] : &s->AboveV[c + 4]);
          DcContext* L = &s->Left[s->Blocks[b].LeftDc];
          bt.above_nonzero = A->NonZero;
          bt.left_nonzero = L->NonZero;
          WriteBoolTokens(s, te, tw, bt, g);
          A->NonZero = L->NonZero = bt.dcZero ? 0 : 1;
          continue;
        }
        WriteHuffmanBlock(&bw, bt, h->DcTree[g], h->RunTree, h->AcTree[g], &dcRunLeft[g], &eobRunLeft[g]);
      }
    }
  }
  tw.StoreTo(te);
  FlushBoolEncoder(&e1);
  if (e1.Overflow) return -1;
  int size;
  if (sep) {
    int tlen;
    if (p.Huffman) {
      FlushBitWriter(&bw);
      if (bw.Overflow) return -1;
      tlen = bw.Pos;
    } else {
      FlushBoolEncoder(&e2);
      if (e2.Overflow) return -1;
      tlen = e2.Pos;
    }
    int offset = e1.Pos + 4;
    if (offset > 0xffff) return -2;
    if (offset + tlen > capacity) return -1;
    int hdr = p.Key ? 2 : 1;
    out[hdr] = static_cast<uint8_t>(offset >> 8);
    out[hdr + 1] = static_cast<uint8_t>(offset);
    for (int i = first + e1.Pos; i < offset; ++i) out[i] = 0;  // the unused byte of inter frames
    std::memcpy(out + offset, w->TokenPartition.data(), tlen);
    size = offset + tlen;
  } else {
    size = first + e1.Pos;
  }
  s->PartitionOffset = sep ? (size) : 0;
  return size;
}

}  // namespace vtl::vp6
