#include "common/codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream/huffman.h"

namespace vtl::vp6 {

namespace {

// Six blocks of 64 int16, 32-byte aligned; null when memory runs out.
int16_t* AllocateSixBlocks() { return static_cast<int16_t*>(std::aligned_alloc(32, 6 * 64 * sizeof(int16_t))); }

}  // namespace

int AllocateBlockArrays(CodecState* s) {
  FreeBlockArrays(s);
  s->CoefBuffer = AllocateSixBlocks();
  if (!s->CoefBuffer) return 0;
  try {
    s->ModeMap.assign(s->MbCount, 1);
    s->VectorMap.assign(s->MbCount, MotionVector{});
    s->AboveY.assign(s->BlocksAcross + 8, DcContext{});
    s->AboveU.assign(s->BlocksAcross / 2 + 8, DcContext{});
    s->AboveV.assign(s->BlocksAcross / 2 + 8, DcContext{});
  } catch (...) {
    FreeBlockArrays(s);
    return 0;
  }
  for (int b = 0; b < 6; ++b) s->Blocks[b].Coefficients = s->CoefBuffer + 64 * b;
  return 1;
}

void FreeBlockArrays(CodecState* s) {
  std::free(s->CoefBuffer);
  s->CoefBuffer = nullptr;
  for (BlockDescriptor& d : s->Blocks) d.Coefficients = nullptr;
  for (auto* v : {&s->AboveY, &s->AboveU, &s->AboveV}) std::vector<DcContext>().swap(*v);
  std::vector<MotionVector>().swap(s->VectorMap);
  std::vector<int8_t>().swap(s->ModeMap);
}

void SetupBlockDescriptors(CodecState* s) {
  for (int b = 0; b < 6; ++b) {
    BlockDescriptor& d = s->Blocks[b];
    const bool luma = b < 4;
    d.Coefficients = s->CoefBuffer ? s->CoefBuffer + 64 * b : nullptr;
    d.Residual = s->ResidualBuffer ? s->ResidualBuffer + 64 * b : nullptr;
    d.VectorShift = luma ? 2 : 3;
    d.FractionMask = luma ? 3 : 7;
    d.Pitch = luma ? s->YStride : s->UVStride;
    d.SourcePitch = luma ? s->FrameWidth : s->FrameWidth / 2;
    d.LeftDc = luma ? b >> 1 : b - 2;
    d.LastDcGroup = luma ? 0 : b - 3;
  }
  if (s->CoefBuffer) std::memset(s->CoefBuffer, 0, 6 * 64 * sizeof(int16_t));
}

int AllocateBlockBuffers(CodecState* s) {
  FreeBlockBuffers(s);
  s->ResidualBuffer = AllocateSixBlocks();
  s->PredictionBuffer = static_cast<int16_t*>(std::aligned_alloc(32, 64 * sizeof(int16_t)));
  s->FetchArea = static_cast<uint8_t*>(std::aligned_alloc(32, 2304));
  if (!s->ResidualBuffer || !s->PredictionBuffer || !s->FetchArea) {
    FreeBlockBuffers(s);
    return -1;
  }
  std::memset(s->FetchArea, 0, 2304);
  for (int b = 0; b < 6; ++b) s->Blocks[b].Residual = s->ResidualBuffer + 64 * b;
  return 0;
}

void FreeBlockBuffers(CodecState* s) {
  std::free(s->ResidualBuffer);
  std::free(s->FetchArea);
  std::free(s->PredictionBuffer);
  s->ResidualBuffer = s->PredictionBuffer = nullptr;
  s->FetchArea = nullptr;
  for (BlockDescriptor& d : s->Blocks) d.Residual = nullptr;
}

int AllocateHuffmanRecord(CodecState* s) {
  FreeHuffmanRecord(s);
  s->HuffmanRecord = new (std::nothrow) HuffmanTables;
  return s->HuffmanRecord ? 0 : -1;
}

void FreeHuffmanRecord(CodecState* s) {
  delete s->HuffmanRecord;
  s->HuffmanRecord = nullptr;
}

int AllocateFrameBuffers(CodecState* s) {
  FrameBuffer* pics[3] = {&s->NewFrame, &s->GoldenFrame, &s->LastFrame};
  for (FrameBuffer* fb : pics) {
    if (AllocateFrameBuffer(fb, s->FrameWidth, s->FrameHeight, kBorder) != 0) {
      FreeFrameBuffers(s);
      return 0;
    }
    ClearFrameBuffer(fb);
    ExtendBorders(fb);
  }
  return 1;
}

void FreeFrameBuffers(CodecState* s) {
  FreeFrameBuffer(&s->NewFrame);
  FreeFrameBuffer(&s->LastFrame);
  FreeFrameBuffer(&s->GoldenFrame);
}

int SetupFrameGeometry(CodecState* s) {
  int w = s->FrameWidth, h = s->FrameHeight;
  if (w <= 0 || h <= 0 || (w & 15) || (h & 15)) return -1;
  s->YStride = w + 2 * kBorder;
  s->UVStride = s->YStride / 2;
  s->YPixels = w * h;
  s->UVPixels = s->YPixels / 4;
  s->BlocksDown = h / s->BlockHeight;
  s->BlocksAcross = w / s->BlockWidth;
  s->YBlocks = s->BlocksAcross * s->BlocksDown;
  s->UVBlocks = s->YBlocks / 4;
  s->TotalBlocks = s->YBlocks * 3 / 2;
  s->SourcePlaneOffsets[0] = 0;
  s->SourcePlaneOffsets[1] = s->YPixels;
  s->SourcePlaneOffsets[2] = s->YPixels + s->UVPixels;
  const int bordered = (w + 2 * kBorder) * (h + 2 * kBorder);
  s->FramePlaneOffsets[0] = 0;
  s->FramePlaneOffsets[1] = bordered;
  s->FramePlaneOffsets[2] = bordered * 5 / 4;
  s->MbRowsBordered = h / 16 + 6;
  s->MbColsBordered = w / 16 + 6;
  s->MbCount = s->MbRowsBordered * s->MbColsBordered;
  for (int i = 0; i < 12; ++i) s->NearOffsets[i] = kNearPositions[i][0] * s->MbColsBordered + kNearPositions[i][1];
  if (!s->FetchArea && AllocateBlockBuffers(s) != 0) return -1;
  if (!AllocateBlockArrays(s)) return -1;
  if (!AllocateFrameBuffers(s)) {
    FreeBlockArrays(s);
    return -1;
  }
  SetupBlockDescriptors(s);
  return 0;
}

void FreeCodecState(CodecState* s) {
  FreeBlockArrays(s);
  FreeFrameBuffers(s);
  FreeBlockBuffers(s);
  FreeHuffmanRecord(s);
}

void BuildDequantisationTable(CodecState* s) {
  int q = s->QIndex & 63;
  s->Dequant[0] = static_cast<int16_t>(DcQuant[q] * 4);
  for (int i = 1; i < 64; ++i) s->Dequant[i] = static_cast<int16_t>(AcQuant[q] * 4);
  s->DequantBuiltFor = q;
}

void BuildScanTables(const uint8_t* bands, int version, uint8_t* scan, uint8_t* selector, uint8_t* invScan) {
  scan[0] = 0;
  int i = 1;
  for (int b = 0; b < 16; ++b)
    for (int z = 1; z < 64; ++z)
      if ((bands[z] & 15) == b) scan[i++] = static_cast<uint8_t>(z);
  // The selector is the largest zigzag index coded so far, one above it from version 7 on.
  // Version 6 streams are decoded this way by every decoder: the partial transform of a block
  // whose largest coded index is 10 leaves that coefficient out, so the encoder's
  // reconstruction has to leave it out as well.
  const int above = version > 6 ? 1 : 0;
  int m = 0;
  for (int k = 0; k < 64; ++k) {
    m = std::max<int>(m, scan[k]);
    selector[k] = static_cast<uint8_t>(m + above);
    if (invScan) invScan[scan[k]] = static_cast<uint8_t>(k);
  }
}

void build_scan_order(CodecState* s) { BuildScanTables(s->BandTable, s->Version, s->Scan, s->idct_selector, nullptr); }

void derive_dc_context_probs(CodecState* s) {
  for (int g = 0; g < 2; ++g)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 5; ++k) {
        int v = ((s->DcProbs[g][k] * kDcContextModel[k][c][0] + 128) >> 8) + kDcContextModel[k][c][1];
        s->DcContextProbs[g][c][k] = static_cast<uint8_t>(std::clamp(v, 1, 255));
      }
}

