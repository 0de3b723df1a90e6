// The VP6 encoder instance: mode decision with motion search, the macroblock coding pass
// (transform, dead-zone quantiser, reconstruction), rate control with a buffer model and a
// re-encode loop, key and golden frames, and the frame writer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bitstream/writer.h"
#include "common/codec.h"
#include "common/defaults.h"
#include "common/scale.h"
#include "encoder/quantizer.h"
#include "encoder/two_pass.h"

namespace vtl::vp6 {

struct EncoderSettings {
  int Width = 0, Height = 0;                  // source size (coded size is rounded up to 16)
  int TargetBitRate = kDefaultTargetBitRate;  // kbit/s (1 kbit = 1024 bits)
  double FrameRate = 30.0;
  // The key-frame interval the inter-frame budget assumes (0: one a second); key frames
  // themselves come every ForceKeyFrameEvery frames, scene changes and requests.
  int KeyFrameFrequency = 120;
  int KeyFrameDataTarget = 0;  // kbit per key frame; 0: chosen from the rate
  int Quality = 63;            // 0..63: coarsest quantiser index allowed is 63 - Quality
  bool FixedQ = false;         // code every frame at quantiser index FixedQIndex
  int FixedQIndex = 32;
  int ProfileCode = 5;  // 4: version 8 profile 3; 5: version 6 simple; other: version 6 with it
  // Analysis: 0 fastest (speed-adapted, one pass with a buffer model), 1 the cheap decision,
  // 2 trial coding with the widest searches, 3 trial coding with the cheap decision's searches.
  int Mode = 1;
  int Speed = 4;                   // 0..16: the fastest mode leaves Speed sixteenths of each frame's time to other work
  int Sharpness = 0;               // 0..7 (larger values are limited to 7)
  bool AutoKeyFrames = true;       // scene changes and every ForceKeyFrameEvery frames start key frames
  int AutoKeyFrameThreshold = 80;  // intra share (percent of two thirds of the area) of a scene change
  bool AllowDropFrames = false;
  int StartingBufferMs = 5000, OptimalBufferMs = 5000, MaximumBufferMs = 6000;
  int DropFramesWaterMark = 20;  // percent of the optimal buffer level
  // Percent of the frame budget credited to the capped buffer level per frame; 0: the capped
  // level follows the plain one.
  int MaxAllowedDatarate = 0;
  // 0 streaming: the capped buffer level steers the targets; 1 local playback: only the plain
  // level below zero does, and frames may reach twice their budget before a re-encode.
  int EndUsage = 0;
  int UnderShootPct = 100;  // inter targets below the optimal level are scaled by it (1..100)
  // The quality floor of inter frames follows the running inter quantiser as the buffer fills.
  // Off, the floor stays at the quality setting: the second pass plans its own quantisers, and
  // the fastest analysis mode (Mode 0) never adapts it.
  bool AdaptiveMinQ = true;
  // Error resilience: fixed probability updates on inter frames, the first frame's coefficient
  // probabilities again on key frames, no scan changes and no golden refreshes of the encoder's
  // own, so that a decoder that lost a frame is back in step after the next recovery frame.
  bool ErrorResilient = false;
  bool GoldenDisabled = false;  // only key frames (and explicit requests) renew the golden frame
  // The finest quantiser index allowed is 64 - BestAllowedQ (0 and 1: no limit below 63).
  int BestAllowedQ = 0;
  // 0 disables golden-frame refreshes; any other value lets the rate control refresh the golden
  // frame (with a larger budget) where the recent motion statistics say it will be used.
  int GoldenInterval = 16;
  // Simple profile: every frame codes its tokens with Huffman codes. Otherwise the simple profile
  // uses them only for frames too large for the boolean coder to keep up (above 72000 bits).
  bool HuffmanTokens = false;
  int NoiseSensitivity = 0;  // temporal noise filter strength on the source; 0: off
  // The clock (microseconds) the speed adaptation of the fastest mode reads to time the
  // analysis, the coding pass and the writer. Without one every time reads 0 and the speed
  // level stays at 4; tests inject a deterministic clock.
  std::function<uint64_t()> Clock;
  // Display scaling: with HScale or VScale above 1, and neither spatial resampling nor an
  // explicit scaling in force, the picture is coded at its own size and key frames tell
  // decoders to show it at width x HScale / HRatio by height x VScale / VRatio.
  int HScale = 1, HRatio = 1, VScale = 1, VRatio = 1;
  int ScalingMode = 0;  // 0..3, sent with every key frame
  // Two-pass coding: 0 one pass; 1 first pass, writing one statistics line per frame to
  // FirstPassFile and the averages to FirstPassFile + ".sst" when the encoder is destroyed;
  // 2 second pass, reading both, placing key frames and spreading the bits over key-frame
  // groups by their first-pass error.
  int PassMode = 0;
  std::string FirstPassFile;
  bool TwoPassVBREnabled = false;  // group rates free of the buffer model
  int TwoPassVBRBias = 0;          // percent of the group rate taken from the plan (0: all)
  int TwoPassVBRMinSection = 40;   // a group's rate stays within these percents of the target
  int TwoPassVBRMaxSection = 400;
  int MinimumDistanceToKeyFrame = 4;  // second pass: shortest group cut at a changed scene
  // With AutoKeyFrames, a key frame at the latest this many frames after the last one; the
  // second pass's longest group without a first-pass key frame.
  int ForceKeyFrameEvery = 360;
  // Spatial resampling (with a buffer model, outside the second pass): at key frames the coded
  // picture shrinks one scaling level when the capped buffer level is below
  // ResampleDownWaterMark percent of the optimal level (and no fuller than at the last key
  // frame), and grows back one level above ResampleUpWaterMark percent (and no emptier), or
  // whenever the level is above 110 percent of the optimal level. Levels 0..5 code the width
  // and height at 1 1, 4/5 1, 4/5 4/5, 3/5 4/5, 3/5 3/5, 1/2 1/2 of the source.
  bool AllowSpatialResampling = false;
  int ResampleDownWaterMark = 35, ResampleUpWaterMark = 45;
  int ScalingLevel = 0;  // level of the first frame (taken only when resampling is allowed)
};

struct EncodedFrameInfo {
  bool Key = false;
  bool Golden = false;
  bool Dropped = false;
  int QIndex = 0;
  int Bytes = 0;
  int SpeedLevel = 0;
  int Passes = 0;  // coding passes the rate control needed
};

// The four luma blocks' sums of absolute differences at the sites the search of one macroblock
// in the previous picture measured, whole-pixel and fractional: that macroblock's block
// searches start where it started and mostly follow its path, so they read most of their sites
// here instead of measuring them again.
struct BlockSiteSums {
  uint32_t Stamp = 0;  // EncoderInstance::SearchStamp of the entries; 0 none
  int R = -1, C = -1;  // the macroblock
  // The sums of a step's or a round's sites (in their order), four blocks a site; a step's
  // centre in whole pixels, a round's in quarter pixels. N 0: nothing kept.
  struct Sites {
    int X = 0, Y = 0, Step = 0, N = 0;
    uint32_t Sums[8][4] = {};
  };
  Sites Steps[5];      // by the step's place in a step search (16 pixels apart first, 1 last)
  Sites Rounds[2][2];  // by the search (step, exhaustive) and the round (quarter, half pixels)
};

// The errors of one macroblock at the vectors its decision tried (four luma blocks each) and
// its source variance: the decision asks for some more than once (a candidate's blocks again
// in the four-vector choice), and the frame's intra measure after the analysis reads the
// variances.
struct MacroblockMemo {
  static constexpr int kVectors = 8;
  uint32_t Stamp = 0;  // EncoderInstance::SearchStamp of the entries; 0 none
  uint32_t Variance = 0;
  bool HaveVariance = false;
  uint8_t Count = 0;
  uint8_t Ref[kVectors] = {};
  MotionVector V[kVectors];
  uint32_t Err[kVectors][4] = {};
};

// The reference areas of a macroblock's luma blocks at the vector its decision chose (one
// vector for the four), as the decision fetched and loop-filtered them: the frame's coding
// passes at the decision's quantiser predict from them instead of fetching again. They hold
// for the frame's stamp and the quantiser (the loop filter's strength); the entry names the
// reference and the whole-pixel displacement.
struct KeptLumaAreas {
  uint32_t Stamp = 0;  // EncoderInstance::SearchStamp of the areas; 0 none
  int Q = -1;
  CodecState::LumaSourceCache::Entry Areas;
};

// The prediction and forward transform of one macroblock's six blocks at the mode and vectors
// it was last coded with. They read only the source and the reference, so the passes the rate
// loop codes again at other quantisers (with the modes and vectors of the first) quantise them
// again without predicting or transforming.
struct TransformMemo {
  uint32_t Stamp = 0;  // EncoderInstance::SearchStamp of the entry; 0 none
  bool Key = false;    // made in a key-frame pass (a key frame may prepare its source again)
  uint8_t Mode = 0;
  uint8_t HaveCoef = 0;  // bit b: Coef[b] holds block b's transform
  MotionVector Vectors[4];
  uint32_t Sad[6] = {};  // each block's residual SAD
  uint64_t LumaVariance = 0;
  alignas(16) int16_t Pred[6][64];
  alignas(16) int16_t Coef[6][64];
};

// Prices of the ten modes (1/64 bit): after the same mode, and after another one.
struct ModeCostTable {
  uint32_t Same[10] = {}, Other[10] = {};
};

// The DC prediction records one macroblock reads and writes: the two luma and the two chroma
// above records of its column, the four left records and the last DC of each plane and
// reference.
struct DcContextSave {
  DcContext above[4];  // luma left, luma right, U, V
  DcContext left[4];
  int16_t lastDc[3][3];
};

struct EncoderInstance;
// The frame's four-block error routine (see select_error_routine).
using FourBlockErrorRoutine = uint32_t (*)(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]);
uint32_t block_error_filtered(EncoderInstance* e, int ref, int r, int c, int k, MotionVector v);
uint32_t four_block_error_filtered(EncoderInstance* e, int ref, int r, int c, MotionVector v, uint32_t out[4]);

