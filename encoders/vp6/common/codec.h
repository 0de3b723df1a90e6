// The codec part shared by the VP6 encoder and decoder instances: geometry, pictures, header
// fields, probability sets, mode and vector maps, DC prediction context and reconstruction.
#pragma once
#include <cstdint>
#include <vector>

#include "common/dsp.h"
#include "common/frame.h"
#include "common/tables.h"

namespace vtl::vp6 {

struct MotionVector {
  int16_t x = 0;
  int16_t y = 0;
  bool operator==(const MotionVector&) const = default;
};

struct DcContext {
  uint8_t NonZero = 0;
  uint8_t Ref = 4;
  int16_t Dc = 0;
};

// A block's predicted DC, as the decoder, the writer and the encoder's trial coding form it:
// the mean of the above and left records when both hold the block's reference (rounded
// toward zero), else whichever does, else the last DC coded from that reference in the
// block's plane.
inline int PredictDc(const DcContext& above, const DcContext& left, int lastDc, int ref) {
  if (above.Ref == ref && left.Ref == ref) {
    const int sum = above.Dc + left.Dc;
    return (sum + ((sum >> 15) & 1)) >> 1;
  }
  if (above.Ref == ref) return above.Dc;
  return left.Ref == ref ? left.Dc : lastDc;
}

// The block's own DC becomes its above and left records' and its plane's last DC of ref.
inline void RecordDc(DcContext* above, DcContext* left, int16_t* lastDc, int ref, int16_t dc) {
  *lastDc = dc;
  above->Dc = left->Dc = dc;
  above->Ref = left->Ref = static_cast<uint8_t>(ref);
}

struct VectorProbSet {
  uint8_t SignProb = 128;
  uint8_t LongProb = 128;
  uint8_t ShortTree[7] = {};
  uint8_t LongBits[8] = {};
};

struct NearVectors {
  MotionVector Nearest;
  MotionVector Near;
  int NearestIndex = 12;
  int Context = 1;
};

constexpr int kBorder = 48;

struct HuffmanTables;  // bitstream/huffman.h

// One block of the current macroblock (0 to 3 the luma blocks in raster order, 4 U, 5 V): what
// stays the same for every macroblock of a geometry, written by SetupBlockDescriptors.
struct BlockDescriptor {
  int16_t* Coefficients = nullptr;  // its slice of CoefBuffer
  int16_t* Residual = nullptr;      // its slice of ResidualBuffer
  int VectorShift = 2;              // a vector's unit: quarter pixels (luma, 2) or eighths (chroma, 3)
  int FractionMask = 3;             // 3, 7
  int Pitch = 0;                    // of its plane in the pictures: YStride, UVStride
  int SourcePitch = 0;              // in the encoder's source copy: FrameWidth, FrameWidth / 2
  // Its left DC context record (Left[0] for blocks 0 and 1, Left[1] for 2 and 3, Left[2] U,
  // Left[3] V) and its plane's group of LastDc, by index: a copy of the state (a snapshot taken
  // before a write) finds its own.
  int LeftDc = 0;
  int LastDcGroup = 0;
};

// (A copy shares the original's buffers and pictures: one of the two releases them.)
struct CodecState {
  BlockDescriptor Blocks[6];
  int CurrentMode = 0;  // the mode of the macroblock being coded or decoded
  // The six blocks' coefficients, 64 int16 a block, 32-byte aligned (AllocateBlockArrays).
  int16_t* CoefBuffer = nullptr;

  // Frame header fields.
  uint8_t FrameType = 0;
  int QIndex = 0;
  int SeparatePartitions = 0;
  int PartitionOffset = 0;
  int Version = 0;
  int Profile = 0;
  int Interlaced = 0;
  int MbRows = 0, MbCols = 0, DisplayMbRows = 0, DisplayMbCols = 0;
  int HScale = 1, HRatio = 1, VScale = 1, VRatio = 1;
  int ScalingMode = 0;
  int GoldenRefresh = 0;
  int LoopFilter = 0;
  int FilterMode = 0;
  int VarianceThreshold = 0;
  int MaxVectorLength = 0;
  int FilterSelection = 16;
  int HuffmanTokens = 0;
  // The Huffman trees of a frame whose tokens are Huffman-coded: the encoder's from its creation,
  // the decoder's from the first such frame.
  HuffmanTables* HuffmanRecord = nullptr;

