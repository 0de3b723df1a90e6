#include "encoder/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace vtl::vp6 {

namespace {

bool Unscaled(const CodecState* s) { return s->HScale == s->HRatio && s->VScale == s->VRatio; }

long CeilDiv(long a, long b) { return (a + b - 1) / b; }

// Geometry, pictures and per-size buffers for a coded size; 0, or -1 when memory runs out
// (the pictures are then freed).
int SetFrameSize(EncoderInstance* e, int w, int h) {
  e->FrameWidth = w;
  e->FrameHeight = h;
  if (SetupFrameGeometry(e) != 0) return -1;
  try {
    e->Mbs.assign(static_cast<size_t>(w / 16) * (h / 16), MacroblockCode{});
    e->Source.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    FreeBlockArrays(e);  // the size is abandoned; the instance stays
    FreeFrameBuffers(e);
    return -1;
  }
  // The scan statistics of the old size say nothing about the new one.
  std::memset(e->NonZeroCounts, 0, sizeof(e->NonZeroCounts));
  e->CountedBlocks = 0;
  return 0;
}

void ScaleKeyTarget(EncoderInstance* e) {
  if (Unscaled(e)) {
    e->KeyFrameTargetBits = e->FullSizeKeyTarget;
    return;
  }
  const double t = e->FullSizeKeyTarget * (e->FrameWidth + e->FrameHeight) / std::max(1, e->SrcW + e->SrcH);
  e->KeyFrameTargetBits = std::min(t, e->TargetBandwidth / 2);
}

// Moves the coded size to the ratios. 1 when the size or the ratios changed, 0 when they stay
// (also when the ratios would leave too small a picture), -1 when neither the new nor the old
// size could be allocated.
int SetInternalSize(EncoderInstance* e, const ScaleRatios& r) {
  int w = 0, h = 0;
  if (!CodedSizeFor(e->SrcW, e->SrcH, r, &w, &h)) return 0;
  const bool sameRatios = e->HScale == r.HScale && e->HRatio == r.HRatio && e->VScale == r.VScale &&
                          e->VRatio == r.VRatio;
  if (sameRatios && w == e->FrameWidth && h == e->FrameHeight) return 0;
  if (w != e->FrameWidth || h != e->FrameHeight) {
    const int oldW = e->FrameWidth, oldH = e->FrameHeight;
    if (SetFrameSize(e, w, h) != 0) return SetFrameSize(e, oldW, oldH) == 0 ? 0 : -1;
  }
  e->HScale = r.HScale;
  e->HRatio = r.HRatio;
  e->VScale = r.VScale;
  e->VRatio = r.VRatio;
  ScaleKeyTarget(e);
  // The reference pictures now hold nothing a decoder has: until a key frame at this size is
  // coded, every frame must be one.
  e->ForceKey = true;
  return 1;
}

void CopySource(EncoderInstance* e, const SourcePicture& src) {
  const int W = e->FrameWidth, H = e->FrameHeight, sw = e->SrcW, sh = e->SrcH;
  uint8_t* y = e->Source.data();
  for (int r = 0; r < H; ++r) {
    const uint8_t* s = src.Y + static_cast<ptrdiff_t>(std::min(r, sh - 1)) * src.YStride;
    std::memcpy(y + r * W, s, sw);
    if (W > sw) std::memset(y + r * W + sw, s[sw - 1], W - sw);
  }
  int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
  for (int pl = 0; pl < 2; ++pl) {
    uint8_t* d = e->Source.data() + W * H + pl * (W / 2) * (H / 2);
    const uint8_t* base = pl == 0 ? src.U : src.V;
    for (int r = 0; r < H / 2; ++r) {
      const uint8_t* s = base + static_cast<ptrdiff_t>(std::min(r, ch - 1)) * src.UVStride;
      std::memcpy(d + r * (W / 2), s, cw);
      if (W / 2 > cw) std::memset(d + r * (W / 2) + cw, s[cw - 1], W / 2 - cw);
    }
  }
}

// Where the reduced picture sits in the coded one. A decoder enlarges the whole coded picture
// and centres it on the display, so when the coded size is rounded up past the reduced size
// the picture is placed where that centring puts it back on the source (to even pixels, for
// the chroma), instead of at the top left, which would show it shifted.
void ContentOffset(const EncoderInstance* e, int* ox, int* oy) {
  int dr = 0, dc = 0;
  DisplayMbSize(e, &dr, &dc);
  const ScaleRatios r = RatiosFromHeaderSizes(e->FrameHeight / 16, e->FrameWidth / 16, dr, dc);
  auto offset = [](int source, int coded, int scaled, int scale, int ratio) {
    const int shown = scale * coded / ratio;
    const int cut = (shown - source) / 2;  // display pixels the decoder cuts at each side
    if (cut <= 0) return 0;
    const int o = static_cast<int>(std::lround(static_cast<double>(cut) * ratio / scale)) & ~1;
    return std::clamp(o, 0, (coded - scaled) & ~1);
  };
  const int w = static_cast<int>(CeilDiv(static_cast<long>(e->SrcW) * e->HRatio, e->HScale));
  const int h = static_cast<int>(CeilDiv(static_cast<long>(e->SrcH) * e->VRatio, e->VScale));
  *ox = offset(e->SrcW, e->FrameWidth, w, r.HScale, r.HRatio);
  *oy = offset(e->SrcH, e->FrameHeight, h, r.VScale, r.VRatio);
}

// Repeats the first content row into the rows above it and the first content column into the
// columns left of it.
void PadTopLeft(uint8_t* plane, int stride, int width, int height, int ox, int oy) {
  for (int y = oy; y < height; ++y) std::memset(plane + y * stride, plane[y * stride + ox], static_cast<size_t>(ox));
  for (int y = 0; y < oy; ++y) std::memcpy(plane + y * stride, plane + oy * stride, static_cast<size_t>(width));
}

void ScaleSource(EncoderInstance* e, const SourcePicture& src) {
  const int W = e->FrameWidth, H = e->FrameHeight;
  int ox = 0, oy = 0;
  ContentOffset(e, &ox, &oy);
  FrameBuffer in, out;
  in.YWidth = e->SrcW;
  in.YHeight = e->SrcH;
  in.YStride = src.YStride;
  in.UVWidth = (e->SrcW + 1) / 2;
  in.UVHeight = (e->SrcH + 1) / 2;
  in.UVStride = src.UVStride;
  in.YPlane = const_cast<uint8_t*>(src.Y);
  in.UPlane = const_cast<uint8_t*>(src.U);
  in.VPlane = const_cast<uint8_t*>(src.V);
  uint8_t* Y = e->Source.data();
  uint8_t* U = Y + W * H;
  uint8_t* V = U + (W / 2) * (H / 2);
  out.YWidth = W - ox;
  out.YHeight = H - oy;
  out.YStride = W;
  out.UVWidth = W / 2 - ox / 2;
  out.UVHeight = H / 2 - oy / 2;
  out.UVStride = W / 2;
  out.YPlane = Y + oy * W + ox;
  out.UPlane = U + (oy / 2) * (W / 2) + ox / 2;
  out.VPlane = V + (oy / 2) * (W / 2) + ox / 2;
  const ScaleRatios r{e->HScale, e->HRatio, e->VScale, e->VRatio};
  // Whole rows of the coded width between the horizontal and the vertical pass. They are the
  // encoder's own: the spare reference picture still serves the first-pass statistics of a
  // dropped frame.
  const long scaledH = CeilDiv(static_cast<long>(e->SrcH) * r.VRatio, r.VScale);
  const int rows = 2 * scaledH == e->SrcH ? 9 : 11;
  uint8_t* scratch = nullptr;
  try {
    e->ScaleRows.resize(static_cast<size_t>(rows) * W + 32);
    scratch = e->ScaleRows.data();
  } catch (const std::bad_alloc&) {
  }
  if (ScaleSourceFrame(&in, &out, scratch, rows, r) != 0) {
    std::memset(e->Source.data(), 128, e->Source.size());  // not reached with validated ratios
    return;
  }
  if (ox || oy) {
    PadTopLeft(Y, W, W, H, ox, oy);
    PadTopLeft(U, W / 2, W / 2, H / 2, ox / 2, oy / 2);
    PadTopLeft(V, W / 2, W / 2, H / 2, ox / 2, oy / 2);
  }
}

}  // namespace