struct EncoderInstance : CodecState {
  EncoderSettings Set;
  WriterState Writer;
  QuantiserRecord* Quant = nullptr;  // AllocateQuantiserRecord, at creation
  std::vector<MacroblockCode> Mbs;
  std::vector<uint8_t> Source;  // coded-size copy of the input, Y then U then V, no border
  // The picture the frame being coded reads, in Source's layout: Source, or during EncodeFrame
  // the caller's own picture when it already has that layout.
  const uint8_t* SourceCopy = nullptr;
  // Scan of the frame being coded (the writer sends its band table after the coding pass):
  // the transform selector of each coding index and the coding index of each zigzag index,
  // so the reconstruction picks the inverse transform the decoder will pick.
  uint8_t CodingSelector[64] = {};
  uint8_t CodingInvScan[64] = {};
  int SrcW = 0, SrcH = 0;
  // Rate control.
  double TargetBandwidth = 0;  // bits per second
  double AvgFrameBits = 0;
  double InterFrameTarget = 0, KeyFrameTargetBits = 0;
  double BufferLevel = 0, StartingBufferBits = 0, OptimalBufferBits = 0, MaximumBufferBits = 0;
  double CappedBufferLevel = 0;  // credited at MaxAllowedDatarate and capped at MaximumBufferBits
  double ThisFrameTarget = 0;
  bool DropPending = false;
  // How many frames in a row may be dropped after one that overshot its target: its size in
  // targets, at most MaxOvershootRatio.
  static constexpr int MaxOvershootRatio = 4;
  int DroppedInRow = 0, OvershootRatio = 0;
  // Key-frame history for the inter-frame budget: sizes in bits and intervals in frames,
  // oldest first.
  double KeySizeHistory[5] = {};
  int KeyIntervalHistory[5] = {};
  uint64_t KeyFrameCount = 1;
  uint64_t KeyFrameBytes = 0;  // all key frames so far (frames are whole bytes)
  double LastKeyBits = 0;      // the last key frame's size
  int AvgQIndex = 32;
  // Multiplicative corrections of the per-index bit model, learned from the sizes coded.
  double KeyCorrection = 0.4, InterCorrection = 1.0, GoldenCorrection = 2.0;
  // Prediction-error measures (sums over macroblocks of the clamped luma variance of the
  // residual, and of the source) of the frame being coded and of the previous one.
  uint32_t FrameError = 0, IntraError = 0, LastFrameError = 0, LastIntraError = 0, LastInterError = 0;
  int MinQIndex = 0, MaxQIndex = 60;
  int QualityQIndex = 0;  // the coarsest index normally allowed (63 - Quality)
  // Running average of the inter quantiser: the quality floor rises towards it while the
  // buffer is full.
  int AvgInterQIndex = 0;
  uint64_t InterQCount = 0, InterQSum = 0;
  int FrameCount = 0, FramesSinceKey = 0, FramesSinceGolden = 0;
  bool ForceKey = false;
  // Requests for the next coded frame: a recovery frame predicts only from intra and the golden
  // frame (a decoder that lost the previous frame recovers with it); a golden request makes the
  // frame refresh the golden frame. Both are cleared once a frame is coded.
  bool RecoveryFrame = false;
  bool GoldenRequest = false;
  // Golden refreshes off (the settings, control 3, or error resilience).
  bool GoldenDisabled = false;
  // Values given through the parameter controls 3..258, by code, and the highest code given.
  int Parameters[259] = {};
  int HighestParameter = 0;
  int FrameBits = 0;
  uint64_t CodedKeyFrames = 0;
  // Higher: a faster, coarser search. Analysis mode 2 alone sets it (within 4 .. 16); the other
  // modes leave it at 0.
  int speed_level = 0;
  // Running averages (microseconds, 0: none yet) of the analysis of a frame, of the coding
  // pass and of the writer; the fastest mode trades search effort against them.
  uint32_t analysis_time_average = 0, encode_time_average = 0, write_time_average = 0;
  int LastQIndex = 32;
  // What the inter frames of each kind (plain, golden refresh) measured: the last one's final
  // index and size, how steeply the size moved an index apart on this content (a ratio, above
  // 1), and the size each index gave when a recent frame coded at it (sizes in coefficient
  // bits; frames counted within the kind). The next frame of the kind starts from them while
  // the picture keeps its size. Where one frame measured two neighbouring indices, their
  // ratio is kept longer than the sizes: the size of a content can move from frame to frame
  // while the steps of its curve, which need not be even, hold.
  struct SizeAtIndex {
    int q = -1;
    double bits = 0;
    double step = 1.3;
    size_t mbs = 0;
    int frames = 0;
    double seen[64] = {};
    int seenIn[64] = {};  // the frame of the kind (from 1) that measured seen[]
    double up[64] = {};   // seen[i + 1] / seen[i] as one frame measured them
    int upIn[64] = {};    // the frame of the kind that measured up[]
  } InterSizes[2];
  // Written size per estimated size of a frame's tokens, a running mean by kind (0 key, 1
  // inter): the rate loop measures the passes it may code again by the estimate times this.
  double WrittenPerEstimate[2] = {1.0, 1.0};
  uint64_t TotalBytes = 0;  // all frames so far
  // Temporal noise filter: the last seven values of every source byte, and the frames filtered
  // since they were last cleared.
  struct NoiseFilterState {
    std::vector<uint8_t> History;
    uint32_t FramesSeen = 0;
  } Noise;
  // Coefficient statistics of the last coded frame for the scan choice of wide pictures.
  uint32_t NonZeroCounts[64] = {};  // by zigzag index
  uint32_t CountedBlocks = 0;
  uint8_t NextBands[64] = {};
  // Mode-decision results of the frame being coded, read by the rate control: the estimated
  // bits of its modes and vectors (1/64 bit) and its intra-coded macroblocks.
  uint32_t ModeBitsEstimate = 0;
  uint32_t IntraMbCount = 0;
  // Intra macroblocks in percent of two thirds of the frame, and 100 minus that.
  int IntraShare = 0, PredictedShare = 100;
  // Golden frames. A refresh is boosted by GoldenBoost percent and repaid by the frames of the
  // following GoldenInterval; GoldenCountdown blocks a new boost until then. GoldenUsage is a
  // decaying sum of the share of macroblocks predicted from the golden frame (about eight times
  // the recent percentage). MeanVectorLength and VectorSpread (quarter pixels) describe the
  // last frame's motion.
  int GoldenInterval = 8, GoldenCountdown = 0, GoldenBoost = 0, GoldenUsage = 0, GoldenQIndex = 0;
  uint32_t MeanVectorLength = 6, VectorSpread = 12;
  // Shares (percent) of the last golden statistics: macroblocks not coded intra, with a new or
  // split vector, and of those the ones that also do not sit still.
  uint32_t MotionShare = 0, NewMotionShare = 0;
  TwoPassState Pass;
  // Spatial resampling. The coded size (FrameWidth x FrameHeight) is the source size (SrcW x
  // SrcH) times the header ratios HRatio / HScale and VRatio / VScale, rounded up to 16.
  int ScalingLevel = 0, LastScalingLevel = 0;
  bool ExplicitScaling = false;  // ExplicitRatios replace the level's ratios at the next key frame
  ScaleRatios ExplicitRatios;
  double LastKeyBufferLevel = 0;   // capped buffer level after the last key frame
  double FullSizeKeyTarget = 0;    // key-frame budget at the source size
  FrameBuffer DisplayFrame;        // the reconstruction enlarged to the source size
  std::vector<uint8_t> ScaleRows;  // rows between the passes of the source reduction