void BuildModeProbs(CodecState* s) {
  for (int c = 0; c < 3; ++c) {
    for (int q = 0; q < 10; ++q) {
      uint32_t S = s->ModeStats[c][q][0], O = s->ModeStats[c][q][1];
      s->SameProb[c][q] = static_cast<uint8_t>(255 - (255 * S) / (S + O + 1));
      uint32_t w[10];
      for (int m = 0; m < 10; ++m) w[m] = 100u * s->ModeStats[c][m][1];
      w[q] = 0;
      auto P = [](uint32_t num, uint32_t den) { return static_cast<uint8_t>(255 * num / (den + 1) + 1); };
      uint32_t all = 0;
      for (int m = 0; m < 10; ++m) all += w[m];
      uint8_t* t = s->ModeTree[c][q];
      t[0] = P(w[0] + w[2] + w[3] + w[4], all);
      t[1] = P(w[0] + w[2], w[0] + w[2] + w[3] + w[4]);
      t[2] = P(w[1] + w[7], w[1] + w[7] + w[5] + w[6] + w[8] + w[9]);
      t[3] = P(w[0], w[0] + w[2]);
      t[4] = P(w[3], w[3] + w[4]);
      t[5] = P(w[1], w[1] + w[7]);
      t[6] = P(w[5] + w[6], w[5] + w[6] + w[8] + w[9]);
      t[7] = P(w[5], w[5] + w[6]);
      t[8] = P(w[8], w[8] + w[9]);
    }
  }
}