ScaleRatios RatiosOfScalingLevel(int level) {
  static const ScaleRatios kLevels[6] = {
      {1, 1, 1, 1}, {5, 4, 1, 1}, {5, 4, 5, 4}, {5, 3, 5, 4}, {5, 3, 5, 3}, {2, 1, 2, 1},
  };
  return kLevels[std::clamp(level, 0, 5)];
}

bool CodedSizeFor(int srcW, int srcH, const ScaleRatios& r, int* codedW, int* codedH) {
  if (srcW <= 0 || srcH <= 0 || r.HScale <= 0 || r.HRatio <= 0 || r.VScale <= 0 || r.VRatio <= 0) return false;
  const long w = CeilDiv(static_cast<long>(srcW) * r.HRatio, r.HScale);
  const long h = CeilDiv(static_cast<long>(srcH) * r.VRatio, r.VScale);
  // The reducer needs two chroma samples each way; the header states at most 255 macroblocks.
  if (w < 4 || h < 4 || w > 4080 || h > 4080) return false;
  *codedW = static_cast<int>((w + 15) & ~15L);
  *codedH = static_cast<int>((h + 15) & ~15L);
  return true;
}

ScaleRatios RatiosFromHeaderSizes(int mbRows, int mbCols, int displayMbRows, int displayMbCols) {
  auto ratio = [](int coded, int disp, int* scale, int* rat) {
    if (disp == 0 || coded >= disp)
      *scale = 1, *rat = 1;
    else if (5 * coded >= 4 * disp)
      *scale = 5, *rat = 4;
    else if (5 * coded >= 3 * disp)
      *scale = 5, *rat = 3;
    else
      *scale = 2, *rat = 1;
  };
  ScaleRatios r;
  ratio(mbRows, displayMbRows, &r.VScale, &r.VRatio);
  ratio(mbCols, displayMbCols, &r.HScale, &r.HRatio);
  return r;
}