  // Mode decision of inter frames. Costs are in 1/64 bit times a weight, errors 64 times the
  // squared pixel error; the value 1 << 28 in a threshold disables its step.
  // 0 and 3 choose modes by trial coding; 2 adapts to the speed level (settings Mode 2, 1, 0, 3
  // give analysis modes 0, 1, 2, 3).
  int analysis_mode = 1;
  bool trial_coding = false;
  bool no_previous_reference = false;  // only intra and golden-frame modes for the next frame
  uint32_t mode_cost_weight = 1, vector_cost_weight = 0, intra_bias = 0, four_vector_bias = 0;
  uint32_t vector_ratio = 0;  // tenths of the last analysed frame's coded vectors that were new
  uint32_t new_vector_threshold = 0, golden_vector_threshold = 0, exhaustive_threshold = 0;
  uint32_t block_search_threshold = 0, block_exhaustive_threshold = 0;
  uint32_t central_rows[2] = {};           // bordered macroblock rows counted for IntraMbCount
  uint32_t best_cost_histogram[128] = {};  // best cheap cost of each macroblock, bands of 2^17
  ModeCostTable ModeCosts;                 // the frame's mode prices
  // Trial coding: the coding index -> natural position table its blocks' tokens are read
  // through, the DC records saved around each trial, and those each mode's trial left.
  uint8_t token_map[64] = {};
  DcContextSave DcSave;
  DcContextSave ModeDcResults[10];
  // Statistics of the last analysed frame.
  uint32_t new_vector_count = 0, coded_count = 0;
  uint32_t ModeCounts[10] = {};
  uint32_t ModeContextCounts[3][10][2] = {};  // candidate context, mode, [differs, equals] previous mode
  uint32_t VectorHistogram[2][511] = {};      // coded x and y of every new vector, index + 255
  uint32_t VectorCount = 0;
  uint64_t VectorSumAbsX = 0, VectorSumAbsY = 0, VectorSumSqX = 0, VectorSumSqY = 0;
  int64_t VectorSumX = 0, VectorSumY = 0;
  uint32_t MotionScoreSum = 0, MotionErrorSum = 0;  // over macroblocks with a motion vector
  std::vector<MacroblockMemo> MacroblockMemos;      // one per macroblock
  // The near vectors in the previous and the golden picture of every macroblock, as the inter
  // frame's choice of modes found them: the writer codes the frame's vectors against them.
  std::vector<NearVectors> NearMemo;
  std::vector<TransformMemo> TransformMemos;  // one per macroblock, when a frame may be coded again
  std::vector<KeptLumaAreas> KeptAreas;       // one per macroblock
  bool KeepTransforms = true;                 // false: every coding pass predicts and transforms afresh (for tests)
  bool SeedExhaustiveSearch = true;           // false: the exhaustive search starts from no best cost (for tests)
  bool SearchShortcuts = true;        // false: every search step and fractional round tests each site (for tests)
  bool ShareBlockSums = true;         // false: the block searches measure every site themselves (for tests)
  bool BoundExhaustiveSearch = true;  // false: the exhaustive search measures every site (for tests)
  std::vector<uint16_t> SearchBoxes;  // the exhaustive search's 4x4 box sums of the reference
  BlockSiteSums SiteSums;
  bool KeepBlockSums = false;  // set by a decision whose block searches may follow its macroblock search
  uint32_t SearchStamp = 0;    // changes with every frame coded
  // The frame's block prediction and four-block error routines, chosen by the analysis for the
  // profile and the speed level (select_prediction_routine, select_error_routine); until then
  // the filtered forms.
  PredictBlockRoutine PredictBlock = predict_block_filtered;
  FourBlockErrorRoutine FourBlockError = four_block_error_filtered;
};