  // Geometry (SetupFrameGeometry derives all but the coded size and the block size).
  int FrameWidth = 0, FrameHeight = 0;
  int YStride = 0, UVStride = 0;
  int BlockWidth = 8, BlockHeight = 8;
  int YPixels = 0, UVPixels = 0;  // one plane's pixels: luma, and each chroma plane
  int BlocksAcross = 0, BlocksDown = 0;
  int YBlocks = 0, UVBlocks = 0, TotalBlocks = 0;  // 8x8 blocks: luma, one chroma plane, all three
  // Where the Y, U and V planes start: in the encoder's unbordered source copy, and (their
  // bordered areas) in a picture's Block.
  int SourcePlaneOffsets[3] = {};
  int FramePlaneOffsets[3] = {};
  int MbRowsBordered = 0, MbColsBordered = 0, MbCount = 0;
  int DisplayWidth = 0, DisplayHeight = 0;
  int NearOffsets[12] = {};

  FrameBuffer LastFrame, NewFrame, GoldenFrame;

  // Coefficient probabilities and scan.
  uint8_t DcProbs[2][11] = {};
  uint8_t DcContextProbs[2][3][5] = {};
  uint8_t AcProbs[2][3][6][11] = {};
  uint8_t RunProbs[2][14] = {};
  uint8_t BandTable[64] = {};
  uint8_t Scan[64] = {};           // coding index -> zigzag index
  uint8_t idct_selector[64] = {};  // coding index -> transform selector

  // Modes and vectors.
  uint8_t ModeStats[3][10][2] = {};
  uint8_t SameProb[3][10] = {};
  uint8_t ModeTree[3][10][9] = {};
  VectorProbSet VectorProbs[2];
  std::vector<int8_t> ModeMap;
  std::vector<MotionVector> VectorMap;

  // DC prediction context.
  std::vector<DcContext> AboveY, AboveU, AboveV;  // indexed by block column + 4 (luma) or + 4 (chroma)
  DcContext Left[4];
  int16_t LastDc[3][3] = {};

  int16_t Dequant[64] = {};
  int DequantBuiltFor = -1;

  // Work buffers of a macroblock, 32-byte aligned (AllocateBlockBuffers): the six blocks'
  // residuals (64 int16 a block), a block's prediction (64 int16) and the reference area a
  // prediction fetches (12 rows of pitch 16 in 2304 bytes).
  int16_t* ResidualBuffer = nullptr;
  int16_t* PredictionBuffer = nullptr;
  uint8_t* FetchArea = nullptr;

