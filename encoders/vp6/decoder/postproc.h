// Postprocessing of decoded VP6 pictures for display (the reference pictures are never
// touched): activity-adaptive deblocking that also measures block activity, a simple
// deblocking filter, deringing of busy blocks, film-grain noise on the luma and the output
// luma clamp. Chains of filters are chosen by a level 0..9.
#pragma once
#include <cstdint>

#include "common/frame.h"

namespace vtl::vp6 {

struct DecoderInstance;

struct PostprocState {
  PostprocState() = default;
  PostprocState(const PostprocState&) = delete;
  PostprocState& operator=(const PostprocState&) = delete;
  ~PostprocState() {
    delete[] BlockActivity;
    delete[] NoiseRow;
  }
  int ChainLevel = 0;
  int FilterQIndex = 0;
  int32_t* BlockActivity = nullptr;  // luma blocks, then U blocks, then V blocks
  int ActivityCount = 0;
  int32_t* TentCentre = nullptr;  // entry 0 of TentTable (arguments -256..255)
  int32_t TentTable[512] = {};
  int8_t NoiseTable[256] = {};
  int NoiseQIndex = -1;
  uint32_t RandomState = 1;     // noise generator
  uint8_t* NoiseRow = nullptr;  // width + 255 noise values
  int NoiseRowSize = 0;
};

using SimpleEdgeFn = void (*)(PostprocState* s, uint8_t* p, int stride, const int32_t* tent);
using SmoothBlockFn = void (*)(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int q,
                               const int32_t* thresholds);
using BlockRowEdgesFn = void (*)(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int blocksAcross,
                                 int firstBlockAbove, const int32_t* steps);
using BuildTentFn = int32_t* (*)(PostprocState* s, int limit);
using ClampLumaFn = void (*)(int low, int high, const FrameBuffer* a, FrameBuffer* b);
using AddNoiseFn = void (*)(PostprocState* s, uint8_t* p, int width, int height, int stride, int q);

struct PostprocRoutines {
  SimpleEdgeFn SimpleFilterVerticalEdge;    // p: two columns left of the edge, first of 8 rows
  SimpleEdgeFn SimpleFilterHorizontalEdge;  // p: first pixel below the edge, first of 8 columns
  SmoothBlockFn AdaptiveSmoothLight;
  SmoothBlockFn AdaptiveSmoothStrong;
  BlockRowEdgesFn FilterBlockRowEdges;
  BuildTentFn BuildTentTable;
  ClampLumaFn ClampLuma;
  AddNoiseFn AddNoise;
};

extern PostprocRoutines g_postproc;
const PostprocRoutines& PlainPostprocRoutines();

extern int32_t DeblockStepTable[64];
extern const int32_t TentLimitTable[64];
extern const int32_t DeringThresholdTable[64];
extern const int32_t DeringFarWeightTable[64];

// Fills DeblockStepTable (DC step / 2 + 2) and installs the routines; once per process is
// enough, running it again writes the same values.
void InitPostprocThresholds();
void InstallPostprocRoutines();

// State and PostprocFrame for the instance's current geometry: 0, -1 (state) or -2 (buffers;
// everything released, pointer null).
int CreatePostprocState(DecoderInstance* d);
void DestroyPostprocState(DecoderInstance* d);

// Runs the chain of the level on LastFrame into PostprocFrame with quantiser index q; creates
// a missing state first and runs nothing when that fails. Returns false when nothing ran.
bool PostprocessFrame(DecoderInstance* d, int frameType, int level, int q);

void DeblockFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst);
void DeblockPlane(PostprocState* s, int firstBlock, int blocksAcross, int blocksDown, const uint8_t* src, uint8_t* dst,
                  const int32_t* steps, int stride);
void FilterLastRowEdges(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int blocksAcross,
                        int firstBlock, const int32_t* steps);
void SimpleDeblockFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst);
void DeringFrame(DecoderInstance* d, const FrameBuffer* src, FrameBuffer* dst);
void CopyBlock8x8(const uint8_t* src, uint8_t* dst, int stride);
double GaussianDensity(double sigma, double mean, double x);

// Plain routines.
void SimpleFilterVerticalEdgePlain(PostprocState* s, uint8_t* p, int stride, const int32_t* tent);
void SimpleFilterHorizontalEdgePlain(PostprocState* s, uint8_t* p, int stride, const int32_t* tent);
void AdaptiveSmoothLightPlain(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int q,
                              const int32_t* thresholds);
void AdaptiveSmoothStrongPlain(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int q,
                               const int32_t* thresholds);
void FilterBlockRowEdgesPlain(PostprocState* s, const uint8_t* src, uint8_t* dst, int stride, int blocksAcross,
                              int firstBlockAbove, const int32_t* steps);
int32_t* BuildTentTablePlain(PostprocState* s, int limit);
void ClampLumaPlain(int low, int high, const FrameBuffer* a, FrameBuffer* b);
// Rebuilds NoiseTable when q changed, then adds noise to width x height pixels; pixels are
// first clamped into [m, 255 - m], m the table's largest magnitude, so no sum leaves 0..255.
void AddNoisePlain(PostprocState* s, uint8_t* p, int width, int height, int stride, int q);

}  // namespace vtl::vp6