// Returns null when the settings are unusable (size not positive or above 4080), memory runs
// out, or the first-pass files of a two-pass mode cannot be opened (or, in the second pass,
// read); status, when given, gets the OpenPassFiles result, or -1000 for the other failures.
EncoderInstance* CreateEncoderInstance(const EncoderSettings& s, int* status = nullptr);
void DestroyEncoderInstance(EncoderInstance** e);

// Source picture planes (I420 layout with strides).
struct SourcePicture {
  const uint8_t* Y;
  const uint8_t* U;
  const uint8_t* V;
  int YStride, UVStride;
};

// Encodes one picture into out (capacity bytes). Returns the frame size in bytes, 0 for a
// dropped frame, or -1 when even the coarsest quantiser does not fit in capacity (nothing is
// written past capacity in any case).
int EncodeFrame(EncoderInstance* e, const SourcePicture& src, uint8_t* out, int capacity, EncodedFrameInfo* info);
void RequestKeyFrame(EncoderInstance* e);
// Codes the next frame as a key frame at ratios.HRatio / HScale of the source width and
// VRatio / VScale of its height (1 1 1 1: the full size) and every frame after it at that size
// until the next explicit request. Returns 0, or -1 (nothing changed) for ratios that are not
// 1 <= Ratio <= Scale <= 16.
int SetExplicitScaling(EncoderInstance* e, const ScaleRatios& ratios);
// Takes new rate and quality settings into a running encoder without restarting the stream
// (no key frame); the buffer levels start again at the starting level. The size must stay;
// returns -1 when it differs.
int ConfigureEncoder(EncoderInstance* e, const EncoderSettings& s);