void ConfigureScaling(EncoderInstance* e, const EncoderSettings& s, const EncoderSettings* old) {
  const bool BufferModelOn = e->OptimalBufferBits > 0;
  e->FullSizeKeyTarget = e->KeyFrameTargetBits;
  ScaleKeyTarget(e);
  if (!old) {
    // The reducer's line routines; the decoder's start-up installs the same ones.
    static std::once_flag scalers;
    std::call_once(scalers, [] { InstallScalerRoutines(); });
    e->ScalingLevel = BufferModelOn ? std::clamp(s.ScalingLevel, 0, 5) : 0;
    e->LastScalingLevel = 0;
    e->LastKeyBufferLevel = e->CappedBufferLevel;
    return;
  }
  if (s.ScalingLevel != old->ScalingLevel && BufferModelOn) e->ScalingLevel = std::clamp(s.ScalingLevel, 0, 5);
}

namespace {

// Codes at the size of the scaling level in force, or of the explicit ratios when those are
// set: what SetInternalSize returns, or 0 when the picture is too small for the level (the
// level in force then stays).
int ApplyScalingLevel(EncoderInstance* e) {
  const ScaleRatios r = e->ExplicitScaling ? e->ExplicitRatios : RatiosOfScalingLevel(e->ScalingLevel);
  int w = 0, h = 0;
  if (!CodedSizeFor(e->SrcW, e->SrcH, r, &w, &h)) {
    if (!e->ExplicitScaling) e->ScalingLevel = e->LastScalingLevel;
    return 0;
  }
  return SetInternalSize(e, r);
}

}  // namespace

int ChooseKeyFrameScaling(EncoderInstance* e, bool firstFrame) {
  const bool BufferModelOn = e->OptimalBufferBits > 0;
  if (!firstFrame && BufferModelOn && e->Set.PassMode != 2) {
    const double L = e->CappedBufferLevel, O = e->OptimalBufferBits;
    const double ResampleDownBits = O * std::clamp(e->Set.ResampleDownWaterMark, 0, 1000) / 100.0;
    const double ResampleUpBits = O * std::clamp(e->Set.ResampleUpWaterMark, 0, 1000) / 100.0;
    if (L < ResampleDownBits && L <= e->LastKeyBufferLevel)
      e->ScalingLevel = std::min(5, e->ScalingLevel + 1);
    else if (L > O * 1.1 || (L > ResampleUpBits && L >= e->LastKeyBufferLevel))
      e->ScalingLevel = std::max(0, e->ScalingLevel - 1);
  }
  int changed = 0;
  if (!e->NewFrame.Block) {
    // An earlier size change ran out of memory: try the size in force again.
    if (SetFrameSize(e, e->FrameWidth, e->FrameHeight) != 0) return -1;
    changed = 1;
  }
  const bool ResamplingAllowed = e->Set.AllowSpatialResampling && BufferModelOn;
  if (!e->ExplicitScaling && !ResamplingAllowed && !Unscaled(e)) {
    // Resampling was switched off (or lost its buffer model) while the picture was coded
    // reduced: back to the full size rather than reduced for good, at level 0.
    e->ScalingLevel = 0;
    const int rc = SetInternalSize(e, ScaleRatios{});
    return rc < 0 ? -1 : (rc | changed);
  }
  const bool levelMoved = firstFrame ? e->ScalingLevel != 0 : e->ScalingLevel != e->LastScalingLevel;
  if (!e->ExplicitScaling && !(ResamplingAllowed && levelMoved)) return changed;
  const int rc = ApplyScalingLevel(e);
  return rc < 0 ? -1 : (rc | changed);
}

