#include "encoder/encoder_internal.h"
#include "encoder/resample.h"

#include "encoder/enc_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <climits>
#include <new>

namespace vtl::vp6 {

namespace {

// Frames whose tokens are estimated under this many bits (nearly all header, modes and
// probability updates) do not move the written-per-estimate ratio.
constexpr uint32_t kMinEstimateForRatio = 2000;
// Simple-profile frames over this size code their tokens with Huffman codes.
constexpr double kHuffmanFrameBits = 72000;

struct ProbSnapshot {
  uint8_t DcProbs[2][11], DcContextProbs[2][3][5], AcProbs[2][3][6][11], RunProbs[2][14], BandTable[64], Scan[64],
      idct_selector[64], ModeStats[3][10][2], SameProb[3][10], ModeTree[3][10][9];
  VectorProbSet VectorProbs[2];
  WriterState W;
};

// The fields a coding pass changes, each with its place in the snapshot: f(field, saved). The
// instance may be const (saving), or the snapshot (restoring).
template <class Instance, class Snapshot, class F>
void ForEachPassField(Instance* e, Snapshot* s, F f) {
  f(e->DcProbs, s->DcProbs);
  f(e->DcContextProbs, s->DcContextProbs);
  f(e->AcProbs, s->AcProbs);
  f(e->RunProbs, s->RunProbs);
  f(e->BandTable, s->BandTable);
  f(e->Scan, s->Scan);
  f(e->idct_selector, s->idct_selector);
  f(e->ModeStats, s->ModeStats);
  f(e->SameProb, s->SameProb);
  f(e->ModeTree, s->ModeTree);
  f(e->VectorProbs, s->VectorProbs);
  f(e->Writer.SentFilterMode, s->W.SentFilterMode);
  f(e->Writer.SentVariance, s->W.SentVariance);
  f(e->Writer.SentMaxVector, s->W.SentMaxVector);
  f(e->Writer.SentSelection, s->W.SentSelection);
  f(e->Writer.VecCounts, s->W.VecCounts);
  f(e->Writer.VecIdeal, s->W.VecIdeal);
}

void Save(const EncoderInstance* e, ProbSnapshot* s) {
  ForEachPassField(e, s, [](const auto& field, auto& saved) {
    static_assert(sizeof field == sizeof saved);
    std::memcpy(&saved, &field, sizeof saved);
  });
}

void Restore(EncoderInstance* e, const ProbSnapshot* s) {
  ForEachPassField(e, s, [](auto& field, const auto& saved) {
    static_assert(sizeof field == sizeof saved);
    std::memcpy(&field, &saved, sizeof field);
  });
}

void ApplyHeaderFields(EncoderInstance* e, const FrameParams& p) {
  e->FrameType = p.Key ? 0 : 1;
  e->QIndex = p.QIndex;
  e->Version = p.Version;
  e->Profile = p.Profile;
  ApplyFilterFields(e, p);
  if (p.Key) {
    // The scan and the probabilities start from their key-frame defaults (the writer repeats
    // this; the coding pass needs the scan first).
    std::memcpy(e->BandTable, kDefaultBandTable, 64);
    build_scan_order(e);
  }
  {
    uint8_t scan[64];
    BuildScanTables(p.Bands && !p.Key ? p.Bands : e->BandTable, e->Version, scan, e->CodingSelector, e->CodingInvScan);
  }
  if (e->DequantBuiltFor != p.QIndex) BuildDequantisationTable(e);
  e->Quant->QIndex = p.QIndex;
  update_quantizer(e->Quant);
}

int TimedWriteFrame(EncoderInstance* e, const FrameParams& p, uint8_t* out, int capacity) {
  const uint32_t start = ReadTimeStamp(e);
  const int size = WriteFrame(e, &e->Writer, p, e->Mbs, out, capacity);
  // The average is what writing a frame costs: a pass measured by its estimate wrote nothing.
  if (e->Set.Clock && size != kNotWritten) FoldTime(&e->write_time_average, ReadTimeStamp(e) - start);
  return size;
}

// Scan bands from the last frame's statistics: positions that are more often non-zero are
// coded earlier.
void ChooseScanBands(EncoderInstance* e) {
  const uint32_t N = e->CountedBlocks;
  struct Item {
    uint32_t score;
    int z;
  } list[63];
  for (int z = 1; z < 64; ++z) {
    uint32_t nzc = std::min(e->NonZeroCounts[z], N);
    list[z - 1] = {N ? static_cast<uint32_t>((static_cast<uint64_t>(nzc) * 255) / N) : 0u, z};
  }
  for (int i = 1; i < 63; ++i) {  // insertion sort, descending; equal scores keep their order
    Item it = list[i];
    int j = i - 1;
    while (j >= 0 && list[j].score < it.score) {
      list[j + 1] = list[j];
      --j;
    }
    list[j + 1] = it;
  }
  static const int kBandEnds[16] = {1, 4, 10, 12, 15, 19, 21, 26, 28, 34, 36, 42, 48, 53, 57, 63};
  int start = 1;
  e->NextBands[0] = 0;
  for (int b = 0; b < 16; ++b) {
    for (int pos = start; pos <= kBandEnds[b]; ++pos) e->NextBands[list[pos - 1].z] = static_cast<uint8_t>(b);
    start = kBandEnds[b] + 1;
  }
}

// One frame on its way through the driver: its type and the decisions taken for it, its
// target and re-encode bounds, the pass being coded and what the passes measured.
struct FrameJob {
  EncoderInstance* e;
  const SourcePicture& src;
  uint8_t* out;
  int capacity;
  EncodedFrameInfo* info;
  int passMode = 0;
  bool BufferModelOn = false;
  bool key = false;
  // A periodic key frame (or one found at a scene change) starts from half the usual
  // quantiser boost over the running average.
  bool keyFromInter = false;
  bool planned = false;  // the second pass takes its key frames and targets from its plan
  bool golden = false;
  bool recovery = false;
  bool customScan = false;
  bool onePass = false;
  bool coderChosen = false;
  FrameTools t;
  ProbSnapshot snap;
  FrameParams p;
  // Re-encode bounds: a frame outside [low, high] is coded again at a corrected index
  // (between qLow and qHigh) while the index moves.
  double target = 0, high = 0, low = 0;
  int qLow = 0, qHigh = 0;
  int q = 0;
  int size = -1;
  uint32_t intraMeasure = 0;
  // The sizes the last frames of this kind measured at each index (inter frames the loop may
  // code again), and the last two passes' index and coefficient bits.
  EncoderInstance::SizeAtIndex* lastSize = nullptr;
  int passQ = -1;
  double passBits = 0;
  KeyIndexSearch keyIndex;
  // The prediction filter an inter frame of version 8 codes with, once its analysis chose it
  // (-1: the header defaults).
  int varianceThreshold = -1, filterSelection = -1;