// A frame rate measured from the frames' times (whole frames a second, after any frame
// skipping, 1..1000): the rate control's frame rate, the per-frame bits and the inter-frame
// budget follow it; nothing else changes (the configuration's other figures, the bit model's
// corrections, the quality floor and the speed level stay as the frames left them).
void SetMeasuredFrameRate(EncoderInstance* e, int fps);

// The speed step of the fastest mode, taken once per analysed inter frame: from the frame
// period (less Speed sixteenths of it) and the average times of the coding pass and the writer,
// the level jumps to 16 when the frame is over budget, rises by 3 when the spare time is below
// the analysis average, falls by 1 when it is above 1.3 times it (both clearing that average),
// and restarts at 4 when there is no average yet.
void AdaptSpeedLevel(EncoderInstance* e);

// The index at which an inter frame is expected to come nearest `target` (bits, the mode bits
// off), from the sizes the last frames of its kind measured: of the two indices around the
// target, the finer one when the coarser is expected under `low` and the finer within `high`,
// or when the finer's expected size is nearer the target (as a ratio) and stays well under
// `high`. An index one of the last few frames of the kind coded at is expected to give what it
// gave then (the size can leap several-fold between two neighbouring indices, as the finest
// ones start coding the noise); any other, the last frame's size moved by the content's step
// per index. Not clamped to the floor and ceiling. A frame outside [low, high] is coded again.
int IndexFromLastSize(const EncoderInstance::SizeAtIndex& m, double target, double low, double high);
// Among the indices within two of q (the first guess), the first index of an inter frame from
// which the re-encode loop, run on the sizes `sizes` expects at each index, codes the fewest
// passes: q unless another saves a pass; among others alike, the one whose last pass comes
// nearest the target. The loop's bounds are [low, high] in bits (with `modeBits` of modes and
// vectors) and [qLow, qHigh] in indices.
int FirstIndexForFewestPasses(EncoderInstance* e, bool golden, const EncoderInstance::SizeAtIndex& sizes, int q,
                              double target, double low, double high, int qLow, int qHigh, double modeBits);