  // The encoder's luma prediction sources of the macroblock it is deciding (see
  // PrepareLumaPrediction); the decoder leaves it empty.
  struct LumaSourceCache {
    // The reference areas of the four luma blocks at one whole-pixel displacement (ix, iy) of
    // reference Ref: each block's pixels as its prediction reads them (fetched and
    // loop-filtered in Area, or in the reference itself) and the variance that picks its
    // interpolation filter, each formed when first asked for.
    struct Entry {
      int Ref = 0, Ix = 0, Iy = 0;
      uint8_t Fetched = 0, Measured = 0;  // bit b: block b's source, its variance
      const uint8_t* Src[4] = {};
      int Pitch[4] = {};
      uint32_t Variance[4] = {};
      // 12 rows of pitch 16 a block and a row to spare: the prediction's whole-register loads
      // of a row may reach a byte past its twelfth.
      alignas(16) uint8_t Area[4][13 * 16] = {};
    };
    static constexpr int kEntries = 4;
    // What the entries belong to: a caller's stamp (a new one whenever the references may have
    // changed), the macroblock and the quantiser (the loop filter's strength).
    uint32_t Stamp = 0;
    int Row = -1, Col = -1, Q = -1;
    int Count = 0, Next = 0;
    int Last = 0;  // the entry found last: the search's candidates mostly share its displacement
    Entry Entries[kEntries];
  } LumaSources;
};

// Geometry and pictures for the current FrameWidth and FrameHeight (multiples of 16).
// Returns 0, or -1 when memory runs out.
int SetupFrameGeometry(CodecState* s);
// Its parts: the mode and vector maps and the above DC context arrays for the geometry (1, or 0
// when memory runs out), and the three reference pictures (1, or 0 with all three released).
int AllocateBlockArrays(CodecState* s);
void FreeBlockArrays(CodecState* s);
int AllocateFrameBuffers(CodecState* s);
void FreeFrameBuffers(CodecState* s);
// The fixed words of the six block descriptors for the geometry; clears CoefBuffer.
void SetupBlockDescriptors(CodecState* s);
// The macroblock work buffers: 0, or -1 with none held when memory runs out. The instance's
// creator takes them once, before the first SetupFrameGeometry (which takes them itself when
// nobody did).
int AllocateBlockBuffers(CodecState* s);
void FreeBlockBuffers(CodecState* s);
// The Huffman table record (HuffmanRecord), contents not set: 0, or -1 with a null record when
// memory runs out.
int AllocateHuffmanRecord(CodecState* s);
void FreeHuffmanRecord(CodecState* s);
// Everything the record holds, at the instance's end.
void FreeCodecState(CodecState* s);

void BuildDequantisationTable(CodecState* s);
void build_scan_order(CodecState* s);
// The scan of a band table (entry 0 ignored), the transform selector of every coding index
// for the stream version, and, when invScan is given, the coding index of every zigzag index.
void BuildScanTables(const uint8_t* bands, int version, uint8_t* scan, uint8_t* selector, uint8_t* invScan);
void derive_dc_context_probs(CodecState* s);
void BuildModeProbs(CodecState* s);
// Key-frame defaults of the vector probabilities, mode statistics, mode map and band table.
void SetKeyFrameDefaults(CodecState* s);
void ResetAboveContext(CodecState* s);
void ResetLeftContext(CodecState* s);

// Candidate vectors of the macroblock at bordered grid position (row, col) for reference 1 or 2.
NearVectors FindNearVectors(const CodecState* s, int row, int col, int ref);

// Per-macroblock reconstruction: block vectors in block units (quarter-pel luma, eighth-pel
// chroma), residuals after the inverse transform, written into NewFrame.
struct MacroblockRecon {
  int Mode = 1;
  MotionVector Vectors[6];
  alignas(16) int16_t Residual[6][64];
};

// Block b's top-left pixel offset from the plane start (luma blocks 0-3, U 4, V 5) for the
// macroblock at coded position (mbRow, mbCol).
inline void BlockPosition(const CodecState*, int mbRow, int mbCol, int b, int* x, int* y) {
  if (b < 4) {
    *x = mbCol * 16 + (b & 1) * 8;
    *y = mbRow * 16 + (b >> 1) * 8;
  } else {
    *x = mbCol * 8;
    *y = mbRow * 8;
  }
}
// Writes the six blocks of the macroblock at (mbRow, mbCol) into NewFrame: intra (mode 1), predicted
// at no displacement (modes 0 and 5, the previous and the golden picture), or with the
// macroblock's vectors (every other mode). ReconstructByMode holds the routine of each mode,
// filled by the decoder's routine installation (InstallDecoderRoutines).
void ReconstructIntra(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb);
void ReconstructInterNoVector(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb);
void ReconstructInter(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb);
using ReconstructRoutine = void (*)(CodecState* s, int mbRow, int mbCol, const MacroblockRecon& mb);
extern ReconstructRoutine ReconstructByMode[10];
// Prediction of block b (16-bit, row pitch 8) from reference picture ref (1 previous, 2 golden)
// with vector v, as the decoder forms it: through the edge-filtered fetch where the frame's
// loop filter runs, with the bilinear or bicubic filter its settings choose. The encoder forms
// the residual it codes with it beyond the simple profile.
void predict_block_filtered(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out);
// The same in the simple profile, where the prediction is always bilinear and never filtered
// (and so the same as predict_block_filtered's there, with the profile's tests left out).
void predict_block_plain(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out);
using PredictBlockRoutine = void (*)(CodecState* s, int ref, int mbRow, int mbCol, int b, MotionVector v, int16_t* out);

// The luma prediction of a macroblock's four blocks at one vector, set up once for the four:
// PredictLumaBlock(p, b, out) gives block b's prediction exactly as PredictInterBlock does.
// The reference areas come from s->LumaSources, kept for the macroblock while stamp, the
// quantiser and the macroblock stay the same (the caller gives a new stamp whenever a reference
// picture may have changed).
struct LumaPrediction {
  CodecState* S;
  CodecState::LumaSourceCache::Entry* Sources;
  int Bx, By;          // block 0's position in the plane
  int Fx, Fy;          // fractions as PredictBlock takes them (0, 0: whole pixels)
  int Dx, Dy;          // direction of the second tap: -1, 0 or 1 by axis
  int Set;             // the bicubic filter set
  int Bicubic;         // 0, 1, or -1: decided by each block's variance
  uint32_t Threshold;  // that variance's threshold
};
// The entry of s->LumaSources for reference ref at whole-pixel displacement (ix, iy), emptied
// when the stamp, the macroblock or the quantiser changed; a new one when none holds it.
CodecState::LumaSourceCache::Entry* FindLumaSources(CodecState* s, uint32_t stamp, int ref, int mbRow, int mbCol,
                                                    int ix, int iy);

// The interpolation filter of a luma prediction at vector (vx, vy): *set gets the bicubic
// filter set; returns 1 bicubic, 0 bilinear, or -1 bicubic where the block's variance
// (BlockVariance of its source pixels) reaches *threshold.
inline int LumaFilterOf(const CodecState* s, int vx, int vy, int* set, uint32_t* threshold) {
  *set = s->FilterSelection;
  if (s->Profile == 0) {
    *set = 14;
    return 0;
  }
  if (s->FilterMode != 2) return s->FilterMode == 1;
  const int lim = 2 << s->MaxVectorLength;
  const int ax = vx < 0 ? -vx : vx, ay = vy < 0 ? -vy : vy;
  if (s->MaxVectorLength && (ax > lim || ay > lim)) return 0;
  if (!s->VarianceThreshold) return 1;
  *threshold = static_cast<uint32_t>(s->VarianceThreshold);
  return -1;
}

// Whole part of a quarter-pixel luma vector component, rounded toward zero as the decoder's
// prediction forms it.
inline int WholeLuma(int k) { return (k + ((k >> 31) & 3)) >> 2; }

// p's fields for vector v of the macroblock at (mbRow, mbCol), its areas in en (not looked up:
// the coding pass predicts from areas it keeps apart from the search's).
inline LumaPrediction LumaPredictionFrom(CodecState* s, CodecState::LumaSourceCache::Entry* en, int mbRow, int mbCol,
                                         MotionVector v) {
  const int vx = v.x, vy = v.y;
  LumaPrediction p;
  p.S = s;
  p.Sources = en;
  p.Bx = mbCol * 16;
  p.By = mbRow * 16;
  const int fx = vx & 3, fy = vy & 3;
  p.Fx = fx * 2;
  p.Fy = fy * 2;
  p.Dx = fx ? (vx > 0 ? 1 : -1) : 0;
  p.Dy = fy ? (vy > 0 ? 1 : -1) : 0;
  p.Threshold = 0;
  p.Bicubic = LumaFilterOf(s, vx, vy, &p.Set, &p.Threshold);
  return p;
}

// (Inline, the entry found last tested first: the decision prepares a prediction for every
// candidate it measures on the loop-filtered areas, most at the displacement of the one
// before.)
inline LumaPrediction PrepareLumaPrediction(CodecState* s, uint32_t stamp, int ref, int mbRow, int mbCol,
                                            MotionVector v) {
  CodecState::LumaSourceCache& c = s->LumaSources;
  const int ix = WholeLuma(v.x), iy = WholeLuma(v.y);
  CodecState::LumaSourceCache::Entry* en = &c.Entries[c.Last];
  if (!(c.Stamp == stamp && c.Row == mbRow && c.Col == mbCol && c.Q == s->QIndex && c.Count && en->Ref == ref &&
        en->Ix == ix && en->Iy == iy))
    en = FindLumaSources(s, stamp, ref, mbRow, mbCol, ix, iy);
  return LumaPredictionFrom(s, en, mbRow, mbCol, v);
}
// Block b's reference area fetched (and loop-filtered) into p's kept entry.
void FetchLumaSource(const LumaPrediction& p, int b);
// (Inline: the search asks for millions of blocks a second, most of them from kept areas.)
inline void PredictLumaBlock(const LumaPrediction& p, int b, int16_t* out) {
  CodecState::LumaSourceCache::Entry* const en = p.Sources;
  if (!(en->Fetched >> b & 1)) FetchLumaSource(p, b);
  const uint8_t* const src = en->Src[b];
  const int pitch = en->Pitch[b];
  if (!p.Fx && !p.Fy) {
    g_dsp.WidenBlock(src, pitch, out);
    return;
  }
  int bicubic = p.Bicubic;
  if (bicubic < 0) {
    if (!(en->Measured >> b & 1)) {
      en->Variance[b] = g_dsp.BlockVariance(src, pitch);
      en->Measured = static_cast<uint8_t>(en->Measured | 1 << b);
    }
    bicubic = en->Variance[b] >= p.Threshold;
  }
  g_dsp.PredictBlock(src, src + p.Dx + p.Dy * pitch, out, pitch, p.Fx, p.Fy, bicubic, p.Set);
}

// Decoder and encoder both store the luma vector of four-vector macroblocks per block and
// derive the chroma vector with this rounding.
MotionVector ChromaVectorOf4V(const MotionVector luma[4]);

}  // namespace vtl::vp6