void SetKeyFrameDefaults(CodecState* s) {
  for (int c = 0; c < 2; ++c) {
    s->VectorProbs[c].SignProb = 128;
    s->VectorProbs[c].LongProb = kVectorDefaultLongProb[c];
    std::memcpy(s->VectorProbs[c].ShortTree, kVectorDefaultShort[c], 7);
    std::memcpy(s->VectorProbs[c].LongBits, kVectorDefaultLong[c], 8);
  }
  std::memcpy(s->ModeStats, kModeDefaults, sizeof(s->ModeStats));
  std::fill(s->ModeMap.begin(), s->ModeMap.end(), 1);
  std::fill(s->VectorMap.begin(), s->VectorMap.end(), MotionVector{});
  std::memcpy(s->BandTable, kDefaultBandTable, 64);
  build_scan_order(s);
}

void ResetAboveContext(CodecState* s) {
  for (auto* v : {&s->AboveY, &s->AboveU, &s->AboveV}) std::fill(v->begin(), v->end(), DcContext{});
  if (s->Version < 6 && s->AboveU.size() > 1) {
    s->AboveU[1].Ref = 0;
    s->AboveV[1].Ref = 0;
  }
  static const int16_t kInit[3][3] = {{0, 0, 0}, {128, 0, 0}, {128, 0, 0}};
  std::memcpy(s->LastDc, kInit, sizeof(kInit));
}

void ResetLeftContext(CodecState* s) {
  for (auto& l : s->Left) l = DcContext{};
}

namespace {

// The reference of each mode map entry as one byte lookup: modes 0 to 9 by REF_OF_MODE, other
// values by their value modulo 10 as before, and negative entries by none (3 matches no
// reference). The near-vector search reads twelve entries for every macroblock it is asked about.
struct EntryRefs {
  uint8_t v[256];
  EntryRefs() {
    for (int m = 0; m < 256; ++m) v[m] = m >= 128 ? 3 : REF_OF_MODE[m % 10];
  }
};

}  // namespace

NearVectors FindNearVectors(const CodecState* s, int row, int col, int ref) {
  static const EntryRefs refs;
  NearVectors n;
  const int base = row * s->MbColsBordered + col;
  const int8_t* const modes = s->ModeMap.data() + base;
  const MotionVector* const vectors = s->VectorMap.data() + base;
  int i = 0;
  for (; i < 12; ++i) {
    const int at = s->NearOffsets[i];
    if (refs.v[static_cast<uint8_t>(modes[at])] != ref) continue;
    const MotionVector v = vectors[at];
    if (v.x == 0 && v.y == 0) continue;
    n.Nearest = v;
    n.NearestIndex = i;
    n.Context = 2;
    break;
  }
  if (i == 12) return n;  // context 1, both (0, 0)
  for (++i; i < 12; ++i) {
    const int at = s->NearOffsets[i];
    if (refs.v[static_cast<uint8_t>(modes[at])] != ref) continue;
    const MotionVector v = vectors[at];
    if ((v.x == 0 && v.y == 0) || v == n.Nearest) continue;
    n.Near = v;
    n.Context = 0;
    break;
  }
  return n;
}

