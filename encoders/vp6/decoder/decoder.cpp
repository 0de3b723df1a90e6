/*
 * Decodes one compressed frame at a time into reference pictures and prepares the picture to show.
 * DecompressFrame parses the header, copies the data, then takes each macroblock through mode,
 * tokens, DC prediction, transform and reconstruction before it swaps NewFrame with LastFrame.
 * Probabilities, scan order and quantiser state live in the instance and carry over between
 * frames, so frames must come in order, beginning with a key frame. GetOutputFrame takes LastFrame
 * through postprocessing, overlays and enlargement, at a level steered by measured times.
 * TakePicture puts a ready picture into LastFrame instead.
 */
#include "decoder/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/scale.h"
#include "common/token_tree.h"
#include "cpu/cpu.h"

namespace vtl::vp6 {

namespace {

// Written once inside InitDecoderTables and copied into each new instance; 0 when the measurement
// gave no positive value.
uint32_t g_cpuMhz = 0;

// Microsecond clock; intervals are differences modulo 2^32.
uint32_t ReadMicros() {
  // The cast keeps the low 32 bits, which wrap after about 71 minutes; the difference of two
  // readings stays right across one wrap.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The new sample weighs 1/8. An average of 0 counts as not yet measured and takes the sample
// whole. From 80, a sample of 160 leads to (160 + 560) >> 3 = 90.
void Fold(uint32_t* average, uint32_t sample) { *average = *average == 0 ? sample : (sample + 7 * *average) >> 3; }

// Level from the picture size and the share of the processor clock.
void ChooseLevelFromSize(DecoderInstance* d, uint32_t percent) {
  d->CpuPercent = percent;
  const uint32_t pixels = static_cast<uint32_t>(d->FrameWidth) * static_cast<uint32_t>(d->FrameHeight);
  // This integer can be 0; the floating-point division then gives infinity, and so level 0, for a
  // picture that has pixels. At 70 percent, a 640x480 picture on 500 MHz gives 554 / 350 * 100 =
  // 158, also level 0, while 3000 MHz gives about 26 and level 6.
  const uint32_t divisor = d->CpuMhz * percent / 100;
  const double x = std::sqrt(static_cast<double>(pixels)) / static_cast<double>(divisor) * 100;
  if (x > 150)
    d->CurrentPostprocLevel = 0;
  else if (x > 100)
    d->CurrentPostprocLevel = 8;
  else if (x > 90)
    d->CurrentPostprocLevel = 4;
  else if (x > 80)
    d->CurrentPostprocLevel = 5;
  else
    d->CurrentPostprocLevel = 6;
}

}  // namespace

namespace {

// The frame's dequantisation table, rebuilt only when its quantiser index differs from the one
// the table was built for.
void UpdateDequantiser(DecoderInstance* d) {
  if (d->DequantBuiltFor != d->QIndex) BuildDequantisationTable(d);
}

}  // namespace

void InstallDecoderRoutines() {
  // Mode 1 is the only intra mode and modes 0 and 5 carry no vector; the other seven use the
  // vectors ReadMacroblockMode puts in the macroblock record.
  for (int mode = 0; mode < 10; ++mode)
    ReconstructByMode[mode] = mode == 1                  ? ReconstructIntra
                              : (mode == 0 || mode == 5) ? ReconstructInterNoVector
                                                         : ReconstructInter;
  InstallDecoderTransforms();
}

void InitDecoderTables() {
  // The once flag lets several threads create instances: the first caller does the work and the
  // others wait until it is finished. Measuring the clock here charges that cost to the first
  // creation only.
  static std::once_flag once;
  std::call_once(once, [] {
    InitVp6();
    InstallScalerRoutines();
    InstallDecoderRoutines();
    InitPostprocThresholds();
    const int32_t mhz = vtl::cpu::MeasureMhz();
    g_cpuMhz = mhz > 0 ? static_cast<uint32_t>(mhz) : 0;
  });
}

// Does nothing: the tables serve the whole process, and the once flag in InitDecoderTables would
// not fill them a second time.
void ReleaseDecoderTables() {}

// Returns 0, or -1 with *out left null when memory runs out. The frame geometry is not set up
// here; the first key frame or TakePicture does that through SetupFrameGeometry.
int CreateDecoderInstance(DecoderInstance** out, int width, int height) {
  InitDecoderTables();
  *out = nullptr;
  auto* d = new (std::nothrow) DecoderInstance();
  if (!d) return -1;
  if (AllocateBlockBuffers(d) != 0) {
    delete d;
    return -1;
  }
  d->DisplayWidth = width;
  d->DisplayHeight = height;
  d->FrameWidth = width;
  d->FrameHeight = height;
  // Quantiser indices run from 0 to 63, so -1 makes the first parsed header build the
  // dequantisation table.
  d->DequantBuiltFor = -1;
  d->CpuMhz = g_cpuMhz;
  // The token readers store only nonzero coefficients, so the blocks must be clear before the
  // first macroblock; TransformMacroblock clears them again after each one.
  std::memset(d->Coef, 0, sizeof(d->Coef));
  ChooseLevelFromSize(d, 70);
  *out = d;
  return 0;
}

// Accepts a null pointer or an already destroyed instance, and nulls the caller's pointer so that
// a second call does nothing.
void DestroyDecoderInstance(DecoderInstance** inst) {
  if (!inst || !*inst) return;
  DestroyPostprocState(*inst);
  FreeFrameBuffer(&(*inst)->SourceFrame);
  FreeCodecState(*inst);
  delete *inst;
  *inst = nullptr;
}

void SetDecoderControl(DecoderInstance* d, int code, intptr_t value) {
  if (!d) return;
  switch (code) {
    case 0:
      // Value 9 asks for automatic levels at 70 percent of the clock. Any other value fixes the
      // level: the zero CpuPercent makes ChooseAutoPostprocLevel return it unchanged and keeps
      // ReshapeAfterSizeChange from choosing another.
      if (value == 9) {
        ChooseLevelFromSize(d, 70);
      } else {
        d->CurrentPostprocLevel = static_cast<uint32_t>(value);
        d->CpuPercent = 0;
      }
      break;
    case 1: ChooseLevelFromSize(d, static_cast<uint32_t>(value)); break;
    case 5: d->ClampLow = static_cast<int>(value) & 255; break;
    case 6: d->ClampHigh = static_cast<int>(value) & 255; break;
    case 7: {
      // Here the value is a pointer to a picture that replaces both references. Before the frame
      // buffers exist the call does nothing.
      auto* fb = reinterpret_cast<const FrameBuffer*>(value);
      if (fb && d->LastFrame.Block) {
        CopyFrame(fb, &d->LastFrame);
        CopyFrame(fb, &d->GoldenFrame);
      }
      break;
    }
    default: break;
  }
}

namespace {

// After a key frame brought a new coded size: the level rule sees the new size, the
// postprocessing buffers and the enlarged output picture follow it.
int ReshapeAfterSizeChange(DecoderInstance* d) {
  if (d->CpuPercent > 0) ChooseLevelFromSize(d, d->CpuPercent);
  // Failing to get the enlarged picture is not an error: without its buffer GetOutputFrame hands
  // out the picture at its coded size. Only a failed postprocessing state returns -3.
  if (!d->SourceFrame.Block && d->DisplayWidth > 0 && d->DisplayHeight > 0 &&
      (d->DisplayWidth != d->FrameWidth || d->DisplayHeight != d->FrameHeight)) {
    // The slot shows black wherever the enlarged picture does not reach.
    if (AllocateFrameBuffer(&d->SourceFrame, d->DisplayWidth, d->DisplayHeight, 16) == 0)
      ClearFrameBuffer(&d->SourceFrame);
    else
      FreeFrameBuffer(&d->SourceFrame);
  }
  DestroyPostprocState(d);
  return CreatePostprocState(d) == 0 ? 0 : -3;
}

}  // namespace

namespace {

// The filter mode is a prefix code: 1 is mode 2 with its threshold and vector limit, 01 is mode 1,
// which ends the parse with -77, and 00 is mode 0. Up to version 7 the threshold counts in steps
// of 32, so a coded 3 becomes 96, and the selection is fixed at 16 instead of read.
void ReadFilterBlock(DecoderInstance* d, BoolDecoder* bd, int* result) {
  if (DecodeBool(bd, 128)) {
    d->FilterMode = 2;
    int v = static_cast<int>(DecodeLiteral(bd, 5));
    d->VarianceThreshold = d->Version <= 7 ? v << 5 : v;
    d->MaxVectorLength = static_cast<int>(DecodeLiteral(bd, 3));
  } else if (DecodeBool(bd, 128)) {
    d->FilterMode = 1;
    *result = -77;
    return;
  } else {
    d->FilterMode = 0;
  }
  d->FilterSelection = d->Version > 7 ? static_cast<int>(DecodeLiteral(bd, 4)) : 16;
}

}  // namespace

int ParseFrameHeader(DecoderInstance* d, const uint8_t* data, size_t size) {
  if (size < 1) return -6;
  const uint8_t* end = data + size;
  // Bit 7 is the frame type (0 for a key frame), bits 6 to 1 the quantiser index and bit 0 the
  // separate token partition. 0xA9 is a predicted frame with index 20 and a partition of its own.
  int frameType = data[0] >> 7;
  int q = (data[0] >> 1) & 63;
  int sep = data[0] & 1;
  d->FrameType = static_cast<uint8_t>(frameType);
  d->SeparatePartitions = sep;
  int first;
  if (frameType == 1) {
    // A predicted frame needs a reference picture and the version from an earlier key frame; a
    // version of 0 stands for none.
    if (d->Version == 0 || !d->LastFrame.Block) return -88;
    if (d->Profile == 0 && !sep) return -6;
    if (sep) {
      if (size < 3) return -6;
      d->PartitionOffset = (data[1] << 8) | data[2];
      first = 3;
    } else {
      first = 1;
    }
    StartBoolDecoder(&d->Header, data + first, end);
    d->GoldenRefresh = DecodeBool(&d->Header, 128);
    if (d->Profile != 0) {
      d->LoopFilter = DecodeBool(&d->Header, 128);
      // Ends up as 0, 2 or 3; the second bit is in the stream only when the first one is set.
      if (d->LoopFilter) d->LoopFilter = 2 + DecodeBool(&d->Header, 128);
      if (d->Version > 7) {
        if (DecodeBool(&d->Header, 128)) {
          int r = 0;
          ReadFilterBlock(d, &d->Header, &r);
          if (r) return r;
        }
      } else {
        d->FilterSelection = 16;
      }
    } else {
      d->FilterSelection = 14;
      d->FilterMode = 0;
    }
  } else {
    if (size < 2) return -6;
    // The version fills the top five bits, the profile the next two, and bit 0 marks interlacing:
    // 0x46 is version 8, profile 3, not interlaced.
    int version = data[1] >> 3;
    int profile = (data[1] >> 1) & 3;
    d->Version = version;
    d->Profile = profile;
    if (version > 8) return -1;
    // An interlaced picture cannot be reconstructed by this decoder: report the frame as not
    // decodable instead of passing it off as decoded.
    if (data[1] & 1) return -5;
    if (profile == 0 && !sep) return -6;
    if (sep) {
      if (size < 4) return -6;
      d->PartitionOffset = (data[2] << 8) | data[3];
      first = 4;
    } else {
      first = 2;
    }
    StartBoolDecoder(&d->Header, data + first, end);
    int mbRows = static_cast<int>(DecodeLiteral(&d->Header, 8));
    int mbCols = static_cast<int>(DecodeLiteral(&d->Header, 8));
    int dispRows = static_cast<int>(DecodeLiteral(&d->Header, 8));
    int dispCols = static_cast<int>(DecodeLiteral(&d->Header, 8));
    if (mbRows == 0 || mbCols == 0) return -6;
    // Tested before anything is allocated for the new size; a limit of 0 or less means no limit.
    if (d->MaxMacroblocks > 0 && mbRows * mbCols > d->MaxMacroblocks) return -6;
    int r = 2 * mbRows, c = 2 * mbCols, dr = 2 * dispRows, dc = 2 * dispCols;
    // The scaled size in force before this header, with the previous key frame's ratios.
    const int oldScaledW = d->LastFrame.Block ? d->HScale * d->FrameWidth / std::max(d->HRatio, 1) : 0;
    const int oldScaledH = d->LastFrame.Block ? d->VScale * d->FrameHeight / std::max(d->VRatio, 1) : 0;
    // Picks the mildest enlargement that covers the display size. For 60 units to show, 48 coded
    // units give 5/4 and 36 give 5/3; anything below 36 gets 2/1, the largest there is, even when
    // that falls short. A display size of 0 counts as covered and stays unscaled.
    auto ratio = [](int coded, int disp, int* scale, int* rat) {
      if (coded >= disp)
        *scale = 1, *rat = 1;
      else if (5 * coded >= 4 * disp)
        *scale = 5, *rat = 4;
      else if (5 * coded >= 3 * disp)
        *scale = 5, *rat = 3;
      else
        *scale = 2, *rat = 1;
    };
    // These calls overwrite the ratios, so the old scaled size has to be worked out before them.
    ratio(r, dr, &d->VScale, &d->VRatio);
    ratio(c, dc, &d->HScale, &d->HRatio);
    d->MbRows = mbRows;
    d->MbCols = mbCols;
    d->DisplayMbRows = dispRows;
    d->DisplayMbCols = dispCols;
    d->ScalingMode = static_cast<int>(DecodeLiteral(&d->Header, 2));
    // Buffers are rebuilt only for a new size or when there are none; a key frame of the same size
    // keeps them and the postprocessing state.
    if (r * 8 != d->FrameHeight || c * 8 != d->FrameWidth || !d->LastFrame.Block) {
      d->FrameHeight = r * 8;
      d->FrameWidth = c * 8;
      if (SetupFrameGeometry(d) != 0) {
        FreeBlockArrays(d);  // the size is abandoned; the instance stays
        FreeFrameBuffers(d);
        // With the size and version at 0, predicted frames are refused with -88 until a key frame
        // manages to set up its buffers.
        d->FrameWidth = d->FrameHeight = 0;
        d->Version = 0;
        return -3;
      }
      if (ReshapeAfterSizeChange(d) != 0) return -3;
    }
    d->ScaledWidth = d->HScale * d->FrameWidth / d->HRatio;
    d->ScaledHeight = d->VScale * d->FrameHeight / d->VRatio;
    // A smaller picture would leave the edges of the previous one showing around it, so the output
    // picture is cleared whenever the scaled size changes.
    if ((d->ScaledWidth != oldScaledW || d->ScaledHeight != oldScaledH) && d->SourceFrame.Block)
      ClearFrameBuffer(&d->SourceFrame);
    if (d->Profile != 0) {
      int res = 0;
      ReadFilterBlock(d, &d->Header, &res);
      if (res) return res;
    } else {
      d->FilterSelection = 14;
      d->FilterMode = 0;
    }
  }
  d->HuffmanTokens = DecodeBool(&d->Header, 128);
  // Huffman tokens are only defined in a partition of their own.
  if (d->HuffmanTokens && !sep) return -6;
  // The trees' record, taken with the first frame that needs it.
  if (d->HuffmanTokens && !d->HuffmanRecord && AllocateHuffmanRecord(d) != 0) return -3;
  // The token partition must begin past the first header-coded byte and inside the data;
  // DecodeFrameData starts its reader at this offset without testing it again.
  if (sep && (d->PartitionOffset <= first || static_cast<size_t>(d->PartitionOffset) >= size)) return -6;
  d->QIndex = q;
  UpdateDequantiser(d);
  return 0;
}

namespace {

// Seven bits doubled give even probabilities from 2 to 254. A coded 0 becomes 1, so a probability
// of 0 is never returned.
inline int ReadProb7(BoolDecoder* bd) {
  int v = static_cast<int>(DecodeLiteral(bd, 7)) << 1;
  return v ? v : 1;
}

void ReadCoefUpdates(DecoderInstance* d) {
  BoolDecoder* bd = &d->Header;
  bool key = d->FrameType == 0;
  // The last value read for each node, carried from the DC sets through the AC sets. On a key
  // frame a node without an update takes it, so one update spreads to the later sets until the
  // next one; on other frames such a node keeps its old value.
  uint8_t last[11];
  std::memset(last, 128, sizeof(last));
  for (int g = 0; g < 2; ++g)
    for (int n = 0; n < 11; ++n) {
      if (DecodeBool(bd, kDcUpdateProbs[g][n])) {
        last[n] = static_cast<uint8_t>(ReadProb7(bd));
        d->DcProbs[g][n] = last[n];
      } else if (key) {
        d->DcProbs[g][n] = last[n];
      }
    }
  if (key) std::memcpy(d->RunProbs, kRunDefaults, sizeof(d->RunProbs));
  if (DecodeBool(bd, 128)) {
    for (int z = 1; z < 64; ++z)
      if (DecodeBool(bd, kScanUpdateProbs[z])) d->BandTable[z] = static_cast<uint8_t>(DecodeLiteral(bd, 4));
    // The scan order follows the band table, so it is rebuilt once the updates are in, and before
    // DecodeFrameData derives CoefPlacement from it.
    build_scan_order(d);
  }
  for (int g = 0; g < 2; ++g)
    for (int n = 0; n < 14; ++n)
      if (DecodeBool(bd, kRunUpdateProbs[g][n])) d->RunProbs[g][n] = static_cast<uint8_t>(ReadProb7(bd));
  for (int c = 0; c < 3; ++c)
    for (int g = 0; g < 2; ++g)
      for (int b = 0; b < 6; ++b)
        for (int n = 0; n < 11; ++n) {
          // The stream goes by token context first and plane group second, while AcProbs is stored
          // with the group first. Context 1, luma, band 2, node 3 uses entry ((1 * 2 + 0) * 6 + 2)
          // * 11 + 3 = 157.
          if (DecodeBool(bd, kAcUpdateProbs[((c * 2 + g) * 6 + b) * 11 + n])) {
            last[n] = static_cast<uint8_t>(ReadProb7(bd));
            d->AcProbs[g][c][b][n] = last[n];
          } else if (key) {
            d->AcProbs[g][c][b][n] = last[n];
          }
        }
  derive_dc_context_probs(d);
}

// Returns a signed multiple of 4, or 0 when the first branch says there is no change. The literal
// form reaches 508, so the caller has to clamp its sum: 250 + 8 is stored as 255.
int ReadProbDelta(BoolDecoder* bd) {
  if (!DecodeBool(bd, 205)) return 0;
  int sign = DecodeBool(bd, 128);
  int v;
  if (!DecodeBool(bd, 171)) {
    v = DecodeBool(bd, 83) ? 4 : 8;
  } else if (DecodeBool(bd, 199)) {
    v = 4 * static_cast<int>(DecodeLiteral(bd, 7));
  } else if (DecodeBool(bd, 140)) {
    v = 12;
  } else if (DecodeBool(bd, 125)) {
    v = 16;
  } else if (DecodeBool(bd, 104)) {
    v = 20;
  } else {
    v = 24;
  }
  return sign ? -v : v;
}

void ReadModeUpdates(DecoderInstance* d) {
  BoolDecoder* bd = &d->Header;
  for (int c = 0; c < 3; ++c) {
    if (DecodeBool(bd, 174)) {
      // One of 16 stored sets per context can replace all 20 values (10 modes, 2 each) before
      // single changes are added. Context 1, set 3 starts at byte (16 + 3) * 20 = 380.
      int k = static_cast<int>(DecodeLiteral(bd, 4));
      std::memcpy(d->ModeStats[c], kModeRows + (c * 16 + k) * 20, 20);
    }
    if (DecodeBool(bd, 254)) {
      for (int m = 0; m < 10; ++m)
        for (int i = 0; i < 2; ++i) {
          int v = d->ModeStats[c][m][i] + ReadProbDelta(bd);
          d->ModeStats[c][m][i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
  }
  BuildModeProbs(d);
}

// The loops stay separate because the stream sends the long and sign probabilities of both
// components first, then both short trees, then both sets of long bits. The 17 update entries of a
// component are laid out as 1 + 1 + 7 + 8.
void ReadVectorUpdates(DecoderInstance* d) {
  BoolDecoder* bd = &d->Header;
  for (int c = 0; c < 2; ++c) {
    if (DecodeBool(bd, kVectorUpdateProbs[c][0])) d->VectorProbs[c].LongProb = static_cast<uint8_t>(ReadProb7(bd));
    if (DecodeBool(bd, kVectorUpdateProbs[c][1])) d->VectorProbs[c].SignProb = static_cast<uint8_t>(ReadProb7(bd));
  }
  for (int c = 0; c < 2; ++c)
    for (int n = 0; n < 7; ++n)
      if (DecodeBool(bd, kVectorUpdateProbs[c][2 + n]))
        d->VectorProbs[c].ShortTree[n] = static_cast<uint8_t>(ReadProb7(bd));
  for (int c = 0; c < 2; ++c)
    for (int n = 0; n < 8; ++n)
      if (DecodeBool(bd, kVectorUpdateProbs[c][9 + n]))
        d->VectorProbs[c].LongBits[n] = static_cast<uint8_t>(ReadProb7(bd));
}

// The first branch repeats the previous macroblock's mode. Otherwise a tree of nine nodes, chosen
// by context and previous mode, leads to one of the ten modes.
int ReadMode(DecoderInstance* d, int prev, int ctx) {
  BoolDecoder* bd = &d->Header;
  if (DecodeBool(bd, d->SameProb[ctx][prev])) return prev;
  const uint8_t* t = d->ModeTree[ctx][prev];
  if (!DecodeBool(bd, t[0])) {
    if (!DecodeBool(bd, t[1])) return DecodeBool(bd, t[3]) ? 2 : 0;
    return DecodeBool(bd, t[4]) ? 4 : 3;
  }
  if (!DecodeBool(bd, t[2])) return DecodeBool(bd, t[5]) ? 7 : 1;
  if (!DecodeBool(bd, t[6])) return DecodeBool(bd, t[7]) ? 6 : 5;
  return DecodeBool(bd, t[8]) ? 9 : 8;
}

int ReadVectorComponent(DecoderInstance* d, int c) {
  BoolDecoder* bd = &d->Header;
  const VectorProbSet& p = d->VectorProbs[c];
  int v = 0;
  if (DecodeBool(bd, p.LongProb)) {
    // Bit 3 comes last because it can be implied: magnitudes up to 7 belong to the short tree, so
    // when bits 4 to 7 are clear, bit 3 must be 1 and is not coded. Bits 0 and 2 alone give 5 | 8
    // = 13.
    static const int kOrder[7] = {0, 1, 2, 7, 6, 5, 4};
    for (int j : kOrder) v |= DecodeBool(bd, p.LongBits[j]) << j;
    if (v & 0xf0)
      v |= DecodeBool(bd, p.LongBits[3]) << 3;
    else
      v |= 8;
  } else {
    const uint8_t* s = p.ShortTree;
    if (!DecodeBool(bd, s[0])) {
      if (!DecodeBool(bd, s[1]))
        v = DecodeBool(bd, s[2]);
      else
        v = 2 + DecodeBool(bd, s[3]);
    } else {
      if (!DecodeBool(bd, s[4]))
        v = 4 + DecodeBool(bd, s[5]);
      else
        v = 6 + DecodeBool(bd, s[6]);
    }
  }
  // A zero has no sign in the stream; reading one would put everything after it out of step.
  if (v && DecodeBool(bd, p.SignProb)) v = -v;
  return v;
}

MotionVector ReadVector(DecoderInstance* d, const NearVectors& nv) {
  // The nearest vector is the prediction only when its index is below 2; otherwise the coded value
  // is the whole vector. Separate statements fix the reading order, x before y.
  MotionVector pred = nv.NearestIndex < 2 ? nv.Nearest : MotionVector{};
  int x = pred.x + ReadVectorComponent(d, 0);
  int y = pred.y + ReadVectorComponent(d, 1);
  return {static_cast<int16_t>(x), static_cast<int16_t>(y)};
}

// A four-vector macroblock's luma block mode: two literal bits, 0 to 3 giving the zero vector
// (0), a new vector (2), the nearest (3) and the near vector (4).
int ReadBlockMode(DecoderInstance* d) {
  static const int kBlockModes[4] = {0, 2, 3, 4};
  return kBlockModes[DecodeLiteral(&d->Header, 2) & 3];
}

// Reads the mode and then the vectors that mode calls for, and records both in the bordered maps.
// Modes 6, 8 and 9 look up candidates for the golden reference, which is done only when needed;
// modes 0, 1 and 5 keep the zero vector.
void ReadMacroblockMode(DecoderInstance* d, int row, int col, MacroblockRecon* mb) {
  NearVectors prev = FindNearVectors(d, row, col, 1);
  int mode = ReadMode(d, d->PrevMode, prev.Context);
  d->PrevMode = mode;
  int at = row * d->MbColsBordered + col;
  d->ModeMap[at] = static_cast<int8_t>(mode);
  mb->Mode = mode;
  MotionVector v{};
  switch (mode) {
    case 2: v = ReadVector(d, prev); break;
    case 3: v = prev.Nearest; break;
    case 4: v = prev.Near; break;
    case 6: v = ReadVector(d, FindNearVectors(d, row, col, 2)); break;
    case 8: v = FindNearVectors(d, row, col, 2).Nearest; break;
    case 9: v = FindNearVectors(d, row, col, 2).Near; break;
    default: break;
  }
  if (mode == 7) {
    // The four block modes come before the first vector in the stream, so they need a loop of
    // their own.
    int bm[4];
    for (int b = 0; b < 4; ++b) bm[b] = ReadBlockMode(d);
    for (int b = 0; b < 4; ++b) {
      switch (bm[b]) {
        case 0: mb->Vectors[b] = {}; break;
        case 2: mb->Vectors[b] = ReadVector(d, prev); break;
        case 3: mb->Vectors[b] = prev.Nearest; break;
        default: mb->Vectors[b] = prev.Near; break;
      }
    }
    mb->Vectors[4] = mb->Vectors[5] = ChromaVectorOf4V(mb->Vectors);
    // The map has room for one vector per macroblock, so the last luma block's vector stands for
    // all four.
    d->VectorMap[at] = mb->Vectors[3];
  } else {
    for (auto& bv : mb->Vectors) bv = v;
    d->VectorMap[at] = v;
  }
}

// Token tree below node N0/N2 shared by DC and AC: returns the token (1..10) after N0 = 1.
inline int ReadTokenAfterN0(BoolDecoder* bd, const uint8_t* p, const uint8_t* p5) {
  // Nodes 2 to 4 use p and nodes 5 to 10 use p5. For a DC the two differ, as its later nodes
  // ignore the neighbours; for an AC position the caller passes the same set twice.
  if (!DecodeBool(bd, p[2])) return 1;
  if (!DecodeBool(bd, p[3])) {
    if (!DecodeBool(bd, p[4])) return 2;
    return DecodeBool(bd, p5[5]) ? 4 : 3;
  }
  if (!DecodeBool(bd, p5[6])) return DecodeBool(bd, p5[7]) ? 6 : 5;
  if (!DecodeBool(bd, p5[8])) return DecodeBool(bd, p5[9]) ? 8 : 7;
  return DecodeBool(bd, p5[10]) ? 10 : 9;
}

inline int ReadTokenValue(BoolDecoder* bd, int tok) {
  int v;
  if (tok <= 4) {
    v = tok;
  } else {
    int c = tok - 5;
    int e = 0;
    // The raw bits come most significant first: token 7 with bits 1, 0, 1 is 11 + 5 = 16. The
    // largest magnitude is 67 + 2047 = 2114, which fits the 16-bit coefficients.
    for (int i = 0; i < kCatBits[c]; ++i) e = (e << 1) | DecodeBool(bd, kCatProbs[c][i]);
    v = kCatBase[c] + e;
  }
  return DecodeBool(bd, 128) ? -v : v;
}

DcContext* AboveOf(DecoderInstance* d, int col, int b) {
  // Luma has two entries per macroblock, one per block column. Blocks 0 and 2 share one, so block
  // 2 finds what block 0 left there. The 4 skips the entries ahead of the first column.
  if (b < 4) return &d->AboveY[2 * col + (b & 1) + 4];
  return b == 4 ? &d->AboveU[col + 4] : &d->AboveV[col + 4];
}
DcContext* LeftOf(DecoderInstance* d, int b) { return &d->Left[d->Blocks[b].LeftDc]; }

void ReadBoolTokens(DecoderInstance* d, BoolDecoder* bd, int col, int* selector, bool* dcOnly) {
  for (int b = 0; b < 6; ++b) {
    int g = b < 4 ? 0 : 1;
    int16_t* coef = d->Coef[b];
    DcContext* A = AboveOf(d, col, b);
    DcContext* L = LeftOf(d, b);
    // Counts the neighbours, above and left, whose DC was nonzero; the result, 0 to 2, picks the
    // context-dependent probabilities.
    int ctx = A->NonZero + L->NonZero;
    const uint8_t* p = d->DcContextProbs[g][ctx];
    const uint8_t* p5 = d->DcProbs[g];
    int i = 0;
    int prevTok = -1;
    bool dcNonZero = false;
    while (true) {
      int tok;
      // After a zero run the next token must be a value, so node 0 is not coded. At position 1 it
      // still is, because a zero DC may be followed by more zeros or by the end of the block.
      if ((i > 1 && prevTok == 0) || DecodeBool(bd, p[0])) {
        tok = ReadTokenAfterN0(bd, p, p5);
        int v = ReadTokenValue(bd, tok);
        coef[d->CoefPlacement[i]] = static_cast<int16_t>(v);
        if (i == 0) dcNonZero = true;
        i += 1;
      } else {
        if (i == 0) {
          tok = 0;
          i = 1;
        } else {
          if (!DecodeBool(bd, p[1])) {
            tok = 11;
            break;
          }
          tok = 0;
          // Runs that start at position 6 or later have probabilities of their own.
          const uint8_t* R = d->RunProbs[i >= 6 ? 1 : 0];
          int run;
          if (!DecodeBool(bd, R[0])) {
            if (!DecodeBool(bd, R[1]))
              run = 1 + DecodeBool(bd, R[2]);
            else
              run = 3 + DecodeBool(bd, R[3]);
          } else if (!DecodeBool(bd, R[4])) {
            if (!DecodeBool(bd, R[5]))
              run = 5 + DecodeBool(bd, R[6]);
            else
              run = 7 + DecodeBool(bd, R[7]);
          } else {
            run = 9;
            for (int k = 0; k < 6; ++k) run += DecodeBool(bd, R[8 + k]) << k;
          }
          i += run;
        }
      }
      prevTok = tok;
      // A run can carry the position past 63. Leaving here keeps it out of the band and placement
      // tables and ends the block without an end token.
      if (i >= 64) break;
      p = p5 = d->AcProbs[g][CONTEXT_OF[tok]][d->TokenBand[i]];
    }
    A->NonZero = L->NonZero = dcNonZero ? 1 : 0;
    // The position after the last coded coefficient picks the transform. A full block arrives here
    // with 64 or more, hence the limit.
    selector[b] = d->idct_selector[std::min(i, 63)];
    dcOnly[b] = i == 1;
  }
}

int ReadRunCount(BitReader* r) {
  // Counts 1 and 2 take two bits, 3 to 6 four, 7 to 10 five, and 11 to 74 nine. Reading 3, then 0,
  // then 1 gives 7 + 1 = 8.
  int v = static_cast<int>(GetBits(r, 2));
  if (v == 2) return 3 + static_cast<int>(GetBits(r, 2));
  if (v == 3) {
    if (!GetBits(r, 1)) return 7 + static_cast<int>(GetBits(r, 2));
    return 11 + static_cast<int>(GetBits(r, 6));
  }
  return v + 1;
}

inline int ReadHuffSymbol(BitReader* r, const HuffmanTree& t) {
  // Six bits are peeked to index a table whose entries hold the number of bits to consume in the
  // top four bits and a node below. An odd node is a leaf with the symbol in node >> 1; from an
  // even one the walk goes on, one bit at a time.
  uint16_t e = t.Lookup[PeekBits(r, 6)];
  SkipBits(r, e >> 12);
  uint16_t node = e & 0xfff;
  while (!(node & 1)) node = GetBits(r, 1) ? t.Right[node >> 1] : t.Left[node >> 1];
  return node >> 1;
}

void ReadHuffmanTokens(DecoderInstance* d, int* selector) {
  BitReader* r = &d->HuffReader;
  for (int b = 0; b < 6; ++b) {
    int g = b < 4 ? 0 : 1;
    int16_t* coef = d->Coef[b];
    int i = 0;
    int tok = 0;
    // DC
    if (d->HuffDcZeroRun[g] > 0) {
      // An earlier block of this plane group announced a zero DC for this one too, so no symbol is
      // read.
      d->HuffDcZeroRun[g]--;
      tok = 0;
      i = 1;
    } else {
      tok = ReadHuffSymbol(r, d->HuffmanRecord->DcTree[g]);
      if (tok == 11) {
        selector[b] = d->idct_selector[0];
        continue;
      }
      if (tok == 0) {
        // The count includes this block, so one less is left for those that follow.
        d->HuffDcZeroRun[g] = ReadRunCount(r) - 1;
      } else {
        int v = tok <= 4 ? tok : kCatBase[tok - 5] + static_cast<int>(GetBits(r, kCatBits[tok - 5]));
        coef[0] = static_cast<int16_t>(GetBits(r, 1) ? -v : v);
      }
      i = 1;
    }
    // AC
    if (d->HuffEobRun[g] > 0) {
      // Blocks covered by an earlier end-of-block run have nothing after the DC and read no AC
      // symbols.
      d->HuffEobRun[g]--;
      selector[b] = d->idct_selector[1];
      continue;
    }
    while (i < 64) {
      int band = d->TokenBand[i];
      int sym = ReadHuffSymbol(r, d->HuffmanRecord->AcTree[g][CONTEXT_OF[tok]][band]);
      if (sym == 11) {
        // Only an end straight after the DC carries a run over further blocks; a later end
        // concerns this block alone.
        if (i == 1) d->HuffEobRun[g] = ReadRunCount(r) - 1;
        break;
      }
      if (sym == 0) {
        int rs = ReadHuffSymbol(r, d->HuffmanRecord->RunTree[i >= 6 ? 1 : 0]);
        // Symbols 0 to 7 are runs of 1 to 8, and symbol 8 adds six raw bits to 9. The position may
        // pass 63, and the loop condition then ends the block.
        int run = rs < 8 ? rs + 1 : 9 + static_cast<int>(GetBits(r, 6));
        i += run;
        tok = 0;
        continue;
      }
      int v = sym <= 4 ? sym : kCatBase[sym - 5] + static_cast<int>(GetBits(r, kCatBits[sym - 5]));
      coef[d->CoefPlacement[i]] = static_cast<int16_t>(GetBits(r, 1) ? -v : v);
      tok = sym;
      ++i;
    }
    selector[b] = d->idct_selector[std::min(i, 63)];
  }
}

void BuildHuffmanTables(DecoderInstance* d) {
  // The trees are built from the current probabilities, so this must run after ReadCoefUpdates.
  // Only four bands get a tree, matching the limit DecodeFrameData puts on TokenBand.
  uint32_t f[12];
  HuffmanTables& h = *d->HuffmanRecord;
  for (int g = 0; g < 2; ++g) {
    TokenFrequencies(d->DcProbs[g], f);
    BuildHuffmanTree(&h.DcTree[g], f, 12);
    RunFrequencies(d->RunProbs[g], f);
    BuildHuffmanTree(&h.RunTree[g], f, 9);
    for (int c = 0; c < 3; ++c)
      for (int b = 0; b < 4; ++b) {
        TokenFrequencies(d->AcProbs[g][c][b], f);
        BuildHuffmanTree(&h.AcTree[g][c][b], f, 12);
      }
  }
}

void PredictDc(DecoderInstance* d, int col, int ref) {
  // The prediction is added to the quantised DC, so this has to come before the transform, which
  // is handed the dequantisation table. The full sum, not the coded difference, is recorded for
  // later blocks, with a separate last DC per block group and reference.
  for (int b = 0; b < 6; ++b) {
    DcContext* A = AboveOf(d, col, b);
    DcContext* L = LeftOf(d, b);
    int16_t* last = &d->LastDc[d->Blocks[b].LastDcGroup][ref];
    const int16_t dc = static_cast<int16_t>(d->Coef[b][0] + PredictDc(*A, *L, *last, ref));
    d->Coef[b][0] = dc;
    RecordDc(A, L, last, ref, dc);
  }
}

// The inverse transform of the macroblock's six blocks into its residuals, by the transform
// selector of each block's last coefficient; the coefficients are cleared for the next one.
void TransformMacroblock(DecoderInstance* d, const int selector[6], const bool dcOnly[6], MacroblockRecon* mb) {
  for (int b = 0; b < 6; ++b) {
    // Blocks with nothing but a DC (the common case between frames) skip the transform;
    // the result is the same.
    if (dcOnly[b] && selector[b] >= 2) {
      // The DC is the only coefficient that can be nonzero here, so clearing it alone leaves the
      // block clean for the next macroblock.
      InverseTransformDcExact(d->Coef[b][0], d->Dequant, mb->Residual[b]);
      d->Coef[b][0] = 0;
      continue;
    }
    g_dsp.DecoderTransforms[selector[b]](d->Coef[b], d->Dequant, mb->Residual[b]);
    std::memset(d->Coef[b], 0, sizeof(d->Coef[b]));
  }
}

void DecodeFrameData(DecoderInstance* d) {
  // The reads follow the stream and cannot be reordered: mode and vector updates, coefficient
  // updates, then the macroblocks. The coefficient updates may change the scan, so the placement
  // table is built after them.
  bool key = d->FrameType == 0;
  if (!key) {
    ReadModeUpdates(d);
    ReadVectorUpdates(d);
    d->PrevMode = 0;
  } else {
    SetKeyFrameDefaults(d);
  }
  ReadCoefUpdates(d);
  for (int i = 0; i < 64; ++i) d->CoefPlacement[i] = kZigzag[d->Scan[i]];
  // The Huffman token trees have four bands, the last one shared by every later coding index.
  for (int i = 0; i < 65; ++i) d->TokenBand[i] = d->HuffmanTokens ? std::min<uint8_t>(BAND[i], 3) : BAND[i];
  // With a single partition the tokens come from the header's own decoder, interleaved with the
  // macroblock modes; a separate partition gets its own reader.
  BoolDecoder* tokens = &d->Header;
  if (d->SeparatePartitions) {
    const uint8_t* base = d->Data.data();
    const uint8_t* end = base + d->Data.size();
    if (d->HuffmanTokens) {
      BuildHuffmanTables(d);
      StartBitReader(&d->HuffReader, base + d->PartitionOffset, end);
    } else {
      StartBoolDecoder(&d->Tokens2, base + d->PartitionOffset, end);
      tokens = &d->Tokens2;
    }
  } else if (d->HuffmanTokens) {
    BuildHuffmanTables(d);
    // Huffman tokens always live in a partition of their own; without one they would have to
    // share the boolean partition, which the format does not define. Read them after nothing.
    StartBitReader(&d->HuffReader, d->Data.data() + d->Data.size(), d->Data.data() + d->Data.size());
  }
  d->HuffDcZeroRun[0] = d->HuffDcZeroRun[1] = 0;
  d->HuffEobRun[0] = d->HuffEobRun[1] = 0;
  // Above contexts are reset once per frame and left contexts at each row, because the first
  // column has no left neighbour.
  ResetAboveContext(d);
  MacroblockRecon mb;
  int rows = d->FrameHeight / 16, cols = d->FrameWidth / 16;
  for (int r = 0; r < rows; ++r) {
    ResetLeftContext(d);
    for (int c = 0; c < cols; ++c) {
      // Key frames code no modes, so mode 1, intra, stands for each of their macroblocks.
      mb.Mode = 1;
      if (!key) {
        // The maps have three border macroblocks ahead of the picture, so its first one is at row
        // 3, column 3.
        ReadMacroblockMode(d, r + 3, c + 3, &mb);
      }
      d->CurrentMode = mb.Mode;
      int selector[6];
      bool dcOnly[6] = {};
      if (d->HuffmanTokens)
        ReadHuffmanTokens(d, selector);
      else
        ReadBoolTokens(d, tokens, c, selector, dcOnly);
      PredictDc(d, c, REF_OF_MODE[d->CurrentMode]);
      TransformMacroblock(d, selector, dcOnly, &mb);
      ReconstructByMode[mb.Mode](d, r, c, mb);
    }
  }
}

}  // namespace

int DecompressFrame(DecoderInstance* d, const uint8_t* data, size_t size) {
  if (!d || !data) return -1;
  const uint32_t start = ReadMicros();
  int r = ParseFrameHeader(d, data, size);
  if (r != 0) return -1;
  // Keep a private copy: the token readers address the second partition from the frame start.
  try {
    d->Data.assign(data, data + size);
  } catch (...) {
    return -1;
  }
  // The header decoder was started on the caller's bytes; move it onto the copy.
  ptrdiff_t pos = d->Header.Pos - data, buf = d->Header.Buffer - data;
  d->Header.Buffer = d->Data.data() + buf;
  d->Header.Pos = d->Data.data() + pos;
  d->Header.End = d->Data.data() + size;
  DecodeFrameData(d);
  // Limiting the position to the end keeps the count from exceeding the frame's size.
  d->HeaderBytesUsed = static_cast<int>(std::min(d->Header.Pos, d->Header.End) - d->Header.Buffer);
  // The finished picture becomes the reference and the old one's buffers serve the next frame. Its
  // borders must be filled before then, since vectors may point past the picture edges.
  std::swap(d->LastFrame, d->NewFrame);
  ExtendBorders(&d->LastFrame);
  if (d->FrameType == 0 || d->GoldenRefresh) CopyFrame(&d->LastFrame, &d->GoldenFrame);
  g_dsp.EndSimd();
  // A key frame restarts the average; otherwise it moves a quarter of the way, rounded: 20 with a
  // new index of 32 gives (60 + 32 + 2) >> 2 = 23.
  d->AvgQIndex = d->FrameType == 0 ? d->QIndex : (3 * d->AvgQIndex + d->QIndex + 2) >> 2;
  d->HasFrame = true;
  d->LastDecodeTime = ReadMicros() - start;
  Fold(&d->AvgDecodeTime, d->LastDecodeTime);
  return 0;
}

uint32_t ChooseAutoPostprocLevel(DecoderInstance* d) {
  const uint32_t L = d->CurrentPostprocLevel, P = d->CpuPercent;
  const uint32_t Dl = d->LastDecodeTime, B = d->AvgBlitTime;
  uint32_t* T = d->AvgPostprocTime;
  const uint32_t S = d->AvgDecodeTime + B;
  const uint32_t T8 = T[8], TL = T[L % 10];
  // Levels without a measurement yet start from a share of the decode time.
  if (T[6] == 0) T[6] = S >> 1;
  if (T[5] == 0) T[5] = S >> 1;
  if (T[4] == 0) T[4] = S >> 2;
  if (T[8] == 0) T[8] = S >> 3;
  if (P == 0) return L;
  // Time budgets in microseconds: at 70 percent High is 21700, Mid 21000 and Low 19600.
  const uint32_t High = P * 31000 / 100, Mid = P * 30000 / 100, Low = P * 28000 / 100;
  const uint32_t A = Dl + T8 + B;
  const uint32_t Cost = TL + A;
  static constexpr uint32_t kCandidates[4] = {6, 5, 4, 8};
  // Over budget, the decode average restarts from the last frame and the first candidate that fits
  // is taken. At 70 percent with A = 11000, T[6] = 12000 and T[5] = 10000, level 6 costs 23000, so
  // level 5 with 21000 is chosen. If none fits, postprocessing is switched off.
  if (static_cast<int32_t>(Cost) > static_cast<int32_t>(High)) {
    d->AvgDecodeTime = Dl;
    for (uint32_t k : kCandidates)
      if (T[k] + A < High) return k;
    return 0;
  }
  // Between the two bounds the level stays as it is, which keeps it from changing back and forth
  // on small variations.
  if (Low < Cost && Cost < Mid) return L;
  // The candidates are now tested with the averaged decode time against the lower bound, so a
  // level is taken up only with some room to spare.
  for (uint32_t k : kCandidates)
    if (T[k] + S < Low) return k;
  return 0;
}

namespace {

// Repeats the last column and row of a w x h picture up to the plane's full visible size.
void PadPlaneEdges(uint8_t* p, int stride, int w, int h, int W, int H) {
  if (w <= 0 || h <= 0) return;
  // Columns go first: the rows below are copied at full width from the last picture row, padding
  // included. In the other order the bottom right corner would stay unfilled.
  for (int r = 0; r < h && w < W; ++r) std::memset(p + r * stride + w, p[r * stride + w - 1], W - w);
  for (int r = h; r < H; ++r) std::memcpy(p + r * stride, p + (h - 1) * stride, W);
}

}  // namespace

int TakePicture(DecoderInstance* d, const FrameBuffer& pic, int frameType, int qIndex) {
  if (!d || !pic.Block || pic.YWidth <= 0 || pic.YHeight <= 0) return -1;
  // Sizes are rounded up to whole macroblocks: a height of 270 becomes 272, and the two extra rows
  // are filled further down.
  const int W = (pic.YWidth + 15) & ~15, H = (pic.YHeight + 15) & ~15;
  if (W != d->FrameWidth || H != d->FrameHeight || !d->LastFrame.Block) {
    d->FrameWidth = W;
    d->FrameHeight = H;
    if (SetupFrameGeometry(d) != 0) {
      FreeBlockArrays(d);  // the size is abandoned; the instance stays
      FreeFrameBuffers(d);
      d->FrameWidth = d->FrameHeight = 0;
      return -3;
    }
    if (ReshapeAfterSizeChange(d) != 0) return -3;
  }
  // A picture shown as it is: no display scaling of its own.
  d->MbRows = H / 16;
  d->MbCols = W / 16;
  d->DisplayMbRows = d->DisplayMbCols = 0;
  d->HScale = d->HRatio = d->VScale = d->VRatio = 1;
  d->ScaledWidth = W;
  d->ScaledHeight = H;
  CopyFrame(&pic, &d->LastFrame);
  FrameBuffer& f = d->LastFrame;
  const int w = std::min(pic.YWidth, W), h = std::min(pic.YHeight, H);
  if (w < W || h < H) {
    PadPlaneEdges(f.YPlane, f.YStride, w, h, W, H);
    PadPlaneEdges(f.UPlane, f.UVStride, w / 2, h / 2, W / 2, H / 2);
    PadPlaneEdges(f.VPlane, f.UVStride, w / 2, h / 2, W / 2, H / 2);
    ExtendBorders(&f);
  }
  d->FrameType = static_cast<uint8_t>(frameType != 0);
  d->QIndex = qIndex & 63;
  // Without an earlier frame there is no average to blend with, so the index is taken as it is.
  d->AvgQIndex = d->FrameType == 0 || !d->HasFrame ? d->QIndex : (3 * d->AvgQIndex + d->QIndex + 2) >> 2;
  d->HasFrame = true;
  return 0;
}

int GetOutputFrame(DecoderInstance* d, OutputPicture* out) {
  if (!d || !out || !d->HasFrame || !d->LastFrame.Block) return -1;
  const uint32_t start = ReadMicros();
  uint32_t end = start;
  d->CurrentPostprocLevel = ChooseAutoPostprocLevel(d);
  const uint32_t L = d->CurrentPostprocLevel;
  const FrameBuffer* pic = &d->LastFrame;
  if (L > 0) {
    // Levels above 100 and 200 run the same chains with an overlay: 106 is chain 6 with the
    // statistics text, 205 is chain 5 with the mode grid.
    const int chain = static_cast<int>(L > 200 ? L - 200 : L > 100 ? L - 100 : L);
    if (PostprocessFrame(d, d->FrameType, chain, d->AvgQIndex)) {
      // The empty chains show the decoded picture itself.
      if (chain <= 1) CopyFrame(&d->LastFrame, &d->PostprocFrame);
      // Taken before the overlays, the clamp and the enlargement, so their time does not count
      // towards the level's average.
      end = ReadMicros();
      pic = &d->PostprocFrame;
      if (L > 200)
        DrawModeGrid(d);
      else if (L > 100)
        DrawStatisticsText(d);
      if (d->ClampLow != 0) g_postproc.ClampLuma(d->ClampLow, d->ClampHigh, &d->PostprocFrame, &d->PostprocFrame);
    }
  }
  const bool display = d->DisplayWidth > 0 && d->DisplayHeight > 0;
  if (display && d->SourceFrame.Block &&
      (static_cast<uint32_t>(d->FrameWidth) < static_cast<uint32_t>(d->DisplayWidth) ||
       static_cast<uint32_t>(d->FrameHeight) < static_cast<uint32_t>(d->DisplayHeight))) {
    ScaleRatios r{d->HScale, d->HRatio, d->VScale, d->VRatio};
    ScaleOutputFrame(pic, &d->SourceFrame, d->ScaledWidth, d->ScaledHeight, d->ScalingMode, r);
    pic = &d->SourceFrame;
  }
  // The planes are lent, not copied: they belong to the instance, and later calls on it may
  // overwrite or free them.
  out->Y = pic->YPlane;
  out->U = pic->UPlane;
  out->V = pic->VPlane;
  out->YStride = pic->YStride;
  out->UVStride = pic->UVStride;
  out->Width = pic->YWidth;
  out->Height = pic->YHeight;
  out->UVWidth = pic->UVWidth;
  out->UVHeight = pic->UVHeight;
  if (display) {
    if (d->DisplayHeight < out->Height) {
      out->Height = d->DisplayHeight;
      out->UVHeight = d->DisplayHeight / 2;
    }
  } else {
    // Without a display size from the caller, the macroblock counts of the key frame header crop
    // the picture; 0, as TakePicture leaves them, means no cropping.
    const int dw = d->DisplayMbCols * 16, dh = d->DisplayMbRows * 16;
    if (dw > 0 && dw < out->Width) out->Width = dw, out->UVWidth = dw / 2;
    if (dh > 0 && dh < out->Height) out->Height = dh, out->UVHeight = dh / 2;
  }
  // Recorded under the level's last digit, so 106 and 6 share one average, as
  // ChooseAutoPostprocLevel expects.
  Fold(&d->AvgPostprocTime[L % 10], L > 0 ? (end - start) : 0);
  return 0;
}

// ---- Overlays -----------------------------------------------------------------------------

namespace {

// A small proportional sans-serif face, 7 rows high on an 8-row cell; rows top to bottom,
// '#' lit. Characters without a glyph advance like a space.
struct Glyph {
  char c;
  // The rows of a glyph must be equally long, because the drawing code takes the width from the
  // first.
  const char* rows[7];
};

const Glyph kGlyphs[] = {
    {'0', {".##.", "#..#", "#.##", "##.#", "#..#", "#..#", ".##."}},
    {'1', {".#", "##", ".#", ".#", ".#", ".#", ".#"}},
    {'2', {".##.", "#..#", "...#", "..#.", ".#..", "#...", "####"}},
    {'3', {"###.", "...#", "...#", ".##.", "...#", "...#", "###."}},
    {'4', {"..#.", ".##.", "#.#.", "#.#.", "####", "..#.", "..#."}},
    {'5', {"####", "#...", "###.", "...#", "...#", "#..#", ".##."}},
    {'6', {".##.", "#...", "###.", "#..#", "#..#", "#..#", ".##."}},
    {'7', {"####", "...#", "..#.", "..#.", ".#..", ".#..", ".#.."}},
    {'8', {".##.", "#..#", "#..#", ".##.", "#..#", "#..#", ".##."}},
    {'9', {".##.", "#..#", "#..#", ".###", "...#", "...#", ".##."}},
    {'-', {"...", "...", "...", "###", "...", "...", "..."}},
    {':', {".", ".", "#", ".", ".", "#", "."}},
    {',', {"..", "..", "..", "..", "..", ".#", "#."}},
    {'.', {".", ".", ".", ".", ".", ".", "#"}},
    {'B', {"###.", "#..#", "#..#", "###.", "#..#", "#..#", "###."}},
    {'D', {"###.", "#..#", "#..#", "#..#", "#..#", "#..#", "###."}},
    {'F', {"####", "#...", "#...", "###.", "#...", "#...", "#..."}},
    {'G', {".###", "#...", "#...", "#.##", "#..#", "#..#", ".###"}},
    {'H', {"#..#", "#..#", "#..#", "####", "#..#", "#..#", "#..#"}},
    {'P', {"###.", "#..#", "#..#", "###.", "#...", "#...", "#..."}},
    {'Q', {".##.", "#..#", "#..#", "#..#", "#.##", "#..#", ".##."}},
    {'S', {".###", "#...", "#...", ".##.", "...#", "...#", "###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
    {'b', {"#...", "#...", "###.", "#..#", "#..#", "#..#", "###."}},
    {'c', {"...", "...", ".##", "#..", "#..", "#..", ".##"}},
    {'d', {"...#", "...#", ".###", "#..#", "#..#", "#..#", ".###"}},
    {'e', {"....", "....", ".##.", "#..#", "####", "#...", ".###"}},
    {'i', {"#", ".", "#", "#", "#", "#", "#"}},
    {'l', {"#", "#", "#", "#", "#", "#", "#"}},
    {'o', {"....", "....", ".##.", "#..#", "#..#", "#..#", ".##."}},
    {'t', {".#.", ".#.", "###", ".#.", ".#.", ".#.", "..#"}},
};

const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kGlyphs)
    if (g.c == c) return &g;
  return nullptr;
}

}  // namespace

int DrawTextIntoFrame(DecoderInstance* d, ptrdiff_t offset, const char* format, ...) {
  if (!d || !d->PostprocFrame.Block || !format) return 0;
  FrameBuffer& f = d->PostprocFrame;
  char text[256] = {};
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 255 characters, and the return value counts what was kept.
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  const int n = static_cast<int>(std::strlen(text));
  // Monochrome bitmap of 8n x 8 pixels, text drawn from its top-left corner.
  const int bw = 8 * n;
  // Eight columns per character are enough: the widest glyph takes five and one blank column.
  std::vector<uint8_t> bitmap(static_cast<size_t>(bw) * 8, 0);
  int x = 0;
  for (int i = 0; i < n && x < bw; ++i) {
    const Glyph* g = FindGlyph(text[i]);
    if (!g) {
      x += 3;
      continue;
    }
    const int gw = static_cast<int>(std::strlen(g->rows[0]));
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < gw && x + c < bw; ++c)
        if (g->rows[r][c] == '#') bitmap[static_cast<size_t>(r) * bw + x + c] = 1;
    x += gw + 1;
  }
  // The bitmap's bottom row lands on the first frame row at the offset. Bytes outside the
  // bordered luma plane are left alone.
  const ptrdiff_t lumaBytes = static_cast<ptrdiff_t>(f.YStride) * (f.YHeight + 2 * f.Border);
  for (int i = 0; i < 8; ++i)
    for (int px = 0; px < bw; ++px)
      if (bitmap[static_cast<size_t>(7 - i) * bw + px]) {
        // The offset counts from the start of the block, border included, so text can also land in
        // the border.
        const ptrdiff_t at = offset + static_cast<ptrdiff_t>(i) * f.YStride + px;
        if (at >= 0 && at < lumaBytes) f.Block[at] = 255;
      }
  return n;
}

void DrawStatisticsText(DecoderInstance* d) {
  const FrameBuffer& f = d->PostprocFrame;
  DrawTextIntoFrame(d, static_cast<ptrdiff_t>(f.YStride + 1) * kBorder,
                    "F:%d G:%d Q:%d S:%d B: %d W:%d H:%d V:%d Decode:%8d, Blit:%8d, PP:%8d, P:%d", d->FrameType,
                    d->GoldenRefresh, d->QIndex, -1, d->HeaderBytesUsed, d->BlocksAcross, d->BlocksDown, d->Version,
                    static_cast<int>(d->AvgDecodeTime), static_cast<int>(d->AvgBlitTime),
                    static_cast<int>(d->AvgPostprocTime[8]), static_cast<int>(d->CurrentPostprocLevel));
}

void DrawModeGrid(DecoderInstance* d) {
  const int stride = d->PostprocFrame.YStride;
  // A map smaller than the current geometry would be read past its end, so nothing is drawn.
  if (static_cast<int>(d->ModeMap.size()) < d->MbRowsBordered * d->MbColsBordered) return;
  // The map and the offset both include the border: entry (1, 2) is drawn at row 21, column 37 of
  // the bordered plane.
  for (int r = 0; r < d->MbRowsBordered; ++r)
    for (int c = 0; c < d->MbColsBordered; ++c)
      DrawTextIntoFrame(d, static_cast<ptrdiff_t>(16 * r + 5) * stride + 16 * c + 5, "%d",
                        static_cast<int>(d->ModeMap[static_cast<size_t>(r) * d->MbColsBordered + c]));
}

}  // namespace vtl::vp6