// The search of a key frame's index once a pass went over its upper bound (outside the
// second pass and the fastest mode): it ends at the finest index whose pass keeps the bound,
// as stepping down one index a pass would on sizes that grow with the index, in a few passes.
// While every pass is over, it jumps by the size step the passes measured (at first a step of
// 1.2 an index, about what key frames show); once an index within the bound is known it
// halves the gap to the coarsest index over it, and codes the index within the bound again
// when that was not the last pass.
struct KeyIndexSearch {
  int over = 64;  // the coarsest index measured over the bound, and the one measured before it
  double overBits = 0;
  int prevOver = 64;
  double prevOverBits = 0;
  int within = -1;  // the finest index measured within the bound
};
// The index of the next pass after a key-frame pass at q measured at bits (`target` the
// frame's budget, for the bit model's correction), q where the loop ends: a pass within the
// bound before any pass over it ends the loop, as does a pass over it at the floor qLow.
int NextKeyIndex(EncoderInstance* e, KeyIndexSearch* k, double target, int q, double bits, double high, int qLow);

// The noise filter's history for frames of `bytes` bytes, restarted; 1, or 0 (none kept) when
// memory runs out. FreeNoiseFilter releases it.
int AllocateNoiseFilter(EncoderInstance::NoiseFilterState* n, size_t bytes);
void FreeNoiseFilter(EncoderInstance::NoiseFilterState* n);

