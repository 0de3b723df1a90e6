// The encoder instance's life: creation from the settings, new settings on a running encoder,
// the control codes, the statistics, the temporal noise filter and destruction.
#include "encoder/encoder_internal.h"
#include "encoder/resample.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace vtl::vp6 {

void FilterNoise(uint8_t* data, size_t n, uint8_t* history, uint32_t framesSeen, int strength) {
  static const auto kRecip = [] {
    std::array<uint32_t, 255> r{};
    for (int i = 1; i < 255; ++i) r[i] = 65536u / static_cast<uint32_t>(i);
    return r;
  }();
  if (framesSeen == 0) {
    for (size_t i = 0; i < n; ++i) std::memset(history + 7 * i, data[i], 7);
    return;
  }
  const int slot = static_cast<int>(framesSeen % 7);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* h = history + 7 * i;
    int c = data[i];
    h[slot] = static_cast<uint8_t>(c);
    uint32_t sumW = 0, sum = 0;
    for (int k = 0; k < 7; ++k) {
      int d = ((c - h[k]) * (c - h[k])) >> strength;
      uint32_t w = d < 6 ? static_cast<uint32_t>(16 - 3 * d) : 0u;
      sumW += w;
      sum += w * h[k];
    }
    data[i] = static_cast<uint8_t>(((sum + sumW / 2) * kRecip[sumW]) >> 16);
  }
}

// The coarsest quantiser index normally allowed, 63 - quality; the running floor starts there.
static void SetQualityFloor(EncoderInstance* e, int quality) {
  e->QualityQIndex = e->MinQIndex = std::clamp(63 - quality, 0, 63);
}

// The budget of an inter frame at fps frames a second: the rate less the key frames' share,
// spread over the frames; 1 bit when key frames would take it all (the first key frame's
// statistics then raise it to a third of the per-frame bits).
static double InterFrameTargetAt(const EncoderInstance* e, double fps) {
  const int kf = e->Set.KeyFrameFrequency > 0 ? e->Set.KeyFrameFrequency : static_cast<int>(fps);
  const double target = (e->TargetBandwidth - fps * e->KeyFrameTargetBits / kf) / fps;
  return target > 0 ? target : 1;
}

void SetMeasuredFrameRate(EncoderInstance* e, int fps) {
  if (!e) return;
  const double rate = std::clamp(fps, 1, 1000);
  e->Set.FrameRate = rate;
  e->AvgFrameBits = e->TargetBandwidth / rate;
  e->InterFrameTarget = InterFrameTargetAt(e, rate);
}

static void ApplyRateSettings(EncoderInstance* e, const EncoderSettings& s) {
  double fps = std::clamp(s.FrameRate, 1.0, 1000.0);
  e->Set.FrameRate = fps;
  e->TargetBandwidth = std::max(1, s.TargetBitRate) * 1024.0;
  e->AvgFrameBits = e->TargetBandwidth / fps;
  double keyTarget = s.KeyFrameDataTarget > 0 ? s.KeyFrameDataTarget * 1024.0 : e->AvgFrameBits * 6;
  e->KeyFrameTargetBits = std::min(keyTarget, e->TargetBandwidth / 2);
  e->InterFrameTarget = InterFrameTargetAt(e, fps);
  e->StartingBufferBits = s.StartingBufferMs / 1000.0 * e->TargetBandwidth;
  e->OptimalBufferBits = s.OptimalBufferMs / 1000.0 * e->TargetBandwidth;
  e->MaximumBufferBits = std::max(e->OptimalBufferBits, s.MaximumBufferMs / 1000.0 * e->TargetBandwidth);
  SetQualityFloor(e, s.Quality);
  e->KeyCorrection = 0.4;
  // The speed level is the fastest mode's own state (it adapts it to the time left each frame)
  // and starts there at 4; the other modes search alike whatever the Speed setting.
  if (s.Mode == 0) e->speed_level = 4;
}

static void FreeMacroblockArrays(EncoderInstance* e) { std::vector<MacroblockCode>().swap(e->Mbs); }

static void FreeFrameWorkBuffers(EncoderInstance* e) { std::vector<uint8_t>().swap(e->Source); }

// The macroblock records of the coded size; 1, or 0 (none kept) when memory runs out.
static int AllocateMacroblockArrays(EncoderInstance* e) {
  try {
    e->Mbs.assign(static_cast<size_t>(e->FrameWidth / 16) * (e->FrameHeight / 16), MacroblockCode{});
  } catch (const std::bad_alloc&) {
    FreeMacroblockArrays(e);
    return 0;
  }
  return 1;
}