  FrameJob(EncoderInstance* en, const SourcePicture& s, uint8_t* o, int cap, EncodedFrameInfo* i)
      : e(en), src(s), out(o), capacity(cap), info(i) {}
  // The bit model covers the coefficient tokens: the estimated bits of the inter frame's modes
  // and vectors come off the target before an index is picked for it.
  double modeBits() const {
    if (key) return 0.0;
    const uint32_t wholeBits = e->ModeBitsEstimate / 64;  // the estimate counts 1/64 bits
    return static_cast<double>(wholeBits);
  }
};

// The index a frame's quantiser takes: within the floor and ceiling, and a key frame's outside
// the second pass within 20 .. 60.
int SetFrameQ(const FrameJob& j, int i) { return FrameIndex(j.e, j.key && j.passMode != 2, i); }

// The index after a pass that does not fit the output: coarser, in halving steps from fine
// indices.
int CoarserToFit(int q) { return q > 24 ? q / 2 : std::max(0, q - 8); }

// Writes the pass just coded again from the tokens its last write derived, with the
// probabilities back where the frame started (the pass the loop keeps after measuring it by
// its estimate, or the same frame with Huffman codes): with Huffman codes when asked, unless
// the frame then no longer fits, which keeps the boolean coder.
int WriteAgain(FrameJob& j, bool huffman) {
  auto write = [&](bool h) {
    Restore(j.e, &j.snap);
    j.p.Huffman = h;
    j.p.EstimateOnly = false;
    j.p.ReuseTokens = true;
    ApplyHeaderFields(j.e, j.p);
    return TimedWriteFrame(j.e, j.p, j.out, j.capacity);
  };
  const int written = write(huffman);
  return written < 0 && huffman ? write(false) : written;
}

// The frame's quantiser before any pass: the fixed index (with its key and golden boosts),
// the running average plus the key-frame boost, or the model's choice for the target.
int FirstFrameQ(FrameJob& j, uint32_t complexity) {
  EncoderInstance* e = j.e;
  if (e->Set.FixedQ) {
    const int f = std::clamp(e->Set.FixedQIndex, 0, 63);
    if (j.key) return std::min(63, f + (j.keyFromInter ? KeyQBoost[f] / 2 : KeyQBoost[f]));
    if (!FixedQuantiserGolden(e)) return f;
    j.golden = true;
    return std::min(63, f + GoldenQBoost[f]);
  }
  if (j.key && e->FrameCount > 0 && j.planned)
    return SecondPassKeyQ(e, KeyQBoost, [&](double bits) {
      e->FrameError = complexity;
      return PickFrameQ(e, true, false, bits);
    });
  if (j.key && e->FrameCount > 0) {
    const int a = std::clamp(e->AvgQIndex, 0, 63);
    return SetFrameQ(j, a + (j.keyFromInter ? KeyQBoost[a] / 2 : KeyQBoost[a]));
  }
  e->FrameError = complexity;
  return SetFrameQ(j, PickFrameQ(e, j.key, j.golden, j.target - j.modeBits()));
}

double FrameTarget(FrameJob& j) {
  if (j.key) {
    j.e->MinQIndex = j.e->QualityQIndex;
    return j.e->KeyFrameTargetBits;
  }
  return GoldenInterTarget(j.e, BufferedInterTarget(j.e), j.planned, &j.golden);
}

void SetRecodeBounds(FrameJob& j) {
  EncoderInstance* e = j.e;
  const double T = j.target;
  if (j.key) {
    j.high = (j.BufferModelOn && e->CappedBufferLevel >= e->OptimalBufferBits) ? T * 14 / 8 : T * 10 / 8;
    j.low = 0;
    j.qLow = std::max(e->MinQIndex, 20);
  } else if (j.BufferModelOn && j.passMode != 2) {
    const bool below = e->CappedBufferLevel < e->OptimalBufferBits;
    if (e->Set.EndUsage == 1) {
      j.high = 2 * std::max(T, e->AvgFrameBits);
      j.low = below ? T * 3 / 8 : T * 4 / 8;
    } else {
      j.high = T * std::max(e->Set.MaxAllowedDatarate, below ? 125 : 150) / 100;
      j.low = below ? T * 3 / 8 : T * 5 / 8;
    }
    j.qLow = e->MinQIndex;
  } else {
    j.high = T * 14 / 8;
    j.low = 0;
    j.qLow = e->MinQIndex;
  }
  j.qHigh = std::min(e->MaxQIndex, 60);
}

// The start of a frame: the frame type (forced, first, periodic or planned), the source
// prepared at the coded size, and the drop test. False when the frame ends here: *ret is 0
// for a dropped frame, -1 when the source cannot be prepared.
bool BeginFrame(FrameJob& j, int* ret) {
  EncoderInstance* e = j.e;
  j.passMode = e->Set.PassMode;
  if (j.passMode == 2) PlanSecondPassFrame(e);
  // What the memos keep of an earlier frame is stale from here on.
  if (++e->SearchStamp == 0) {
    e->TransformMemos.clear();
    e->SearchStamp = 1;
  }
  j.BufferModelOn = e->OptimalBufferBits > 0;
  j.key = e->ForceKey || e->FrameCount == 0;
  j.planned = j.passMode == 2 && SecondPassPlanning(e);
  // Periodic key frames come with the automatic ones only; without them, only on request.
  if (!j.key && !j.planned && e->Set.AutoKeyFrames && e->FramesSinceKey >= e->Set.ForceKeyFrameEvery)
    j.key = j.keyFromInter = true;
  // A key frame may move the coded size (spatial resampling); its source is prepared with the
  // noise filter's history restarted.
  *ret = -1;
  if (j.key && ChooseKeyFrameScaling(e, e->FrameCount == 0) < 0) return false;
  PrepareSource(e, j.src, j.key);
  if (j.key) {
    // The drop allowance restarts with every key frame.
    e->DroppedInRow = 0;
    e->OvershootRatio = 0;
  }
  // Frame dropping when the buffer runs low, or right after a frame far over its target
  // (never the first frame or a key frame).
  const bool DropFramesAllowed = e->Set.AllowDropFrames && j.BufferModelOn;
  if (j.key || !DropFramesAllowed) return true;
  const double DropWatermarkBits = e->OptimalBufferBits * e->Set.DropFramesWaterMark / 100.0;
  if (e->CappedBufferLevel < e->AvgFrameBits ||
      (e->CappedBufferLevel < DropWatermarkBits && e->DroppedInRow < e->OvershootRatio))
    e->DropPending = true;
  if (!e->DropPending) return true;
  e->BufferLevel += e->AvgFrameBits;
  if (e->Set.MaxAllowedDatarate > 0)
    e->CappedBufferLevel =
        std::min(e->MaximumBufferBits, e->CappedBufferLevel + e->AvgFrameBits * e->Set.MaxAllowedDatarate / 100.0);
  else
    e->CappedBufferLevel = e->BufferLevel;
  e->DropPending = false;
  e->DroppedInRow++;
  j.info->Dropped = true;
  j.info->SpeedLevel = e->speed_level;
  RecordFirstPassFrame(e, *j.info);
  *ret = 0;
  return false;
}

// The vector costs of the frame's probabilities, the scan of a wide picture, and the
// probabilities every pass starts from.
void BeginPasses(FrameJob& j) {
  EncoderInstance* e = j.e;
  BuildVectorCosts(e, &j.t);
  // Wide pictures after the first frame take a scan order chosen from the last frame.
  const bool WideFrame = e->FrameWidth >= 480;
  j.customScan = !j.key && e->FrameCount > 1 && WideFrame && e->CountedBlocks > 0 && !e->Set.ErrorResilient;
  if (j.customScan) ChooseScanBands(e);
  Save(e, &j.snap);
}

// The first frame's decisions, a key frame's: its budget, its bounds, its error measured on the
// source (it codes no modes or vectors) and its first index.
void EncodeFirstFrame(FrameJob& j) {
  EncoderInstance* e = j.e;
  j.target = FrameTarget(j);
  SetRecodeBounds(j);
  j.intraMeasure = MeasureIntraComplexity(e);
  e->ModeBitsEstimate = 0;
  ForgetInterAnalysis(e);
  j.q = FirstFrameQ(j, j.intraMeasure);
}

// A later key frame decides as the first one, with the key correction restarted in one pass;
// the second pass keeps what its earlier key frames taught, as its key quantiser comes from
// the model alone.
void EncodeKeyFrame(FrameJob& j) {
  if (!j.planned) j.e->KeyCorrection = 1.0;
  EncodeFirstFrame(j);
}

// An inter frame's decisions: its budget from the buffer model and a golden refresh, its
// bounds, and its first index. The prediction error of the quantiser choice, coded in the same
// pass that finds its error, starts from the last inter frame's (an inter frame right after a
// key frame would otherwise take the intra error for its own and start far too coarse).
void EncodeInterFrame(FrameJob& j) {
  EncoderInstance* e = j.e;
  j.target = FrameTarget(j);
  if (e->GoldenRequest) j.golden = true;
  SetRecodeBounds(j);
  j.q = FirstFrameQ(j, e->LastInterError ? e->LastInterError : e->LastFrameError);
  // The bit model is a mean over all content, and its correction learns a quarter of a miss a
  // frame, so a frame the loop codes again often starts an index or two off; such a frame
  // starts instead from what the last frame of its kind measured, which on most streams lies
  // within an index of its own size. Both count the coefficient tokens alone, as the model
  // does: the mode bits come off first. (The single-pass mode, which learns no size step,
  // keeps the model's index; the second pass keeps its plan.)
  if (e->Set.FixedQ || j.planned || j.onePass) return;
  j.lastSize = &e->InterSizes[j.golden];
  if (j.lastSize->mbs != e->Mbs.size()) {
    *j.lastSize = {};
    j.lastSize->mbs = e->Mbs.size();
  }
  const double mb = j.modeBits();
  if (j.lastSize->q >= 0 && j.target - mb > 0) {
    j.q = SetFrameQ(j, IndexFromLastSize(*j.lastSize, j.target - mb, j.low - mb, j.high - mb));
    j.q = SetFrameQ(
        j, FirstIndexForFewestPasses(e, j.golden, *j.lastSize, j.q, j.target, j.low, j.high, j.qLow, j.qHigh, mb));
  }
}

// An inter frame whose analysis found a change of scene becomes a key frame: the passes start
// again from the frame's first probabilities, at a key frame's size and budget. False when the
// source cannot be prepared.
bool TurnIntoKeyFrame(FrameJob& j) {
  EncoderInstance* e = j.e;
  j.key = j.keyFromInter = true;
  j.golden = false;
  Restore(e, &j.snap);
  const int rescaled = ChooseKeyFrameScaling(e, false);
  if (rescaled < 0) return false;
  if (rescaled > 0 || e->Set.NoiseSensitivity > 0) {
    PrepareSource(e, j.src, true);
    e->IntraError = MeasureIntraComplexity(e);
  }
  ForgetInterAnalysis(e);
  j.target = FrameTarget(j);
  SetRecodeBounds(j);
  j.intraMeasure = e->IntraError;
  e->ModeBitsEstimate = 0;
  e->KeyCorrection = 1.0;
  j.q = FirstFrameQ(j, j.intraMeasure);
  return true;
}

// The frame parameters of a pass at the job's index.
void SetPassParams(FrameJob& j) {
  EncoderInstance* e = j.e;
  FrameParams& p = j.p;
  p = FrameParams{};
  p.Key = j.key;
  p.QIndex = j.q;
  p.Version = e->Version;
  p.Profile = e->Profile;
  // (The fastest mode writes its pass at once: large frames by their lower bound.)
  p.Huffman = e->Profile == 0 && (e->Set.HuffmanTokens || (j.onePass && j.low > kHuffmanFrameBits));
  p.SeparatePartitions = e->Profile == 0;
  p.GoldenRefresh = j.golden;
  p.ErrorResilient = e->Set.ErrorResilient;
  p.FirstFrame = e->FrameCount == 0;
  p.LoopFilter = e->Profile ? 2 : 0;
  p.FilterMode = e->Profile ? 2 : 0;
  p.MaxVectorLength = e->FrameWidth < 480 ? 3 : 4;
  p.VarianceThreshold = e->Version < 8 ? 2 : 31;  // 64 after the version-7 shift
  p.FilterSelection = e->Version < 8 ? 16 : e->Set.Sharpness;
  if (j.varianceThreshold >= 0 && !j.key) {
    p.VarianceThreshold = j.varianceThreshold;
    p.FilterSelection = j.filterSelection;
  }
  if (j.customScan && !j.key) p.Bands = e->NextBands;
  if (j.key) DisplayMbSize(e, &p.DisplayMbRows, &p.DisplayMbCols);
  p.ScalingMode = std::clamp(e->Set.ScalingMode, 0, 3);
}

// What a pass measured against the sizes of its kind: two passes at different indices tell how
// steeply this content's size moves.
void KeepPassSize(FrameJob& j, double bits) {
  EncoderInstance::SizeAtIndex* s = j.lastSize;
  const double coefficientBits = std::max(1.0, bits - j.modeBits());
  if (j.passQ >= 0 && j.passQ != j.q) {
    const double step = std::clamp(std::pow(coefficientBits / j.passBits, 1.0 / (j.q - j.passQ)), 1.05, 3.0);
    s->step = std::sqrt(s->step * step);
  }
  j.passQ = j.q;
  j.passBits = coefficientBits;
  s->seen[j.q] = coefficientBits;
  s->seenIn[j.q] = s->frames + 1;
  for (int i : {j.q - 1, j.q}) {
    if (i < 0 || i > 62 || s->seenIn[i] != s->frames + 1 || s->seenIn[i + 1] != s->frames + 1) continue;
    s->up[i] = s->seen[i + 1] / std::max(1.0, s->seen[i]);
    s->upIn[i] = s->frames + 1;
  }
}

// The prediction filter of a version-8 inter frame, from the motion its analysis found: the
// ratio of the intra complexity to the inter error of the macroblocks predicted with a vector.
// Where the vectors predict poorly (a low ratio) the filter selection stays at the sharpness
// setting and the variance threshold high; as they predict better the threshold falls towards
// the sharpness's base and, at a ratio of 80 or more, the selection rises by one. Both are
// bounded by tables of the quantiser index (the golden frame's while its countdown runs): a
// coarse index keeps a low selection and a high threshold. The analysis itself measured its
// errors with the header defaults; the frame's coding passes predict with these.
void ChoosePredictionFilter(FrameJob& j) {
  EncoderInstance* e = j.e;
  if (e->Version <= 7 || e->Profile == 0) return;
  static const uint8_t kBaseThreshold[8] = {31, 31, 31, 16, 8, 4, 3, 2};
  const uint64_t ratio = e->MotionErrorSum ? uint64_t{e->MotionScoreSum} * 10 / e->MotionErrorSum : 10;
  const int sharpness = std::clamp(e->Set.Sharpness, 0, 7);
  const int base = kBaseThreshold[sharpness];
  const int i = std::clamp(e->GoldenCountdown > 0 ? e->GoldenQIndex : j.q, 0, 63);
  int threshold = ratio < 15    ? 31
                  : ratio < 20  ? base + 16
                  : ratio < 40  ? base + 8
                  : ratio < 60  ? base + 4
                  : ratio < 80  ? base + 2
                  : ratio < 100 ? base + 1
                                : base;
  int selection = ratio >= 80 ? sharpness + 1 : sharpness;
  // The largest selection and the smallest threshold by quantiser index.
  const int maxSelection = i < 16   ? 3
                           : i < 24 ? 4
                           : i < 32 ? 5
                           : i < 36 ? 6
                           : i < 40 ? 7
                           : i < 44 ? 8
                           : i < 48 ? 9
                           : i < 56 ? 10
                                    : 11;
  const int minThreshold = i < 8 ? 31 : i < 16 ? 16 : i < 24 ? 8 : i < 40 ? 4 : i < 48 ? 2 : 1;
  selection = std::min(selection, maxSelection);
  threshold = threshold > 31 ? 31 : std::max(threshold, minThreshold);
  j.varianceThreshold = threshold;
  j.filterSelection = selection;
  j.p.VarianceThreshold = threshold;
  j.p.FilterSelection = selection;
  ApplyHeaderFields(e, j.p);
}

// Codes one pass of the re-encode loop at the job's index (an inter frame's first pass chooses
// its modes and vectors first) and measures it. Returns false when an inter frame turned into
// a key frame whose source could not be prepared; *restart is set when the loop starts again
// as a key frame, *bits to the pass's size (written or estimated) and *estimated whether it
// was only estimated. A pass that does not fit the output leaves j.size below 0.
bool CodePass(FrameJob& j, int attempt, bool* restart, double* bits, bool* estimated) {
  EncoderInstance* e = j.e;
  *restart = false;
  SetPassParams(j);
  if (attempt) Restore(e, &j.snap);
  std::memset(e->NonZeroCounts, 0, sizeof(e->NonZeroCounts));
  e->CountedBlocks = 0;
  ApplyHeaderFields(e, j.p);
  // An inter frame's first pass chooses its modes and vectors for the whole picture before
  // coding any of it: the choice alone tells a change of scene, and a frame that becomes a key
  // frame then spends no inter coding.
  const bool decide = !j.key && attempt == 0;
  const PassResult pr = decide ? analyze_frame(e, j.t) : encode_macroblocks(e, j.p, j.t);
  // Every pass of an inter frame codes the modes and vectors its first pass chose, against
  // the near vectors that pass found.
  if (!j.key) j.p.Near = e->NearMemo.data();
  if (j.key || attempt == 0) e->FrameError = static_cast<uint32_t>(std::min<uint64_t>(pr.frameError, 0xffffffffu));
  if (decide) {
    e->IntraError = MeasureIntraComplexity(e, true);
    UpdateIntraShare(e);
    // Scene change (the second pass has its key frames planned).
    if (e->Set.AutoKeyFrames && !j.planned && IsSceneChange(e)) {
      *restart = true;
      return TurnIntoKeyFrame(j);
    }
    ChoosePredictionFilter(j);
    encode_macroblocks(e, j.p, j.t);
  }
  j.info->Passes++;
  // Every pass the loop may code again is measured by its token estimate (scaled by how the
  // written size ran against the estimate on the last frames of its kind, plus the mode bits)
  // instead of being written, as the rate control's bit model intends: the loop codes a
  // frame again while it misses its bounds, and writing a frame costs more than coding it.
  // Only the pass the loop keeps is written (below). The boolean coder's output stays within a
  // few percent of the estimate; the estimate also stands for the size in what the sizes
  // measured at each index keep for the next frames. Not for the single-pass mode, whose key
  // frames follow the exact excess, nor for the Huffman coder's runs, nor for a floor that
  // follows the excess, nor for the last attempt: those passes are written at once.
  j.p.EstimateOnly = !j.onePass && !e->Set.FixedQ && !j.p.Huffman && attempt < 15 && j.target > 0 &&
                     !(j.q == e->MinQIndex && e->MinQIndex > e->QualityQIndex);
  j.p.ReuseTokens = false;
  j.size = TimedWriteFrame(e, j.p, j.out, j.capacity);
  *estimated = j.size == kNotWritten;
  if (j.size < 0 && !*estimated) return true;
  *bits = *estimated ? e->Writer.TokenBits * e->WrittenPerEstimate[j.key ? 0 : 1] + j.modeBits() : j.size * 8.0;
  if (j.lastSize && !j.key) KeepPassSize(j, *bits);
  return true;
}

// The index of the next pass after a pass of `bits` at the job's index, the index itself
// where the loop ends.
int NextPassIndex(FrameJob& j, double bits, bool* stop) {
  EncoderInstance* e = j.e;
  *stop = false;
  // The single-pass mode codes every frame once, whatever it measured.
  if (e->Set.FixedQ || j.onePass) {
    *stop = true;
    return j.q;
  }
  // A frame far over its bound at the raised floor lowers the floor again, one index for
  // every 6 percent of excess.
  if (j.q == e->MinQIndex && e->MinQIndex > e->QualityQIndex && bits > j.high && j.high > 0) {
    // (Any excess past 64 indices lowers the floor to the quality setting.)
    const int excess = static_cast<int>(std::min((bits - j.high) * 100 / j.high, 6 * 64.0));
    e->MinQIndex = std::max(e->QualityQIndex, e->MinQIndex - excess / 6);
    j.qLow = e->MinQIndex;
  }
  const bool keySearch = j.key && j.passMode != 2 && !j.onePass;
  if (keySearch) return FrameIndex(e, true, NextKeyIndex(e, &j.keyIndex, j.target, j.q, bits, j.high, j.qLow));
  return LoopStep(e, j.key, j.golden, j.key && j.passMode != 2, j.target, j.modeBits(), j.q, bits, j.low, j.high,
                  &j.qLow, &j.qHigh, j.key ? nullptr : j.lastSize);
}

// The re-encode loop: codes the frame, measures it against its bounds and codes it again at a
// corrected index while the index moves, then writes the pass it keeps. Returns false when
// nothing fits the output (or a source cannot be prepared).
bool EncodeWithRecode(FrameJob& j) {
  for (int attempt = 0; attempt < 16 || j.size < 0; ++attempt) {
    bool restart = false, estimated = false;
    double bits = 0;
    if (!CodePass(j, attempt, &restart, &bits, &estimated)) return false;
    if (restart) {
      attempt = -1;
      continue;
    }
    if (j.size < 0 && !estimated) {
      // Does not fit: code coarser; at the coarsest index give up. The index falls on every
      // try, so this ends whatever the attempt count.
      if (j.q == 0) break;
      j.q = CoarserToFit(j.q);
      continue;
    }
    bool stop;
    int nq = NextPassIndex(j, bits, &stop);
    if (stop) break;
    if (nq == j.q) {
      if (!estimated) break;
      // The pass the loop keeps: written now from the tokens it derived, with Huffman codes in
      // the simple profile when the loop's measure of it is over the threshold (unless they
      // would no longer fit).
      const bool huffman = j.e->Profile == 0 && bits > kHuffmanFrameBits;
      j.size = WriteAgain(j, huffman);
      if (j.size >= 0) {
        j.coderChosen = true;
        break;
      }
      // Does not fit: on as a written pass that does not fit.
      if (j.q == 0) break;
      nq = CoarserToFit(j.q);
    }
    j.q = nq;
  }
  if (j.size < 0) return false;
  // A loop that ran out of attempts has already picked the next index; the frame written is
  // the last one coded.
  j.q = j.p.QIndex;
  // The simple profile codes the tokens of a large frame with Huffman codes, which decode
  // faster than the boolean coder; a frame that would then no longer fit keeps the boolean
  // coder. The loop has chosen the coder of the pass it kept by its measure, and the fastest
  // mode, which measures nothing before it writes, chose by the frame's lower bound; a pass
  // the loop wrote at once (a fixed quantiser, its last attempt) goes by its written size.
  if (j.e->Profile == 0 && !j.p.Huffman && !j.coderChosen && !j.onePass && j.size * 8.0 > kHuffmanFrameBits)
    j.size = WriteAgain(j, true);
  return j.size >= 0;
}

// The rate bookkeeping of a coded frame: the bit model's correction (or the key-frame
// history), the inter quantiser average, the error measures, the buffer levels and the drop
// and overshoot state.
void UpdateRateState(FrameJob& j) {
  EncoderInstance* e = j.e;
  const int q = j.q;
  const double frameBits = j.size * 8.0;
  if (j.key) {
    UpdateKeyFrameStats(e, frameBits);
  } else {
    UpdateRateCorrection(e, false, j.golden, j.target, q, frameBits);
    e->LastInterError = e->FrameError;
    if (!j.golden) {
      // Running inter average; over the first 150 frames each index counts halfway towards
      // the quality setting.
      e->InterQCount++;
      e->InterQSum += e->InterQCount > 150 ? q : (e->QualityQIndex + q + 1) / 2;
      e->AvgInterQIndex = static_cast<int>(e->InterQSum / e->InterQCount);
      if (q < e->AvgInterQIndex) e->AvgInterQIndex = q + 1;
    }
  }
  e->LastFrameError = e->FrameError;
  e->LastIntraError = j.key ? j.intraMeasure : e->IntraError;
  e->TotalBytes += static_cast<uint64_t>(j.size);
  if (j.BufferModelOn) {
    if (frameBits > 4 * j.target && e->CappedBufferLevel < e->OptimalBufferBits) e->DropPending = true;
    // (A target of a fraction of a bit makes the quotient far larger than an int holds.)
    if (j.target > 0)
      e->OvershootRatio = static_cast<int>(std::min(double{EncoderInstance::MaxOvershootRatio}, frameBits / j.target));
  }
  e->BufferLevel += e->AvgFrameBits - frameBits;
  if (e->Set.MaxAllowedDatarate > 0)
    e->CappedBufferLevel = std::min(
        e->MaximumBufferBits, e->CappedBufferLevel + e->AvgFrameBits * e->Set.MaxAllowedDatarate / 100.0 - frameBits);
  else
    e->CappedBufferLevel = e->BufferLevel;
  if (j.key) FinishKeyFrameScaling(e);
  e->AvgQIndex = j.key ? q : (q + 3 * e->AvgQIndex + 2) / 4;
  e->ThisFrameTarget = j.target;
  e->LastQIndex = q;
  if (j.lastSize && !j.key && j.size > 0) {
    j.lastSize->q = q;
    j.lastSize->bits = std::max(1.0, j.size * 8.0 - j.modeBits());
    j.lastSize->frames++;
  }
}

// The golden frame's state after a frame: a key frame is also the golden frame, so the next
// refresh waits a full interval and starts from the motion of an average stream; an inter
// frame adds its golden-predicted share to the usage; a refresh blocks the next boost for the
// interval's frames, which repay it.
void UpdateGoldenState(FrameJob& j) {
  EncoderInstance* e = j.e;
  if (j.key) {
    e->GoldenInterval = j.planned ? 4 : 8;
    e->GoldenCountdown = e->GoldenInterval;
    e->MeanVectorLength = 48 / e->GoldenInterval;
    e->VectorSpread = 12;
    e->GoldenBoost = 0;
  } else {
    int goldenMbs = 0;
    for (const MacroblockCode& mb : e->Mbs) goldenMbs += REF_OF_MODE[std::min<int>(mb.Mode, 9)] == 2;
    const int area = std::max<int>(1, static_cast<int>(e->Mbs.size()));
    e->GoldenUsage = goldenMbs * 100 / area + (7 * e->GoldenUsage + 4) / 8;
  }
  if (j.golden) {
    e->GoldenCountdown = e->GoldenInterval;
    e->GoldenQIndex = j.q;
  } else if (e->GoldenCountdown > 0) {
    e->GoldenCountdown--;
  }
}

// The common tail of every coded frame: the written-per-estimate ratio, the reference frames
// rotated (and the golden frame replaced on a key frame or refresh), the rate and golden
// bookkeeping, the frame counters and the caller's report.
void FinishFrame(FrameJob& j) {
  EncoderInstance* e = j.e;
  // How the boolean coder's size ran against the estimate on this kind of frame (the Huffman
  // coder's does not tell).
  if (!j.p.Huffman && e->Writer.TokenBits >= kMinEstimateForRatio) {
    const double ratio = std::clamp((j.size * 8.0 - j.modeBits()) / e->Writer.TokenBits, 0.8, 1.25);
    double& mean = e->WrittenPerEstimate[j.key ? 0 : 1];
    mean += (ratio - mean) / 4;
  }
  std::swap(e->LastFrame, e->NewFrame);
  ExtendBorders(&e->LastFrame);
  if (j.key || j.golden) CopyFrame(&e->LastFrame, &e->GoldenFrame);
  g_dsp.EndSimd();
  UpdateRateState(j);
  e->FrameCount++;
  e->ForceKey = false;
  e->GoldenRequest = false;
  if (e->RecoveryFrame) {
    e->RecoveryFrame = false;
    if (j.recovery) e->no_previous_reference = false;
  }
  e->FrameBits = j.size * 8;
  if (j.key) e->CodedKeyFrames++;
  e->FramesSinceKey = j.key ? 1 : e->FramesSinceKey + 1;
  e->FramesSinceGolden = (j.key || j.golden) ? 1 : e->FramesSinceGolden + 1;
  UpdateGoldenState(j);
  j.info->Key = j.key;
  j.info->Golden = j.golden;
  j.info->QIndex = j.q;
  j.info->Bytes = j.size;
  j.info->SpeedLevel = e->speed_level;
  RecordFirstPassFrame(e, *j.info);
}

}  // namespace

// The two vector-component cost tables of the frame's probabilities, indexed by a signed
// quarter-pixel difference (-255 to 255, at index + 255), each entry the coder's cost of the
// component in 1/64 bit, rounded down.
void BuildVectorCosts(const EncoderInstance* e, FrameTools* t) {
  for (int comp = 0; comp < 2; ++comp) {
    t->vecCost[comp].resize(511);
    for (int d = -255; d <= 255; ++d) t->vecCost[comp][d + 255] = VectorComponentCost(e, comp, d) / 4;
  }
}

int EncodeFrame(EncoderInstance* e, const SourcePicture& src, uint8_t* out, int capacity, EncodedFrameInfo* info) {
  EncodedFrameInfo dummy;
  if (!info) info = &dummy;
  *info = EncodedFrameInfo{};
  if (!e || !out || capacity <= 0 || !src.Y || !src.U || !src.V) return -1;
  // The caller's picture is read only while the frame is coded.
  struct SourceBack {
    EncoderInstance* e;
    ~SourceBack() { e->SourceCopy = e->Source.data(); }
  } sourceBack{e};
  FrameJob j(e, src, out, capacity, info);
  if (int ret; !BeginFrame(j, &ret)) return ret;
  BeginPasses(j);
  j.q = e->LastQIndex;
  // A recovery frame leaves the previous picture out of its prediction.
  j.recovery = e->RecoveryFrame && !j.key;
  if (j.recovery) e->no_previous_reference = true;
  // The fastest analysis mode with a buffer model codes each frame once (unless it does not
  // fit the output): its time goes to the search, and the buffer model pays for a miss.
  j.onePass = e->Set.Mode == 0 && j.BufferModelOn;
  j.t.keepTransforms = !j.onePass && !e->Set.FixedQ;
  if (e->FrameCount == 0)
    EncodeFirstFrame(j);
  else if (j.key)
    EncodeKeyFrame(j);
  else
    EncodeInterFrame(j);
  if (!EncodeWithRecode(j)) {
    Restore(e, &j.snap);
    return -1;
  }
  FinishFrame(j);
  return j.size;
}

}  // namespace vtl::vp6