MotionVector ChromaVectorOf4V(const MotionVector luma[4]) {
  int sx = luma[0].x + luma[1].x + luma[2].x + luma[3].x;
  int sy = luma[0].y + luma[1].y + luma[2].y + luma[3].y;
  MotionVector c;
  c.x = static_cast<int16_t>(sx >= 0 ? (sx + 2) >> 2 : (sx + 1) >> 2);
  c.y = static_cast<int16_t>(sy >= 0 ? (sy + 2) >> 2 : (sy + 1) >> 2);
  return c;
}

namespace {

struct PlaneRef {
  uint8_t* base;  // first visible pixel
  int pitch;
  int width;
  int height;
  int border;
};

PlaneRef PlaneOf(FrameBuffer& fb, int b) {
  if (b < 4) return {fb.YPlane, fb.YStride, fb.YWidth, fb.YHeight, fb.Border};
  if (b == 4) return {fb.UPlane, fb.UVStride, fb.YWidth / 2, fb.YHeight / 2, fb.Border / 2};
  return {fb.VPlane, fb.UVStride, fb.YWidth / 2, fb.YHeight / 2, fb.Border / 2};
}

// The 12 x 12 reference area of a block at (x0, y0) (its top-left neighbour two pixels up and
// left) fetched into a (pitch 16, the block at row 2, column 2), with the block edges of the
// reference that it crosses loop-filtered (vEdge, hEdge): the decoder's fetch for a prediction
// under the loop filter, and for one whose area leaves the picture's border, where the fetch
// clamps coordinates to the visible picture, which reads exactly what an unlimited edge
// replication would hold. inside: the area lies within the border. vertical: the prediction
// interpolates vertically (reads rows 1 to 11 of the area). Without it and without a horizontal
// edge to filter, only the block's own eight rows are fetched and filtered: no later step reads
// the others. Returns the block's first pixel in a.
__attribute__((always_inline)) inline const uint8_t* FetchFilteredBlock(int q, uint8_t* a, const PlaneRef& pl, int x0,
                                                                        int y0, int ix, int iy, bool vEdge, bool hEdge,
                                                                        bool inside, bool vertical) {
  if (inside) {
    const uint8_t* const from = pl.base + y0 * pl.pitch + x0;
    // Whole rows of the area's pitch: the four bytes past the read area's width lie in the
    // frame buffer still (the next row's border, the next plane or the slack after the last
    // plane) and in the area's own row.
    if (!vertical && !hEdge) {
#pragma GCC unroll 8
      for (int r = 2; r < 10; ++r) std::memcpy(a + r * 16, from + r * pl.pitch, 16);
      g_dsp.FilterVerticalEdge8(q, a + 2 * 16 + 2 + ((-ix) & 7), 16);
      return a + 2 * 16 + 2;
    }
#pragma GCC unroll 12
    for (int r = 0; r < 12; ++r) std::memcpy(a + r * 16, from + r * pl.pitch, 16);
  } else {
    for (int r = 0; r < 12; ++r) {
      const uint8_t* row = pl.base + std::clamp(y0 + r, 0, pl.height - 1) * pl.pitch;
      for (int k = 0; k < 12; ++k) a[r * 16 + k] = row[std::clamp(x0 + k, 0, pl.width - 1)];
    }
  }
  if (vEdge) g_dsp.FilterVerticalEdge(q, a + 2 + ((-ix) & 7), 16);
  if (hEdge) g_dsp.FilterHorizontalEdge(q, a + 16 * (2 + ((-iy) & 7)), 16);
  return a + 2 * 16 + 2;
}

// Source of an inter block: either a pointer into the reference plane, where the block is read
// as it lies (inside the border, no loop-filtered edge crossed), or into the fetch area a (12
// rows of pitch 16) that FetchFilteredBlock fills.
__attribute__((always_inline)) inline const uint8_t* InterSource(int q, uint8_t* a, const PlaneRef& pl, int bx, int by,
                                                                 int ix, int iy, bool filter, bool vertical,
                                                                 int* pitch) {
  const int x0 = bx + ix - 2, y0 = by + iy - 2;
  // The loop filter touches only a block edge of the reference that the read area crosses: a
  // vector of whole blocks (most of them) reads the reference as it is.
  const bool vEdge = filter && (ix & 7) != 0, hEdge = filter && (iy & 7) != 0;
  const bool inside = x0 >= -pl.border && y0 >= -pl.border && x0 + 12 <= pl.width + pl.border &&
                      y0 + 12 <= pl.height + pl.border;
  if (inside && !vEdge && !hEdge) {
    *pitch = pl.pitch;
    return pl.base + (y0 + 2) * pl.pitch + x0 + 2;
  }
  *pitch = 16;
  return FetchFilteredBlock(q, a, pl, x0, y0, ix, iy, vEdge, hEdge, inside, vertical);
}

// Returns true when a sub-pixel prediction was written into out; false for a whole-pixel
// vector, where *src and *pitch give the block to copy.
// (In two forms, luma and chroma, each with its constants folded in; kPlain: the simple
// profile's prediction, bilinear and never filtered, with the profile's tests folded away.)
template <bool kLuma, bool kPlain = false>
bool PredictFromOf(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out,
                   const uint8_t** srcOut, int* pitchOut) {
  FrameBuffer& fb = ref == 2 ? s->GoldenFrame : s->LastFrame;
  PlaneRef pl = kLuma ? PlaneRef{fb.YPlane, fb.YStride, fb.YWidth, fb.YHeight, fb.Border} : PlaneOf(fb, b);
  int bx, by;
  BlockPosition(s, mbRow, mbCol, kLuma ? b & 3 : 4, &bx, &by);
  constexpr int shift = kLuma ? 2 : 3, mask = kLuma ? 3 : 7;
  int vx = v.x, vy = v.y;
  // The whole part rounded toward zero, as vx / (1 << shift) gives it, without a division (the
  // shift differs between luma and chroma, so the compiler would divide).
  auto whole = [](int c) { return (c + ((c >> 31) & ((1 << shift) - 1))) >> shift; };
  int ix = whole(vx), iy = whole(vy);
  bool filter = !kPlain && s->Profile != 0 && s->LoopFilter != 0;
  int fx = vx & mask, fy = vy & mask;
  if (!kLuma && b == 4) {
    // The chroma references' rows are rarely in the cache when the coding pass predicts from
    // them (nothing before it reads them). V follows U at the same vector: its rows, asked for
    // now, arrive while U is formed. The macroblock two to the right mostly has a vector like
    // this one: the right end of its areas in both planes is asked for too, so that its U finds
    // its rows as V does here.
    const int x0 = bx + ix - 2, y0 = by + iy - 2;
    if (x0 >= -pl.border && y0 >= -pl.border && x0 + 12 <= pl.width + pl.border && y0 + 12 <= pl.height + pl.border) {
      const uint8_t* const u0 = pl.base + y0 * pl.pitch + x0;
      const uint8_t* const v0 = fb.VPlane + y0 * pl.pitch + x0;
#pragma GCC unroll 12
      for (int r = 0; r < 12; ++r) {
        __builtin_prefetch(v0 + r * pl.pitch);
        __builtin_prefetch(v0 + r * pl.pitch + 11);
      }
      if (x0 + 28 <= pl.width + pl.border) {
#pragma GCC unroll 12
        for (int r = 0; r < 12; ++r) {
          __builtin_prefetch(u0 + r * pl.pitch + 27);
          __builtin_prefetch(v0 + r * pl.pitch + 27);
        }
      }
    }
  }
  int pitch;
  const uint8_t* src = InterSource(s->QIndex, s->FetchArea, pl, bx, by, ix, iy, filter, fy != 0, &pitch);
  *srcOut = src;
  *pitchOut = pitch;
  if (!fx && !fy) return false;
  int off2 = 0;
  if (fx) off2 += vx > 0 ? 1 : -1;
  if (fy) off2 += vy > 0 ? pitch : -pitch;
  int bicubic = 0, set = s->FilterSelection;
  if (kLuma && kPlain) {
    fx *= 2;
    fy *= 2;
    set = 14;  // as LumaFilterOf gives it in the simple profile
  } else if (kLuma) {
    fx *= 2;
    fy *= 2;
    uint32_t threshold;
    bicubic = LumaFilterOf(s, vx, vy, &set, &threshold);
    if (bicubic < 0) bicubic = g_dsp.BlockVariance(src, pitch) >= threshold;
  }
  g_dsp.PredictBlock(src, src + off2, out, pitch, fx, fy, bicubic, set);
  return true;
}

inline bool PredictFrom(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out,
                        const uint8_t** srcOut, int* pitchOut) {
  return b < 4 ? PredictFromOf<true>(s, ref, mbRow, mbCol, b, v, out, srcOut, pitchOut)
               : PredictFromOf<false>(s, ref, mbRow, mbCol, b, v, out, srcOut, pitchOut);
}

}  // namespace