// The picture being coded at the coded size; 1, or 0 (none kept) when memory runs out.
static int AllocateFrameWorkBuffers(EncoderInstance* e) {
  try {
    e->Source.assign(static_cast<size_t>(e->FrameWidth) * e->FrameHeight * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    FreeFrameWorkBuffers(e);
    return 0;
  }
  return 1;
}

int AllocateNoiseFilter(EncoderInstance::NoiseFilterState* n, size_t bytes) {
  try {
    n->History.assign(bytes * 7, 0);
  } catch (const std::bad_alloc&) {
    FreeNoiseFilter(n);
    return 0;
  }
  n->FramesSeen = 0;
  return 1;
}

void FreeNoiseFilter(EncoderInstance::NoiseFilterState* n) {
  std::vector<uint8_t>().swap(n->History);
  n->FramesSeen = 0;
}

EncoderInstance* CreateEncoderInstance(const EncoderSettings& s, int* status) {
  if (status) *status = -1000;
  if (s.Width <= 0 || s.Height <= 0 || s.Width > 4080 || s.Height > 4080) return nullptr;
  InitVp6();
  auto* e = new (std::nothrow) EncoderInstance();
  if (!e) return nullptr;
  e->Set = s;
  e->Set.Sharpness = std::clamp(s.Sharpness, 0, 7);
  e->Set.Speed = std::clamp(s.Speed, 0, 16);
  e->GoldenDisabled = s.GoldenDisabled || s.ErrorResilient;
  e->SrcW = s.Width;
  e->SrcH = s.Height;
  e->FrameWidth = (s.Width + 15) & ~15;
  e->FrameHeight = (s.Height + 15) & ~15;
  if (s.ProfileCode == 4) {
    e->Version = 8;
    e->Profile = 3;
  } else if (s.ProfileCode == 5) {
    e->Version = 6;
    e->Profile = 0;
  } else {
    e->Version = 6;
    e->Profile = std::clamp(s.ProfileCode, 0, 3);
  }
  e->Quant = AllocateQuantiserRecord();
  if (!e->Quant || AllocateBlockBuffers(e) != 0 || AllocateHuffmanRecord(e) != 0 || SetupFrameGeometry(e) != 0) {
    FreeQuantiserRecord(&e->Quant);
    FreeCodecState(e);
    delete e;
    return nullptr;
  }
  if (!AllocateMacroblockArrays(e) || !AllocateFrameWorkBuffers(e)) {
    FreeMacroblockArrays(e);
    FreeQuantiserRecord(&e->Quant);
    FreeCodecState(e);
    delete e;
    return nullptr;
  }
  ApplyRateSettings(e, s);
  e->BufferLevel = e->CappedBufferLevel = e->LastKeyBufferLevel = e->StartingBufferBits;
  const int interval = s.KeyFrameFrequency > 0 ? s.KeyFrameFrequency
                                               : std::max(1, static_cast<int>(e->Set.FrameRate * 10));
  for (int i = 0; i < 5; ++i) {
    e->KeySizeHistory[i] = e->KeyFrameTargetBits;
    e->KeyIntervalHistory[i] = interval;
  }
  e->MaxQIndex = 60;
  e->AvgInterQIndex = e->QualityQIndex;
  ConfigureScaling(e, s, nullptr);
  e->ForceKey = true;
  if (int rc = OpenPassFiles(e); rc != 0) {
    if (status) *status = rc;
    DestroyEncoderInstance(&e);
    return nullptr;
  }
  if (status) *status = 0;
  return e;
}

int ConfigureEncoder(EncoderInstance* e, const EncoderSettings& s) {
  if (!e || s.Width != e->SrcW || s.Height != e->SrcH) return -1;
  auto clock = e->Set.Clock;
  const EncoderSettings old = e->Set;
  e->Set = s;
  if (!e->Set.Clock) e->Set.Clock = clock;
  e->GoldenDisabled = s.GoldenDisabled || s.ErrorResilient;
  e->Set.Sharpness = std::clamp(s.Sharpness, 0, 7);
  e->Set.Speed = std::clamp(s.Speed, 0, 16);
  ApplyRateSettings(e, s);
  KeepPassSettings(e, old);
  ConfigureScaling(e, s, &old);
  // The buffer model starts again from the new configuration's starting level.
  e->BufferLevel = e->CappedBufferLevel = e->LastKeyBufferLevel = e->StartingBufferBits;
  return 0;
}

void DestroyEncoderInstance(EncoderInstance** e) {
  if (!e || !*e) return;
  ClosePassFiles(*e);
  FreeNoiseFilter(&(*e)->Noise);
  FreeFrameWorkBuffers(*e);
  FreeMacroblockArrays(*e);
  FreeScalingState(*e);
  FreeQuantiserRecord(&(*e)->Quant);
  FreeCodecState(*e);
  delete *e;
  *e = nullptr;
}

void RequestKeyFrame(EncoderInstance* e) {
  if (e) e->ForceKey = true;
}

int EncoderControl(EncoderInstance* e, int code, int value) {
  if (!e) return -1;
  if (code == 0) {
    e->ForceKey = true;
    return 0;
  }
  if (code == 1) {
    if (value >= 0 && value < 64) {
      e->Set.FixedQ = true;
      e->Set.FixedQIndex = 63 - value;
    }
    return 0;
  }
  if (code >= 3 && code <= 258) {
    e->Parameters[code] = value;
    e->HighestParameter = std::max(e->HighestParameter, code);
    if (code == 258) return SetPassModeControl(e, value);
    // Each code sets its one value: what the running encoder adapted (buffer levels, the bit
    // model, the quality floor) stays.
    switch (code) {
      case 3:
        e->Set.GoldenDisabled = value != 0;
        e->GoldenDisabled = e->Set.GoldenDisabled || e->Set.ErrorResilient;
        return 0;
      case 4: e->Set.EndUsage = value != 0 ? 1 : 0; return 0;
      case 5: e->Set.BestAllowedQ = std::clamp(value, 0, 63); return 0;
      case 6: e->Set.UnderShootPct = value; return 0;  // applied when 1..100
      case 7: e->Set.MaxAllowedDatarate = std::clamp(value, 0, 1000); return 0;
      case 8:
        e->MaximumBufferBits = e->OptimalBufferBits + static_cast<double>(value) * e->TargetBandwidth / 100.0;
        return 0;
      // The second pass reads these as it plans each group; nothing else derives from them.
      case 253: e->Set.TwoPassVBREnabled = value != 0; return 0;
      case 254: e->Set.TwoPassVBRBias = value; return 0;
      case 255: e->Set.TwoPassVBRMaxSection = value; return 0;
      case 256: e->Set.TwoPassVBRMinSection = value; return 0;
      default: return 0;  // kept in the table only
    }
  }
  if (code == 262) e->RecoveryFrame = true;
  if (code == 264) e->GoldenRequest = true;
  return 0;
}

int copy_to_references(EncoderInstance* e, const SourcePicture& src) {
  if (!e || !src.Y || !src.U || !src.V || !e->LastFrame.Block || !e->GoldenFrame.Block) return -1;
  FrameBuffer& f = e->LastFrame;
  auto copy = [](uint8_t* dst, int dstStride, const uint8_t* from, int fromStride, int w, int h) {
    for (int r = 0; r < h; ++r)
      std::memcpy(dst + static_cast<ptrdiff_t>(r) * dstStride, from + static_cast<ptrdiff_t>(r) * fromStride, w);
  };
  copy(f.YPlane, f.YStride, src.Y, src.YStride, f.YWidth, f.YHeight);
  copy(f.UPlane, f.UVStride, src.U, src.UVStride, f.UVWidth, f.UVHeight);
  copy(f.VPlane, f.UVStride, src.V, src.UVStride, f.UVWidth, f.UVHeight);
  ExtendBorders(&f);
  CopyFrame(&e->LastFrame, &e->GoldenFrame);
  return 0;
}

int GetEncoderStatistics(const EncoderInstance* e, EncoderStatistics* out) {
  if (!out) return static_cast<int>(sizeof(EncoderStatistics));
  *out = EncoderStatistics{};
  if (!e) return static_cast<int>(sizeof(EncoderStatistics));
  out->Frames = static_cast<uint64_t>(e->FrameCount);
  out->KeyFrames = e->CodedKeyFrames;
  out->TotalBits = e->TotalBytes * 8;
  out->FrameBits = e->FrameBits;
  out->LastQIndex = e->LastQIndex;
  out->AvgQIndex = e->AvgQIndex;
  out->AvgInterQIndex = e->AvgInterQIndex;
  out->MinQIndex = e->MinQIndex;
  out->MaxQIndex = e->MaxQIndex;
  out->QualityQIndex = e->QualityQIndex;
  out->SpeedLevel = e->speed_level;
  out->InterCorrection = e->InterCorrection;
  out->KeyCorrection = e->KeyCorrection;
  out->GoldenCorrection = e->GoldenCorrection;
  out->BufferLevel = e->BufferLevel;
  out->OptimalBufferBits = e->OptimalBufferBits;
  out->GoldenCountdown = e->GoldenCountdown;
  out->DroppedInRow = e->DroppedInRow;
  return static_cast<int>(sizeof(EncoderStatistics));
}

const FrameBuffer& Reconstruction(const EncoderInstance* e) { return e->LastFrame; }

}  // namespace vtl::vp6