void PrepareSource(EncoderInstance* e, const SourcePicture& src, bool resetNoise) {
  const int W = e->FrameWidth, H = e->FrameHeight;
  // A picture of the coded size already laid out as Source (the planes one after the other,
  // no padding) is read where it lies: a copy would be the same bytes.
  if (Unscaled(e) && e->Set.NoiseSensitivity <= 0 && e->SrcW == W && e->SrcH == H && src.YStride == W &&
      src.UVStride == W / 2 && src.U == src.Y + static_cast<ptrdiff_t>(W) * H &&
      src.V == src.U + static_cast<ptrdiff_t>(W / 2) * (H / 2)) {
    e->SourceCopy = src.Y;
    return;
  }
  e->SourceCopy = e->Source.data();
  if (Unscaled(e))
    CopySource(e, src);
  else
    ScaleSource(e, src);
  if (e->Set.NoiseSensitivity <= 0) return;
  // Without its history the filter is skipped for this frame.
  if (e->Noise.History.size() != e->Source.size() * 7 && !AllocateNoiseFilter(&e->Noise, e->Source.size())) return;
  if (resetNoise) e->Noise.FramesSeen = 0;
  FilterNoise(e->Source.data(), e->Source.size(), e->Noise.History.data(), e->Noise.FramesSeen,
              std::clamp(e->Set.NoiseSensitivity, 0, 15));
  e->Noise.FramesSeen++;
}

void FinishKeyFrameScaling(EncoderInstance* e) {
  e->LastScalingLevel = e->ScalingLevel;
  e->LastKeyBufferLevel = e->CappedBufferLevel;
}

void DisplayMbSize(const EncoderInstance* e, int* rows, int* cols) {
  const EncoderSettings& s = e->Set;
  if ((s.HScale > 1 || s.VScale > 1) && !s.AllowSpatialResampling && !e->ExplicitScaling) {
    // Shown larger than coded: decoders enlarge the picture by the ratio they read from the
    // two sizes.
    *rows = static_cast<int>(
        std::min<long>(255, (static_cast<long>(e->SrcH) * std::max(1, s.VScale) / std::max(1, s.VRatio)) >> 4));
    *cols = static_cast<int>(
        std::min<long>(255, (static_cast<long>(e->SrcW) * std::max(1, s.HScale) / std::max(1, s.HRatio)) >> 4));
    return;
  }
  if (Unscaled(e)) {
    *rows = *cols = 0;
    return;
  }
  *rows = std::min(255, e->SrcH >> 4);
  *cols = std::min(255, e->SrcW >> 4);
}

void FreeScalingState(EncoderInstance* e) { FreeFrameBuffer(&e->DisplayFrame); }

int SetExplicitScaling(EncoderInstance* e, const ScaleRatios& r) {
  auto ok = [](int ratio, int scale) { return ratio >= 1 && ratio <= scale && scale <= 16; };
  if (!e || !ok(r.HRatio, r.HScale) || !ok(r.VRatio, r.VScale)) return -1;
  e->ExplicitScaling = true;
  e->ExplicitRatios = r;
  e->ForceKey = true;
  return 0;
}

const FrameBuffer* DisplayReconstruction(EncoderInstance* e) {
  if (!e || !e->LastFrame.Block) return nullptr;
  if (Unscaled(e)) return &e->LastFrame;
  // Shown as a decoder shows it: with the ratios it reads from the header's sizes.
  int dr = 0, dc = 0;
  DisplayMbSize(e, &dr, &dc);
  const int mbRows = e->FrameHeight / 16, mbCols = e->FrameWidth / 16;
  const ScaleRatios r = RatiosFromHeaderSizes(2 * mbRows, 2 * mbCols, 2 * dr, 2 * dc);
  const int w = e->SrcW, h = e->SrcH;
  FrameBuffer& d = e->DisplayFrame;
  if (!d.Block || d.YWidth != w || d.YHeight != h) {
    if (AllocateFrameBuffer(&d, w, h, 16) != 0) {
      FreeFrameBuffer(&d);
      return nullptr;
    }
  }
  ClearFrameBuffer(&d);
  const int scaledW = r.HScale * e->FrameWidth / r.HRatio, scaledH = r.VScale * e->FrameHeight / r.VRatio;
  ScaleOutputFrame(&e->LastFrame, &d, scaledW, scaledH, 0, r);
  return &d;
}

}  // namespace vtl::vp6