void predict_block_filtered(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out) {
  const uint8_t* src;
  int pitch;
  if (!PredictFrom(s, ref, mbRow, mbCol, b, v, out, &src, &pitch)) g_dsp.WidenBlock(src, pitch, out);
}

void predict_block_plain(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out) {
  const uint8_t* src;
  int pitch;
  const bool sub = b < 4 ? PredictFromOf<true, true>(s, ref, mbRow, mbCol, b, v, out, &src, &pitch)
                         : PredictFromOf<false, true>(s, ref, mbRow, mbCol, b, v, out, &src, &pitch);
  if (!sub) g_dsp.WidenBlock(src, pitch, out);
}

CodecState::LumaSourceCache::Entry* FindLumaSources(CodecState* s, uint32_t stamp, int ref, int mbRow, int mbCol,
                                                    int ix, int iy) {
  CodecState::LumaSourceCache& c = s->LumaSources;
  if (c.Stamp != stamp || c.Row != mbRow || c.Col != mbCol || c.Q != s->QIndex) {
    c.Stamp = stamp;
    c.Row = mbRow;
    c.Col = mbCol;
    c.Q = s->QIndex;
    c.Count = c.Next = 0;
  }
  int i = 0;
  while (i < c.Count && !(c.Entries[i].Ref == ref && c.Entries[i].Ix == ix && c.Entries[i].Iy == iy)) ++i;
  if (i == c.Count) {
    if (c.Count < c.kEntries) {
      ++c.Count;
    } else {
      i = c.Next;
      c.Next = (c.Next + 1) % c.kEntries;
    }
    CodecState::LumaSourceCache::Entry& en = c.Entries[i];
    en.Ref = ref;
    en.Ix = ix;
    en.Iy = iy;
    en.Fetched = en.Measured = 0;
  }
  c.Last = i;
  return &c.Entries[i];
}