// Temporal noise filter over n bytes (in place): each byte becomes the weighted mean of its last
// seven values, weights falling with the squared difference to the current value shifted by
// strength. history holds 7 x n bytes; framesSeen counts the frames filtered so far.
void FilterNoise(uint8_t* data, size_t n, uint8_t* history, uint32_t framesSeen, int strength);

// Control codes of a running encoder: 0 a key frame next; 1 the fixed quantiser index 63 - value
// (0..63); 3..258 parameters (3 golden refreshes off, 4 end usage, 5 best allowed quality,
// 6 undershoot percent, 7 capped data rate percent, 8 the maximum buffer as the optimal one plus
// value percent of a second, 253..256 the four two-pass VBR settings, 258 the pass); 262 a
// recovery frame next; 264 a golden refresh next; 260 and unknown codes do nothing. Returns 0,
// or the pass control's error for 258.
int EncoderControl(EncoderInstance* e, int code, int value);
// Copies a picture of the coded size into both references (the previous and the golden frame),
// so the next inter frame predicts from it.
int copy_to_references(EncoderInstance* e, const SourcePicture& src);

// A fixed-layout snapshot of the encoder's counters and rate-control figures.
struct EncoderStatistics {
  uint64_t Frames;               // frames coded (dropped ones not counted)
  uint64_t KeyFrames;            // of them key frames
  uint64_t TotalBits;            // all frames so far
  int32_t FrameBits;             // the last coded frame
  int32_t LastQIndex;            // quantiser index of the last frame
  int32_t AvgQIndex;             // running average over all frames
  int32_t AvgInterQIndex;        // running average of inter frames without golden refresh
  int32_t MinQIndex, MaxQIndex;  // the floor and ceiling in force
  int32_t QualityQIndex;         // the floor from the quality setting
  int32_t SpeedLevel;
  double InterCorrection, KeyCorrection, GoldenCorrection;  // the bit model's corrections
  double BufferLevel, OptimalBufferBits;                    // bits
  int32_t GoldenCountdown, DroppedInRow;
};
static_assert(sizeof(EncoderStatistics) == 104);
// Fills `out` (when given) and returns the size of the block, 104.
int GetEncoderStatistics(const EncoderInstance* e, EncoderStatistics* out);

// The encoder's reconstruction of the last coded frame (what every decoder shows), at the
// coded size.
const FrameBuffer& Reconstruction(const EncoderInstance* e);
// The same picture at the source size: enlarged as a decoder shows it when the coded size is
// smaller, else the reconstruction itself. Null when memory for the enlarged picture runs out.
const FrameBuffer* DisplayReconstruction(EncoderInstance* e);

}  // namespace vtl::vp6