void FetchLumaSource(const LumaPrediction& p, int b) {
  CodecState* const s = p.S;
  CodecState::LumaSourceCache::Entry* const en = p.Sources;
  // The whole area (every row a vertical interpolation reads): a later candidate at the same
  // displacement may interpolate vertically where this one does not.
  FrameBuffer& fb = en->Ref == 2 ? s->GoldenFrame : s->LastFrame;
  const PlaneRef pl{fb.YPlane, fb.YStride, fb.YWidth, fb.YHeight, fb.Border};
  en->Src[b] = InterSource(s->QIndex, en->Area[b], pl, p.Bx + (b & 1) * 8, p.By + (b >> 1) * 8, en->Ix, en->Iy,
                           s->Profile != 0 && s->LoopFilter != 0, true, &en->Pitch[b]);
  en->Fetched = static_cast<uint8_t>(en->Fetched | 1 << b);
}

namespace {

uint8_t* BlockDestination(CodecState* s, int mbRow, int mbCol, int b, int* pitch) {
  PlaneRef dst = PlaneOf(s->NewFrame, b);
  int bx, by;
  BlockPosition(s, mbRow, mbCol, b, &bx, &by);
  *pitch = dst.pitch;
  return dst.base + by * dst.pitch + bx;
}

// The six blocks predicted from the mode's reference picture, each with its own vector or, for
// the modes without one, at no displacement, plus their residuals.
void ReconstructPredicted(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb, bool vectors) {
  const int ref = REF_OF_MODE[mb.Mode];
  for (int b = 0; b < 6; ++b) {
    int dstPitch;
    uint8_t* d = BlockDestination(s, mbRow, mbCol, b, &dstPitch);
    MotionVector v = vectors ? mb.Vectors[b] : MotionVector{};
    const uint8_t* src;
    int pitch;
    if (PredictFrom(s, ref, mbRow, mbCol, b, v, s->PredictionBuffer, &src, &pitch))
      g_dsp.AddResidual(s->PredictionBuffer, mb.Residual[b], d, dstPitch);
    else
      g_dsp.CopyAddResidual(src, pitch, mb.Residual[b], d, dstPitch);
  }
}

}  // namespace

void ReconstructIntra(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb) {
  for (int b = 0; b < 6; ++b) {
    int pitch;
    uint8_t* d = BlockDestination(s, mbRow, mbCol, b, &pitch);
    g_dsp.ReconstructIntraBlock(mb.Residual[b], d, pitch);
  }
}

void ReconstructInterNoVector(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb) {
  ReconstructPredicted(s, mbRow, mbCol, mb, false);
}

void ReconstructInter(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb) {
  ReconstructPredicted(s, mbRow, mbCol, mb, true);
}

ReconstructRoutine ReconstructByMode[10] = {};

}  // namespace vtl::vp6
