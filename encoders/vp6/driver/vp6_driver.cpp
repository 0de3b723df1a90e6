#include "driver/vp6_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/dsp.h"
#include "decoder/registry.h"
#include "encoder/encoder.h"
#include "filterkit/diagnostics.h"
#include "filterkit/yv12_converters.h"

namespace vtl::vp6 {
namespace {

constexpr uint32_t kI420 = Fourcc('I', '4', '2', '0');
constexpr uint32_t kYV12 = Fourcc('Y', 'V', '1', '2');
constexpr uint32_t kY12I = Fourcc('Y', '1', '2', 'I');
constexpr uint32_t kYUY2 = Fourcc('Y', 'U', 'Y', '2');
constexpr uint32_t kYVU9 = Fourcc('Y', 'V', 'U', '9');
constexpr uint32_t kYV16 = Fourcc('Y', 'V', '1', '6');
constexpr uint32_t kO2YA = Fourcc('O', '2', 'Y', 'A');
constexpr uint32_t kUYVY = Fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kDIB = Fourcc('D', 'I', 'B', ' ');
constexpr uint32_t kVP60 = Fourcc('V', 'P', '6', '0');
constexpr uint32_t kVP61 = Fourcc('V', 'P', '6', '1');
constexpr uint32_t kVP62 = Fourcc('V', 'P', '6', '2');

constexpr int kSharpnessPair[11] = {31, 31, 31, 16, 8, 4, 3, 2, 1, 1, 1};

std::mutex g_mutex;
int g_open_count = 0;

// Sizes also come from stored settings records and from callers' format blocks, so any int may
// arrive: alignment saturates below the int range (and BitmapRows takes a height's magnitude).
int Align16(int v) { return v > INT_MAX - 15 ? INT_MAX & ~15 : (v + 15) & ~15; }

// Conversion state: one planar 4:2:0 picture at the aligned size (alpha, Y, U, V).
struct VP6InputBuffers {
  int width = 0, height = 0, alignedW = 0, alignedH = 0;
  bool topDown = false;
  std::vector<uint8_t> planar;
  std::vector<uint8_t> alphaChroma;  // zero chroma for the alpha frame
  uint8_t* A() { return planar.data(); }
  uint8_t* Y() { return planar.data() + static_cast<size_t>(alignedW) * alignedH; }
  uint8_t* U() { return Y() + static_cast<size_t>(alignedW) * alignedH; }
  uint8_t* V() { return U() + static_cast<size_t>(alignedW / 2) * (alignedH / 2); }
};

// The picture handed to the encoder.
struct VP6Frame {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  const uint8_t* a = nullptr;
  int yStride = 0, uvStride = 0;
};

// The decoder side of an instance: the decoder of the decompress messages (or of the preview),
// the options it is started with and the control a settings record left pending for it.
struct VP6DecoderSettings {
  int option0 = 6, option1 = 70, option5 = 0, option6 = 0, option9 = 1;
  int pendingCode = -1;
  intptr_t pendingValue = 0;
  bool previewDecoder = false;
  // Decompress mode: the decoder behind ICM_DECOMPRESS(EX)_BEGIN .. _END and what it decodes to.
  DecoderHandle* decoder = nullptr;
  ImageDesc* image = nullptr;
  uint32_t imageCode = 0;
  int decodeWidth = 0, decodeHeight = 0;
  // With alpha: the decoder of the alpha frames and the planar picture it decodes into.
  DecoderHandle* alphaDecoder = nullptr;
  ImageDesc* alphaImage = nullptr;
  std::vector<uint8_t> alphaPlane;
  // What the preview's decoders show: the running encoders' last pictures.
  BoundPicture colourPicture, alphaPicture;

  DriverResult create_decoder(const ICDECOMPRESSEX& r, bool alpha);
  DriverResult decode(const ICDECOMPRESSEX& r);
  void destroy_decoder();
  void send_control(int code, intptr_t value);

 private:
  DecoderHandle* make_decoder(const ICDECOMPRESSEX& r);
};

struct VP6Instance {
  uint32_t tag = 0;
  uint32_t fourcc = kVP62;
  VP6Config config;
  VP6Config alphaConfig;
  struct VP6Encoder* encoder = nullptr;
  struct VP6Encoder* alphaEncoder = nullptr;
  VP6InputBuffers input;
  VP6Frame frame;
  int frameWidth = 0, frameHeight = 0;
  // What one coded frame may take of the caller's output buffer: the bound of the size
  // compression began with (the caller sized its buffers for it), kept through a resize.
  size_t beginFrameBound = 0;
  int lastKind = 0;
  int64_t frameTime = 0, previousFrameTime = 0;
  bool haveFrameTime = false;
  int alphaOn = 0;
  bool framesCoded = false;
  int encoderValue = 100;
  std::vector<uint8_t> referenceInput;  // frame given by ICM_VP6_SET_INPUT without an encoder
  VP6DecoderSettings decoderSettings;
};

VP6Instance* AsInstance(intptr_t i) {
  auto* p = reinterpret_cast<VP6Instance*>(i);
  if (!p || (p->tag != kCompressTag && p->tag != kDecompressTag)) return nullptr;
  return p;
}

// The output converters are registered by the decoders' registration itself (once more after
// the program's start): registering them here as well would append a third set to the table.
// With `opening`, the open is counted under the same lock, so that two first opens at once set
// up once.
void ProcessSetup(bool opening = false) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_open_count == 0) {
    install_to_yv12_converters();
    RegisterVp6Decoders();
  }
  if (opening) ++g_open_count;
}

void ProcessRelease() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_open_count > 0 && --g_open_count == 0) {
    ReleaseCodecTables();
    UnregisterVp6Decoders();
  }
}

bool setup_input_buffers(VP6InputBuffers* b, int w, int h) {
  int ah = BitmapRows(h);
  if (w <= 0 || ah == 0 || w > 4080 || ah > 4080) return false;
  b->width = w;
  b->height = ah;
  b->alignedW = Align16(w);
  b->alignedH = Align16(ah);
  b->topDown = h < 0;
  size_t area = static_cast<size_t>(b->alignedW) * b->alignedH;
  try {
    b->planar.assign(area * 5 / 2, 0);
    b->alphaChroma.assign(area / 2, 0);
  } catch (...) {
    b->planar.clear();
    return false;
  }
  return true;
}

void CopyPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h) {
  for (int r = 0; r < h; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * dstStride, src + static_cast<intptr_t>(r) * srcStride, w);
}

// Extends the first w x h samples of a plane to W x H by repeating the last column and row.
void PadPlane(uint8_t* p, int stride, int w, int h, int W, int H) {
  if (w <= 0 || h <= 0) return;
  for (int r = 0; r < h; ++r)
    if (w < W) std::memset(p + static_cast<size_t>(r) * stride + w, p[static_cast<size_t>(r) * stride + w - 1], W - w);
  for (int r = h; r < H; ++r)
    std::memcpy(p + static_cast<size_t>(r) * stride, p + static_cast<size_t>(h - 1) * stride, W);
}

void pad_input_frame(VP6InputBuffers* b, int w, int h, bool alpha) {
  int W = b->alignedW, H = b->alignedH;
  PadPlane(b->Y(), W, w, h, W, H);
  PadPlane(b->U(), W / 2, w / 2, h / 2, W / 2, H / 2);
  PadPlane(b->V(), W / 2, w / 2, h / 2, W / 2, H / 2);
  if (alpha) PadPlane(b->A(), W, w, h, W, H);
}

}  // namespace

bool vp6_accepts_input(const BITMAPINFOHEADER* h) {
  if (!h) return false;
  uint32_t c = h->biCompression;
  if (c == BI_RGB || c == kDIB) return h->biBitCount == 24 || h->biBitCount == 32;
  return c == kI420 || c == kYV12 || c == kY12I || c == kYUY2 || c == kYVU9 || c == kYV16 || c == kO2YA;
}

uint32_t output_format_code(const BITMAPINFOHEADER* h) {
  if (!h) return 0;
  if (h->biCompression == BI_RGB) {
    if (h->biBitCount == 16) return 0x555;
    if (h->biBitCount == 24) return 0x888;
    if (h->biBitCount == 32) return 0x8888;
    return 0;
  }
  if (h->biCompression == BI_BITFIELDS && h->biBitCount == 16) {
    const auto* masks = reinterpret_cast<const uint32_t*>(h + 1);
    if (masks[0] == 0x7C00 && masks[1] == 0x3E0 && masks[2] == 0x1F) return 0x555;
    if (masks[0] == 0xF800 && masks[1] == 0x7E0 && masks[2] == 0x1F) return 0x565;
    return 0;
  }
  uint32_t c = h->biCompression;
  if (c == kI420 || c == kUYVY || c == kYV12 || c == kYUY2 || c == kYVU9) return c;
  return 0;
}

namespace {

// Fills the planar picture from one input frame and sets the descriptor. Returns 0, or 1
// for a format that is not known. Every picture is presented top row first.
int convert_input(VP6Instance* in, const BITMAPINFOHEADER* hdr, const uint8_t* bits) {
  VP6InputBuffers* b = &in->input;
  VP6Frame* f = &in->frame;
  const int w = b->width, h = b->height, W = b->alignedW, H = b->alignedH;
  *f = VP6Frame{b->Y(), b->U(), b->V(), nullptr, W, W / 2};
  const uint32_t c = hdr->biCompression;
  const bool rgb = c == BI_RGB || c == kDIB;
  if (rgb) {
    const int bpp = hdr->biBitCount / 8;
    const int srcStride = bpp == 3 ? (w * 3 + 3) & ~3 : w * 4;
    // Bottom-up DIBs are read from their last row; a top-down one as it is.
    const uint8_t* first = b->topDown ? bits : bits + static_cast<intptr_t>(h - 1) * srcStride;
    const int step = b->topDown ? srcStride : -srcStride;
    const int we = w & ~1, he = h & ~1;
    ToYv12Converter conv = bpp == 3 ? to_yv12_converters.rgb24.load() : to_yv12_converters.rgb32.load();
    conv(first, we, he, b->Y(), b->U(), b->V(), step, W);
    if (bpp == 4) {
      for (int r = 0; r < h; ++r) {
        const uint8_t* s = first + static_cast<intptr_t>(r) * step;
        uint8_t* d = b->A() + static_cast<size_t>(r) * W;
        for (int x = 0; x < w; ++x) d[x] = s[4 * x + 3];
      }
      f->a = b->A();
    }
    pad_input_frame(b, we, he, bpp == 4);
    if (bpp == 4) PadPlane(b->A(), W, w, h, W, H);
    return 0;
  }
  const size_t ySize = static_cast<size_t>(w) * h;
  const int cw = w / 2, ch = h / 2;
  if (c == kI420 || c == kYV12 || c == kY12I) {
    const uint8_t* y = bits;
    const uint8_t* c1 = bits + ySize;
    const uint8_t* c2 = c1 + static_cast<size_t>(cw) * ch;
    const uint8_t* u = c == kI420 ? c1 : c2;
    const uint8_t* v = c == kI420 ? c2 : c1;
    if (w == W && h == H) {
      *f = VP6Frame{y, u, v, nullptr, W, W / 2};  // used in place
      return 0;
    }
    CopyPlane(y, w, b->Y(), W, w, h);
    CopyPlane(u, cw, b->U(), W / 2, cw, ch);
    CopyPlane(v, cw, b->V(), W / 2, cw, ch);
    pad_input_frame(b, w, h, false);
    return 0;
  }
  if (c == kYUY2) {
    const int we = w & ~1, he = h & ~1;
    to_yv12_converters.yuy2.load()(bits, we, he, b->Y(), b->U(), b->V(), 2 * w, W);
    pad_input_frame(b, we, he, false);
    return 0;
  }
  if (c == kYVU9) {
    const int qw = w / 4, qh = h / 4;
    const uint8_t* vq = bits + ySize;
    const uint8_t* uq = vq + static_cast<size_t>(qw) * qh;
    CopyPlane(bits, w, b->Y(), W, w, h);
    for (int r = 0; r < qh * 2; ++r)
      for (int x = 0; x < qw * 2; ++x) {
        b->U()[static_cast<size_t>(r) * (W / 2) + x] = uq[(r / 2) * qw + x / 2];
        b->V()[static_cast<size_t>(r) * (W / 2) + x] = vq[(r / 2) * qw + x / 2];
      }
    PadPlane(b->Y(), W, w, h, W, H);
    PadPlane(b->U(), W / 2, qw * 2, qh * 2, W / 2, H / 2);
    PadPlane(b->V(), W / 2, qw * 2, qh * 2, W / 2, H / 2);
    return 0;
  }
  if (c == kYV16) {
    const uint8_t* vf = bits + ySize;
    const uint8_t* uf = vf + static_cast<size_t>(cw) * h;
    // Every second chroma row makes 4:2:2 into 4:2:0.
    CopyPlane(bits, w, b->Y(), W, w, h);
    CopyPlane(uf, 2 * cw, b->U(), W / 2, cw, ch);
    CopyPlane(vf, 2 * cw, b->V(), W / 2, cw, ch);
    pad_input_frame(b, w, h, false);
    return 0;
  }
  if (c == kO2YA) {
    const uint8_t* a = bits;
    const uint8_t* y = a + ySize;
    const uint8_t* u = y + ySize;
    const uint8_t* v = u + static_cast<size_t>(cw) * ch;
    CopyPlane(a, w, b->A(), W, w, h);
    CopyPlane(y, w, b->Y(), W, w, h);
    CopyPlane(u, cw, b->U(), W / 2, cw, ch);
    CopyPlane(v, cw, b->V(), W / 2, cw, ch);
    pad_input_frame(b, w, h, true);
    f->a = b->A();
    return 0;
  }
  return 1;
}

}  // namespace

size_t Vp6InputFrameBytes(const BITMAPINFOHEADER* h) {
  if (!h) return 0;
  const int64_t w = h->biWidth, ah = std::llabs(h->biHeight);
  if (w <= 0 || ah <= 0) return 0;
  const uint32_t c = h->biCompression;
  if (c == BI_RGB || c == kDIB) return static_cast<size_t>(((w * h->biBitCount / 8 + 3) & ~3) * ah);
  if (c == kYUY2) return static_cast<size_t>(w * 2 * ah);
  if (c == kYVU9) return static_cast<size_t>(w * ah + 2 * (w / 4) * (ah / 4));
  if (c == kYV16) return static_cast<size_t>(w * ah * 2);
  if (c == kO2YA) return static_cast<size_t>(2 * w * ah + 2 * (w / 2) * (ah / 2));
  return static_cast<size_t>(w * ah + 2 * (w / 2) * (ah / 2));
}

namespace {

size_t InputFrameBytes(const BITMAPINFOHEADER* h) { return Vp6InputFrameBytes(h); }

DriverResult CompressQuery(VP6Instance* in, const BITMAPINFOHEADER* src, const BITMAPINFOHEADER* dst) {
  if (!vp6_accepts_input(src)) return ICERR_BADFORMAT;
  if (src->biWidth <= 0 || src->biHeight == 0 || src->biWidth > 4080 || BitmapRows(src->biHeight) > 4080)
    return ICERR_BADFORMAT;
  if (dst && (dst->biCompression != in->fourcc || dst->biWidth != src->biWidth ||
              BitmapRows(dst->biHeight) != BitmapRows(src->biHeight)))
    return ICERR_BADFORMAT;
  return ICERR_OK;
}

// One coded frame holds at most this many bytes (the compressed-size bound of the codec).
size_t FrameBound(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(BitmapRows(h)) * 2 + 4096; }

size_t OutputBound(const VP6Instance* in, int w, int h) {
  size_t one = FrameBound(w, h);
  return in->alphaOn ? 3 + 2 * one : one;
}

// The pass the mode selects: the first pass codes at a fixed quantiser with scene-change key
// frames only and no dropping; the second follows the statistics.
void SetPassSettings(const VP6Config& c, const VP6RateParameters& r, EncoderSettings* s) {
  EncoderSettings& t = *s;
  t.PassMode = r.Pass;
  if (t.PassMode == 0) return;
  t.FirstPassFile.assign(c.FirstPassFile, strnlen(c.FirstPassFile, sizeof c.FirstPassFile));
  t.TwoPassVBRBias = std::clamp(c.TwoPassVBRBias, 0, 100);
  t.TwoPassVBRMaxSection = c.TwoPassVBRMaxSection == -999 ? r.MaxAllowedDatarate
                                                          : std::clamp(c.TwoPassVBRMaxSection, 0, 1000);
  t.TwoPassVBRMinSection = std::clamp(c.TwoPassVBRMinSection, 0, 1000);
  if (t.PassMode == 1) {
    s->FixedQ = true;
    s->FixedQIndex = 32;
    s->KeyFrameFrequency = 0;
    s->AutoKeyFrames = true;
    s->AutoKeyFrameThreshold = 50;
    s->AllowDropFrames = false;
    s->NoiseSensitivity = 0;
    t.MinimumDistanceToKeyFrame = 0;
    t.ForceKeyFrameEvery = 99999;
  }
}

EncoderSettings CoreSettings(const VP6Config& c, const VP6RateParameters& r, int w, int h) {
  EncoderSettings s;
  s.Width = w;
  s.Height = h;
  // A live session's fastest mode trades search effort for time as the machine allows, so the
  // codec gets the real clock (tools and tests that need the same bytes every run leave it out).
  s.Clock = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  s.TargetBitRate = std::clamp(c.TargetBitRate, 1, 1000000);
  s.FrameRate = std::max(1, r.EffectiveFrameRate);
  s.KeyFrameFrequency = r.KeyFrameInterval;
  s.KeyFrameDataTarget = static_cast<int>(r.KeyFrameTargetBits / 1024);
  s.Quality = std::clamp(c.Quality, 0, 63);
  s.FixedQ = r.FixedQIndex >= 0;
  s.FixedQIndex = std::max(0, r.FixedQIndex);
  s.ProfileCode = c.BitstreamVersion;
  // QuickCompress is the analysis mode: 0 trial coding with the widest searches, 1 the cheap
  // decision, 2 the fastest (speed-adapted), 3 trial coding with the cheap decision's searches.
  static const int kModeOfAnalysis[4] = {2, 1, 0, 3};
  s.Mode = kModeOfAnalysis[std::clamp(r.QuickCompress, 0, 3)];
  s.AdaptiveMinQ = !(c.Mode > 3 || r.QuickCompress == 2);
  s.ErrorResilient = c.ErrorResilientMode != 0;
  s.GoldenDisabled = c.GoldenDisabled != 0;
  s.Speed = std::clamp(c.Speed, 0, 16);
  s.Sharpness = std::clamp(c.Sharpness, 0, 7);
  s.AutoKeyFrames = c.AutoKeyFrameEnabled != 0;
  s.AutoKeyFrameThreshold = std::clamp(c.AutoKeyFrameThreshold, 0, 100);
  s.AllowDropFrames = r.DropFramesAllowed;
  const double br = static_cast<double>(std::max<int64_t>(1, r.BitRate));
  if (r.BufferModelOn) {
    s.StartingBufferMs = static_cast<int>(std::min(3.6e6, r.StartingBufferBits * 1000.0 / br));
    s.OptimalBufferMs = static_cast<int>(std::min(3.6e6, r.OptimalBufferBits * 1000.0 / br));
    s.MaximumBufferMs = static_cast<int>(std::min(3.6e6, r.MaximumBufferBits * 1000.0 / br));
  }
  s.DropFramesWaterMark = std::clamp(c.DropFramesWaterMark, 0, 1000);
  s.NoiseSensitivity = c.NoiseSensitivity;
  s.BestAllowedQ = std::clamp(c.BestAllowedQ, 0, 63);
  s.EndUsage = r.EndUsageSwitch ? 1 : 0;
  s.UnderShootPct = std::clamp(c.UnderShootPct, 1, 100);
  s.MaxAllowedDatarate = r.MaxAllowedDatarate;
  s.TwoPassVBREnabled = r.TwoPassVBREnabled;
  s.MinimumDistanceToKeyFrame = std::max(0, c.MinimumDistanceToKeyFrame);
  s.ForceKeyFrameEvery = std::max(1, c.ForceKeyFrameEvery);
  s.AllowSpatialResampling = r.ResamplingAllowed;
  s.ResampleDownWaterMark = std::clamp(c.ResampleDownWaterMark, 0, 1000);
  s.ResampleUpWaterMark = std::clamp(c.ResampleUpWaterMark, 0, 1000);
  s.ScalingLevel = r.BufferModelOn ? r.RateClass : 0;
  s.HScale = c.HScale;
  s.HRatio = c.HRatio;
  s.VScale = c.VScale;
  s.VRatio = c.VRatio;
  s.ScalingMode = c.ScalingMode;
  SetPassSettings(c, r, &s);
  return s;
}

// The layer between the driver's messages and the encoder core, one for each coded stream (the
// colour stream, and the alpha stream when alpha is on), created when compression begins and
// destroyed when it ends: the rate parameters its configuration derives and the core configured
// from them, the frame rate measured from the frame times, and the frames skipped at low rates.
struct VP6Encoder {
  EncoderInstance* core = nullptr;
  VP6RateParameters rate;
  double measuredRate = 0;  // frames a second, from the frame times
  int64_t previousTime = 0;
  bool timed = false;  // a frame time has been taken
  int skipCounter = 0;
  int width = 0, height = 0;  // the picture size the core codes (height as the format gives it)

  // Null when the core cannot be created; status (when given) gets the core's creation status.
  static VP6Encoder* create(const VP6Config& c, int w, int h, int* status = nullptr) {
    auto* v = new (std::nothrow) VP6Encoder;
    if (!v) return nullptr;
    v->rate = DeriveRateParameters(c, w, h);
    v->core = CreateEncoderInstance(CoreSettings(c, v->rate, Align16(w), Align16(BitmapRows(h))), status);
    v->width = w;
    v->height = h;
    if (!v->core) destroy(&v);
    return v;
  }
  // A new picture size for a running encoder: its pictures, tables and searches all follow the
  // size, so a core is made at the new size with the configuration, and the stream goes on
  // with its key frame (a decoder learns the new size from it). The pass files of a two-pass
  // run belong to one size: such a run keeps its size. False (the old size stays) when the
  // size cannot be taken.
  bool resize(const VP6Config& c, int w, int h) {
    if (rate.Pass != 0) return false;
    EncoderInstance* fresh =
        CreateEncoderInstance(CoreSettings(c, DeriveRateParameters(c, w, h), Align16(w), Align16(BitmapRows(h))));
    if (!fresh) return false;
    DestroyEncoderInstance(&core);
    core = fresh;
    width = w;
    height = h;
    skipCounter = 0;
    return true;
  }
  static void destroy(VP6Encoder** slot) {
    if (!*slot) return;
    DestroyEncoderInstance(&(*slot)->core);
    delete *slot;
    *slot = nullptr;
  }
  // A new configuration, taken at once by the running core; a new size first resizes it.
  // False when the size could not be taken (the configuration is then taken at the old size).
  bool apply_configuration(const VP6Config& c, int w, int h) {
    const bool sized = (w == width && h == height) || resize(c, w, h);
    rate = DeriveRateParameters(c, width, height);
    ConfigureEncoder(core, CoreSettings(c, rate, Align16(width), Align16(BitmapRows(height))));
    return sized;
  }
  int control(int code, int value) { return EncoderControl(core, code, value); }
  // Frame skipping, then the frame as code_frame codes it: after each coded frame the frame-skip
  // level's count of frames yields 0 bytes.
  int encode(const VP6Frame& f, uint8_t* out, size_t capacity, bool* key) {
    *key = false;
    if (skipCounter > 0) {
      --skipCounter;
      return 0;
    }
    skipCounter = rate.FrameSkipLevel;
    return code_frame(f, out, capacity, key);
  }
  // The frame with its time: the measured rate follows the times; a later time gives the core
  // the measured whole rate (less the skipped frames) and the per-frame and inter-frame budgets
  // that go with it, and nothing else. Then the frame as encode codes it.
  int encode_timed(const VP6Frame& f, int64_t time, uint8_t* out, size_t capacity, bool* key) {
    const bool later = timed && measuredRate > 0.00001 && time > previousTime;
    measuredRate = UpdateMeasuredFrameRate(measuredRate, !timed, previousTime, time, rate.FrameRate);
    timed = true;
    previousTime = time;
    if (later) {
      const long whole = std::clamp(std::lround(measuredRate), 1L, 1000L);
      SetMeasuredFrameRate(core, static_cast<int>(std::max(1L, whole / (rate.FrameSkipLevel + 1))));
    }
    return encode(f, out, capacity, key);
  }
  // The core codes the frame. Returns the byte count (0 for a frame the core dropped), or -1 on
  // failure; *key tells a coded key frame.
  int code_frame(const VP6Frame& f, uint8_t* out, size_t capacity, bool* key) {
    *key = false;
    const SourcePicture src{f.y, f.u, f.v, f.yStride, f.uvStride};
    EncodedFrameInfo info;
    const int n = EncodeFrame(core, src, out, static_cast<int>(std::min<size_t>(capacity, INT32_MAX)), &info);
    if (n < 0) return -1;
    *key = info.Key && n > 0;
    return n;
  }
};

// The preview's decoders show the encoders' pictures: they end with them.
void CompressEnd(VP6Instance* in) {
  if (in->decoderSettings.previewDecoder) in->decoderSettings.destroy_decoder();
  VP6Encoder::destroy(&in->encoder);
  VP6Encoder::destroy(&in->alphaEncoder);
  in->decoderSettings.previewDecoder = false;
  in->framesCoded = false;
}

// Returns false when the control could not be carried out (a pass whose statistics files
// cannot be opened or read).
bool ApplyEncoderControl(VP6Instance* in, int code, intptr_t value) {
  if (!in->encoder) return true;
  if (code == 258) {
    // The pass of the colour encoder; an alpha encoder keeps coding in one pass.
    return value >= 0 && value <= 2 && in->encoder->control(258, static_cast<int>(value)) == 0;
  }
  if (code == 0) {
    RequestKeyFrame(in->encoder->core);
    if (in->alphaEncoder) RequestKeyFrame(in->alphaEncoder->core);
  } else if (code != 261 && code != 263) {
    if (code == 3) in->config.GoldenDisabled = value != 0;
    // 261 carries a text and 263 a picture: they come through their own messages.
    in->encoder->control(code, static_cast<int>(value));
  }
  return true;
}

void ConfigFromRecord(VP6Config* c, const VP6EncoderSettings& s) {
  c->FrameSize = (static_cast<uint32_t>(Align16(s.Width)) << 16) |
                 static_cast<uint32_t>(Align16(BitmapRows(s.Height)) & 0xFFFF);
  c->TargetBitRate = s.TargetBitRate;
  c->Quality = s.Quality;
  const int base = s.FrameRateBase > 0 ? s.FrameRateBase : 1;
  c->FrameRate = static_cast<int>((static_cast<int64_t>(s.FrameRate) + base / 2) / base);
  c->KeyFrameFrequency = s.KeyFrameFrequency;
  c->KeyFrameDataTarget = s.KeyFrameDataTarget;
  c->AutoKeyFrameEnabled = s.AutoKeyFrameEnabled;
  c->AutoKeyFrameThreshold = s.AutoKeyFrameThreshold;
  c->MinimumDistanceToKeyFrame = s.MinimumDistanceToKeyFrame;
  c->ForceKeyFrameEvery = s.ForceKeyFrameEvery;
  c->NoiseSensitivity = s.NoiseSensitivity;
  c->AllowDF = s.AllowDF;
  c->AllowSpatialResampling = s.AllowSpatialResampling;
  c->HScale = s.HScale;
  c->HRatio = s.HRatio;
  c->VScale = s.VScale;
  c->VRatio = s.VRatio;
  c->ScalingMode = s.ScalingMode;
  c->QuickCompress = s.QuickCompress;
  c->Speed = s.Speed;
  c->FixedQ = s.FixedQ;
  c->StartingBufferLevel = s.StartingBufferLevel;
  c->OptimalBufferLevel = s.OptimalBufferLevel;
  c->DropFramesWaterMark = s.DropFramesWaterMark;
  c->ResampleDownWaterMark = s.ResampleDownWaterMark;
  c->ResampleUpWaterMark = s.ResampleUpWaterMark;
  c->OutputFrameRate = s.OutputFrameRate;
  c->ErrorResilientMode = s.ErrorResilientMode;
  c->Sharpness = s.Sharpness;
  c->BestAllowedQ = s.BestAllowedQ;
  c->EndUsage = s.EndUsage;
  c->UnderShootPct = s.UnderShootPct;
  c->MaximumBufferSize = s.MaximumBufferSize;
  c->MaxAllowedDatarate = s.MaxAllowedDatarate;
  c->Mode = s.Mode;
  c->TwoPassVBREnabled = s.TwoPassVBREnabled;
  c->TwoPassVBRBias = s.TwoPassVBRBias;
  c->TwoPassVBRMaxSection = s.TwoPassVBRMaxSection;
  c->TwoPassVBRMinSection = s.TwoPassVBRMinSection;
  c->BufferLevelUnits = s.BufferLevelUnits;
  auto copyName = [](char* dst, const char* src) {
    std::memcpy(dst, src, 511);
    dst[511] = 0;
  };
  if (s.FirstPassFile[0]) copyName(c->FirstPassFile, s.FirstPassFile);
  copyName(c->SecondFile, s.SecondFile);
  copyName(c->ThirdFile, s.ThirdFile);
  c->DeleteFirstPassFiles = s.DeleteFirstPassFiles;
}

void DeriveAlphaConfig(VP6Instance* in, const int* alpha7) {
  char name[512];
  std::memcpy(name, in->alphaConfig.FirstPassFile, sizeof name);
  in->alphaConfig = in->config;
  std::memcpy(in->alphaConfig.FirstPassFile, name, sizeof name);
  in->alphaConfig.TargetBitRate = alpha7[0];
  in->alphaConfig.Quality = alpha7[1];
  in->alphaConfig.AllowDF = alpha7[2];
  in->alphaConfig.NoiseSensitivity = alpha7[3];
  in->alphaConfig.AllowSpatialResampling = alpha7[4];
  in->alphaConfig.Sharpness = alpha7[5];
  in->alphaConfig.BestAllowedQ = alpha7[6];
}

// The running encoders take the configuration, at a new picture size when the record gives one
// (the input buffers follow; frames of the old size are refused from then on). A size the
// encoders cannot take leaves the old one in force.
void ApplyToRunning(VP6Instance* in, int width, int height) {
  if (!in->encoder) return;
  const bool newSize = width != in->frameWidth || BitmapRows(height) != BitmapRows(in->frameHeight);
  if (newSize && in->encoder->apply_configuration(in->config, width, height)) {
    if (in->alphaEncoder && !in->alphaEncoder->apply_configuration(in->alphaConfig, width, height)) {
      // Both streams code one picture size: the colour stream goes back to the old one.
      in->encoder->apply_configuration(in->config, in->frameWidth, in->frameHeight);
      in->alphaEncoder->apply_configuration(in->alphaConfig, in->frameWidth, in->frameHeight);
      return;
    }
    const VP6InputBuffers old = in->input;
    if (!setup_input_buffers(&in->input, width, height)) {
      in->input = old;
      in->encoder->apply_configuration(in->config, in->frameWidth, in->frameHeight);
      if (in->alphaEncoder) in->alphaEncoder->apply_configuration(in->alphaConfig, in->frameWidth, in->frameHeight);
      return;
    }
    in->frameWidth = width;
    in->frameHeight = height;
    return;
  }
  in->encoder->apply_configuration(in->config, in->frameWidth, in->frameHeight);
  if (in->alphaEncoder) in->alphaEncoder->apply_configuration(in->alphaConfig, in->frameWidth, in->frameHeight);
}

// The applied configuration through the codec's debug output (which has no sink unless a
// developer installs one).
void TraceSettings(const VP6Instance* in) {
  const VP6Config& c = in->config;
  debug_printf("Encoder:FrameSize =%x,  ", c.FrameSize);
  debug_printf("TargetBitRate =%d,  ", c.TargetBitRate);
  debug_printf("FrameRate =%d,  ", c.FrameRate);
  debug_printf("OutputFrameRate =%d\n", c.OutputFrameRate);
  debug_printf("Encoder:FixedQ =%d,  ", c.FixedQ);
  debug_printf("BestAllowedQ =%d,  ", c.BestAllowedQ);
  debug_printf("Quality =%d\n", c.Quality);
  debug_printf("Encoder:Mode =%d, ", c.Mode);
  debug_printf("QuickCompress =%d, ", c.QuickCompress);
  debug_printf("EndUsage =%d, ", c.EndUsage);
  debug_printf("Speed =%d\n", c.Speed);
  debug_printf("Encoder:ErrorResilientMode =%d, ", c.ErrorResilientMode);
  debug_printf("Sharpness =%d, ", c.Sharpness);
  debug_printf("NoiseSensitivity =%d, ", c.NoiseSensitivity);
  debug_printf("Encoder:KeyFrameFrequency =%d, ", c.KeyFrameFrequency);
  debug_printf("KeyFrameDataTarget =%d, ", c.KeyFrameDataTarget);
  debug_printf("AutoKeyFrameEnabled =%d, ", c.AutoKeyFrameEnabled);
  debug_printf("AutoKeyFrameThreshold =%d, ", c.AutoKeyFrameThreshold);
  debug_printf("MinimumDistanceToKeyFrame =%d, ", c.MinimumDistanceToKeyFrame);
  debug_printf("ForceKeyFrameEvery =%d\n", c.ForceKeyFrameEvery);
  debug_printf("Encoder:AllowDF =%d, ", c.AllowDF);
  debug_printf("AllowSpatialResampling =%d\n", c.AllowSpatialResampling);
  debug_printf("Encoder:HScale =%d, ", c.HScale);
  debug_printf("HRatio =%d, ", c.HRatio);
  debug_printf("VScale =%d, ", c.VScale);
  debug_printf("VRatio =%d, ", c.VRatio);
  debug_printf("ScalingMode =%d\n", c.ScalingMode);
  debug_printf("Encoder:StartingBufferLevel =%d, ", c.StartingBufferLevel);
  debug_printf("OptimalBufferLevel =%d, ", c.OptimalBufferLevel);
  debug_printf("DropFramesWaterMark =%d, ", c.DropFramesWaterMark);
  debug_printf("ResampleDownWaterMark =%d, ", c.ResampleDownWaterMark);
  debug_printf("ResampleUpWaterMark =%d\n", c.ResampleUpWaterMark);
  debug_printf("Encoder:UnderShootPct =%d, ", c.UnderShootPct);
  debug_printf("MaximumBufferSize =%d, ", c.MaximumBufferSize);
  debug_printf("MaxAllowedDatarate =%d, ", c.MaxAllowedDatarate);
  debug_printf("TwoPassVBREnabled =%d, ", c.TwoPassVBREnabled);
  debug_printf("TwoPassVBRBias =%d, ", c.TwoPassVBRBias);
  debug_printf("TwoPassVBRMaxSection =%d, ", c.TwoPassVBRMaxSection);
  debug_printf("TwoPassVBRMinSection =%d\n", c.TwoPassVBRMinSection);
  const VP6Config& a = in->alphaConfig;
  debug_printf("Alpha:TargetBitRate =%d, ", a.TargetBitRate);
  debug_printf("Quality =%d, ", a.Quality);
  debug_printf("AllowDF =%d, ", a.AllowDF);
  debug_printf("NoiseSensitivity =%d, ", a.NoiseSensitivity);
  debug_printf("AllowSpatialResampling =%d, ", a.AllowSpatialResampling);
  debug_printf("Sharpness =%d, ", a.Sharpness);
  debug_printf("BestAllowedQ =%d\n", a.BestAllowedQ);
}

DriverResult SetState(VP6Instance* in, const uint8_t* rec, intptr_t size) {
  if (!rec || size < 8) return 0;
  uint32_t fourcc;
  std::memcpy(&fourcc, rec, 4);
  if (fourcc == in->fourcc) {
    int32_t kind;
    std::memcpy(&kind, rec + 4, 4);
    in->lastKind = kind;
    if (kind == 0) {
      if (size < 16) return 0;  // code and value must both be present
      int32_t code, value;
      std::memcpy(&code, rec + 8, 4);
      std::memcpy(&value, rec + 12, 4);
      if (in->encoder) {
        if (!ApplyEncoderControl(in, code, value)) return ICERR_ERROR;
      } else {
        in->decoderSettings.pendingCode = code;
        in->decoderSettings.pendingValue = value;
      }
      return 16;
    }
    if (kind != 1) return 0;
    if (size < static_cast<intptr_t>(8 + kStateBodySize)) return 0;
    VP6EncoderSettings s{};
    std::memcpy(&s, rec, std::min<size_t>(sizeof s, static_cast<size_t>(size)));
    ConfigFromRecord(&in->config, s);
    if (!in->encoder) setup_input_buffers(&in->input, s.Width, s.Height);
    if (in->alphaOn) {
      const int a[7] = {s.AlphaTargetBitRate,          s.AlphaQuality,   s.AlphaAllowDF,     s.AlphaNoiseSensitivity,
                        s.AlphaAllowSpatialResampling, s.AlphaSharpness, s.AlphaBestAllowedQ};
      DeriveAlphaConfig(in, a);
    }
    ApplyToRunning(in, s.Width, s.Height);
    TraceSettings(in);
    return kSetStateResult;
  }
  // Text form.
  if (size < 256) return 0;
  std::string text(reinterpret_cast<const char*>(rec), static_cast<size_t>(size));
  text = text.substr(0, text.find('\0'));
  const std::string prefix = std::to_string(in->fourcc);
  if (text.compare(0, prefix.size(), prefix) != 0) return 0;
  std::vector<long> n;
  const char* p = text.c_str();
  char* end = nullptr;
  for (;;) {
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    n.push_back(v);
    p = end;
  }
  if (n.size() < 35) return 0;
  VP6Config& c = in->config;
  auto I = [&](size_t i) { return static_cast<int>(n[i]); };
  c.TargetBitRate = I(1);
  c.Quality = I(2);
  c.KeyFrameDataTarget = I(3);
  c.AllowDF = I(4);
  c.QuickCompress = I(5);
  c.AutoKeyFrameEnabled = I(6);
  c.AutoKeyFrameThreshold = I(7);
  c.MinimumDistanceToKeyFrame = I(8);
  c.ForceKeyFrameEvery = I(9);
  c.NoiseSensitivity = I(10);
  c.AllowSpatialResampling = I(11);
  c.FixedQ = I(12);
  c.StartingBufferLevel = I(13);
  c.OptimalBufferLevel = I(14);
  c.DropFramesWaterMark = I(15);
  c.ResampleDownWaterMark = I(16);
  c.ResampleUpWaterMark = I(17);
  c.Speed = I(18);
  c.FrameRate = I(20);
  c.ErrorResilientMode = I(21);
  c.Sharpness = I(22);
  c.BestAllowedQ = I(23);
  c.EndUsage = I(24);
  c.UnderShootPct = I(25);
  c.MaximumBufferSize = I(26);
  c.MaxAllowedDatarate = I(27);
  c.Mode = I(28);
  c.TwoPassVBREnabled = I(29);
  c.TwoPassVBRBias = I(30);
  c.TwoPassVBRMaxSection = I(31);
  c.TwoPassVBRMinSection = I(32);
  c.DeleteFirstPassFiles = I(33);
  if (I(34) != 0 && n.size() >= 42) {
    const int a[7] = {I(35), I(36), I(37), I(38), I(39), I(40), I(41)};
    DeriveAlphaConfig(in, a);
  }
  ApplyToRunning(in, in->frameWidth, in->frameHeight);
  TraceSettings(in);
  return static_cast<DriverResult>(text.size());
}

DriverResult GetState(VP6Instance* in, uint8_t* rec, intptr_t size) {
  if (!rec) return kGetStateSize;
  if (size < kSetStateResult) return ICERR_BADSIZE;
  const VP6Config& c = in->config;
  VP6EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.Fourcc = in->fourcc;
  s.Kind = 1;
  in->lastKind = 1;
  s.Control = static_cast<int32_t>(kStateBodySize);
  s.Width = static_cast<int32_t>(c.FrameSize >> 16);
  s.Height = static_cast<int32_t>(c.FrameSize & 0xFFFF);
  s.TargetBitRate = c.TargetBitRate;
  s.Quality = c.Quality;
  s.FrameRate = c.FrameRate;
  s.FrameRateBase = 1;
  s.KeyFrameFrequency = c.KeyFrameFrequency;
  s.KeyFrameDataTarget = c.KeyFrameDataTarget;
  s.AutoKeyFrameEnabled = c.AutoKeyFrameEnabled != 0;
  s.AutoKeyFrameThreshold = c.AutoKeyFrameThreshold;
  s.MinimumDistanceToKeyFrame = c.MinimumDistanceToKeyFrame;
  s.ForceKeyFrameEvery = c.ForceKeyFrameEvery;
  s.NoiseSensitivity = c.NoiseSensitivity;
  s.AllowDF = c.AllowDF != 0;
  s.AllowSpatialResampling = c.AllowSpatialResampling != 0;
  s.HScale = c.HScale;
  s.HRatio = c.HRatio;
  s.VScale = c.VScale;
  s.VRatio = c.VRatio;
  s.ScalingMode = c.ScalingMode;
  s.QuickCompress = c.QuickCompress;
  s.Speed = c.Speed;
  s.FixedQ = c.FixedQ != 0;
  s.StartingBufferLevel = c.StartingBufferLevel;
  s.OptimalBufferLevel = c.OptimalBufferLevel;
  s.DropFramesWaterMark = c.DropFramesWaterMark;
  s.ResampleDownWaterMark = c.ResampleDownWaterMark;
  s.ResampleUpWaterMark = c.ResampleUpWaterMark;
  s.OutputFrameRate = c.OutputFrameRate;
  s.ErrorResilientMode = c.ErrorResilientMode != 0;
  s.BestAllowedQ = c.BestAllowedQ;
  s.UnderShootPct = c.UnderShootPct;
  s.MaxAllowedDatarate = c.MaxAllowedDatarate;
  s.MaximumBufferSize = c.MaximumBufferSize;
  s.TwoPassVBREnabled = c.TwoPassVBREnabled;
  s.TwoPassVBRBias = c.TwoPassVBRBias;
  s.TwoPassVBRMaxSection = c.TwoPassVBRMaxSection;
  s.TwoPassVBRMinSection = c.TwoPassVBRMinSection;
  s.Mode = c.Mode;
  s.EndUsage = c.EndUsage;
  s.Sharpness = c.Sharpness;
  if (c.FirstPassFile[0]) std::memcpy(s.FirstPassFile, c.FirstPassFile, 512);
  std::memcpy(s.SecondFile, c.SecondFile, 512);
  std::memcpy(s.ThirdFile, c.ThirdFile, 512);
  s.DeleteFirstPassFiles = c.DeleteFirstPassFiles;
  s.BufferLevelUnits = c.BufferLevelUnits;
  // The caller's buffer may be shorter than the full record: write what fits.
  std::memcpy(rec, &s, static_cast<size_t>(kSetStateResult));
  return ICERR_OK;
}

DriverResult CompressBegin(VP6Instance* in, const BITMAPINFOHEADER* src, const BITMAPINFOHEADER* dst) {
  if (!src) return ICERR_BADFORMAT;
  DriverResult q = CompressQuery(in, src, dst);
  if (q != ICERR_OK) return q;
  if (in->tag != kCompressTag) return ICERR_ERROR;
  CompressEnd(in);
  in->frameWidth = src->biWidth;
  in->frameHeight = src->biHeight;
  in->beginFrameBound = FrameBound(src->biWidth, src->biHeight);
  if (!setup_input_buffers(&in->input, src->biWidth, src->biHeight)) return ICERR_MEMORY;
  const int W = Align16(src->biWidth), H = Align16(BitmapRows(src->biHeight));
  VP6Config& c = in->config;
  c.FrameSize = (static_cast<uint32_t>(W) << 16) + static_cast<uint32_t>(H);
  c.KeyFrameDataTarget = (W + H) * 2 / 10;
  if (c.KeyFrameFrequency == 0) c.KeyFrameFrequency = c.ForceKeyFrameEvery;
  c.BitstreamVersion = in->fourcc == kVP60 ? 0 : in->fourcc == kVP61 ? 3 : 4;
  int status = 0;
  in->encoder = VP6Encoder::create(c, src->biWidth, src->biHeight, &status);
  if (!in->encoder) return status == -1000 ? ICERR_MEMORY : ICERR_ERROR;
  in->haveFrameTime = false;
  if (in->decoderSettings.pendingCode >= 0) {
    const bool applied = ApplyEncoderControl(in, in->decoderSettings.pendingCode, in->decoderSettings.pendingValue);
    in->decoderSettings.pendingCode = -1;
    if (!applied) {
      VP6Encoder::destroy(&in->encoder);
      return ICERR_ERROR;
    }
  }
  if (in->alphaOn) {
    VP6Config& a = in->alphaConfig;
    a.FrameSize = c.FrameSize;
    a.KeyFrameDataTarget = c.KeyFrameDataTarget;
    a.BitstreamVersion = c.BitstreamVersion;
    if (a.KeyFrameFrequency == 0) a.KeyFrameFrequency = a.ForceKeyFrameEvery;
    in->alphaEncoder = VP6Encoder::create(a, src->biWidth, src->biHeight, &status);
    if (!in->alphaEncoder) {
      CompressEnd(in);
      return status == -1000 ? ICERR_MEMORY : ICERR_ERROR;
    }
  }
  return ICERR_OK;
}

DriverResult Compress(VP6Instance* in, ICCOMPRESS* ic) {
  if (!ic || !ic->lpbiInput || !ic->lpInput || !ic->lpbiOutput || !ic->lpOutput) return ICERR_BADPARAM;
  if (!in->encoder) return ICERR_ERROR;
  const BITMAPINFOHEADER* ih = ic->lpbiInput;
  if (ih->biWidth != in->input.width || BitmapRows(ih->biHeight) != in->input.height || !vp6_accepts_input(ih))
    return ICERR_BADFORMAT;
  // A header that states a smaller image than its format needs would make us read past it.
  if (ih->biSizeImage != 0 && ih->biSizeImage < InputFrameBytes(ih)) return ICERR_BADFORMAT;
  bool forceKey = (ic->lpdwFlags && (*ic->lpdwFlags & AVIIF_KEYFRAME)) || (ic->dwFlags & ICCOMPRESS_KEYFRAME);
  if (forceKey) ApplyEncoderControl(in, 0, 0);
  if (ih->biHeight < 0) in->input.topDown = true;
  if (convert_input(in, ih, static_cast<const uint8_t*>(ic->lpInput)) != 0) return ICERR_BADFORMAT;
  const bool timed = !in->haveFrameTime || in->frameTime != in->previousFrameTime;
  uint8_t* out = static_cast<uint8_t*>(ic->lpOutput);
  const size_t one = std::min(FrameBound(in->frameWidth, in->frameHeight), in->beginFrameBound);
  const size_t offset = in->alphaOn ? 3 : 0;
  bool key = false;
  int n = timed ? in->encoder->encode_timed(in->frame, in->frameTime, out + offset, one, &key)
                : in->encoder->encode(in->frame, out + offset, one, &key);
  if (n < 0) return ICERR_ERROR;
  // The share of the picture the mode decision predicted (100 less its intra share, which
  // counts against two thirds of the frame and so may take it below 0), as the last analysed
  // inter frame found it.
  if (n > 0) in->encoderValue = in->encoder->core->PredictedShare;
  ic->lpbiOutput->biSizeImage = static_cast<uint32_t>(n);
  if (n > 0) in->framesCoded = true;
  if (ic->lpdwFlags) *ic->lpdwFlags = key ? AVIIF_KEYFRAME : 0;
  if (in->alphaOn) {
    VP6InputBuffers* b = &in->input;
    const int W = b->alignedW, H = b->alignedH;
    VP6Frame af{};
    if (in->frame.a) {
      af.y = in->frame.a;
    } else {
      // No alpha in the input: fully opaque.
      std::memset(b->A(), 255, static_cast<size_t>(W) * H);
      af.y = b->A();
    }
    af.u = b->alphaChroma.data();
    af.v = b->alphaChroma.data() + static_cast<size_t>(W / 2) * (H / 2);
    af.yStride = W;
    af.uvStride = W / 2;
    if (n > 0) {
      out[0] = static_cast<uint8_t>(n >> 16);
      out[1] = static_cast<uint8_t>(n >> 8);
      out[2] = static_cast<uint8_t>(n);
      if (key) RequestKeyFrame(in->alphaEncoder->core);
      // The alpha frame goes with every coded colour frame: it skips none of its own.
      bool akey = false;
      int an = in->alphaEncoder->code_frame(af, out + 3 + n, one, &akey);
      if (an < 0) return ICERR_ERROR;
      ic->lpbiOutput->biSizeImage = static_cast<uint32_t>(3 + n + an);
    }
  }
  in->previousFrameTime = in->frameTime;
  in->haveFrameTime = true;
  if (ic->lpckid) *ic->lpckid = 0x0043004B;
  return ICERR_OK;
}

// ---- decompress path ----------------------------------------------------------------------

// The EX request a plain decompress message stands for: no flags or offsets, the destination
// size from its header (absolute height) and the source size as given.
ICDECOMPRESSEX RequestFor(uint32_t flags, BITMAPINFOHEADER* src, void* srcBits, BITMAPINFOHEADER* dst, void* dstBits) {
  ICDECOMPRESSEX r{};
  r.dwFlags = flags;
  r.lpbiSrc = src;
  r.lpSrc = srcBits;
  r.lpbiDst = dst;
  r.lpDst = dstBits;
  if (dst) {
    r.dxDst = dst->biWidth;
    r.dyDst = BitmapRows(dst->biHeight);
  }
  if (src) {
    r.dxSrc = src->biWidth;
    r.dySrc = src->biHeight;
  }
  return r;
}

DriverResult QueryDecompressFormat(const ICDECOMPRESSEX& r) {
  const BITMAPINFOHEADER* src = r.lpbiSrc;
  if (!src || IsDecoderRegistered(src->biCompression) != 0) return ICERR_BADFORMAT;
  const BITMAPINFOHEADER* dst = r.lpbiDst;
  if (!dst) return ICERR_OK;
  const int sw = src->biWidth, sh = BitmapRows(src->biHeight);
  if (r.xSrc != 0 || r.ySrc != 0 || r.dxSrc != sw || BitmapRows(r.dySrc) != sh) return ICERR_BADPARAM;
  if (r.dxDst != sw || r.dyDst != sh || dst->biWidth != sw || BitmapRows(dst->biHeight) != sh) return ICERR_BADPARAM;
  const int32_t start[4] = {static_cast<int32_t>(src->biCompression), sw, sh, src->biBitCount};
  const uint32_t code = output_format_code(dst);
  if (code == 0 || QueryOutputFormat(start, code, kDecoderInterfaceVersion) != 0) return ICERR_BADPARAM;
  return ICERR_OK;
}

// Controls go to the colour decoder and, with alpha, to the alpha decoder alike.
void VP6DecoderSettings::send_control(int code, intptr_t value) {
  if (decoder) Control(decoder, code, value);
  if (alphaDecoder) Control(alphaDecoder, code, value);
}

void VP6DecoderSettings::destroy_decoder() {
  for (ImageDesc** d : {&image, &alphaImage}) {
    if (*d) ReleaseImageDesc(*d);
    *d = nullptr;
  }
  imageCode = 0;
  for (DecoderHandle** h : {&decoder, &alphaDecoder}) {
    if (*h) DestroyDecoderHandle(*h);
    *h = nullptr;
  }
  alphaPlane = {};
  previewDecoder = false;
}

// One started decoder for the request's source format, with the options as they stand: the
// processor share, or the level when no share is set; the clamps when set; the pending control.
DecoderHandle* VP6DecoderSettings::make_decoder(const ICDECOMPRESSEX& r) {
  const BITMAPINFOHEADER* src = r.lpbiSrc;
  const int32_t start[4] = {static_cast<int32_t>(src->biCompression), decodeWidth, decodeHeight, src->biBitCount};
  DecoderHandle* h = nullptr;
  if (CreateDecoderHandle(&h, src->biCompression, kDecoderInterfaceVersion) != 0) return nullptr;
  if (Start(h, 0, start) != 0) {
    DestroyDecoderHandle(h);
    return nullptr;
  }
  SetSource(h, static_cast<const uint8_t*>(r.lpSrc), 0);
  if (option1 != 0)
    Control(h, 1, option1);
  else
    Control(h, 0, option0);
  Control(h, 9, option9);
  if (option5 || option6) {
    Control(h, 5, option5);
    Control(h, 6, option6);
  }
  // A pending control comes from a settings record; the codes whose value is a pointer (the
  // encoder binding, a picture to copy) are never taken from one.
  if (pendingCode != -1 && pendingCode != 4 && pendingCode != 7) Control(h, pendingCode, pendingValue);
  return h;
}

// The colour decoder and, with alpha, the alpha decoder with its planar staging picture.
DriverResult VP6DecoderSettings::create_decoder(const ICDECOMPRESSEX& r, bool alpha) {
  if (DriverResult q = QueryDecompressFormat(r); q != ICERR_OK) return q;
  destroy_decoder();
  decodeWidth = r.lpbiSrc->biWidth;
  decodeHeight = BitmapRows(r.lpbiSrc->biHeight);
  decoder = make_decoder(r);
  if (!decoder) return ICERR_ERROR;
  if (alpha) {
    const int w = decodeWidth, h = decodeHeight;
    alphaDecoder = make_decoder(r);
    try {
      alphaPlane.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), 0);
    } catch (...) {
      destroy_decoder();
      return ICERR_MEMORY;
    }
    if (!alphaDecoder || SetOutputFormat(alphaDecoder, kYV12) != 0 ||
        CreateImageDesc(&alphaImage, alphaPlane.data(), w, h, kYV12, kDecoderInterfaceVersion) != 0) {
      destroy_decoder();
      return ICERR_ERROR;
    }
  }
  return ICERR_OK;
}

// Decodes the request's source (none: the last picture again, or for a decoder bound to an
// encoder that encoder's last picture) into its destination. A source with alpha is the
// colour frame behind a 24-bit big-endian size, then the alpha frame; the alpha picture's
// luma becomes the fourth byte of every pixel of a 32-bit destination.
DriverResult VP6DecoderSettings::decode(const ICDECOMPRESSEX& r) {
  const auto* data = static_cast<const uint8_t*>(r.lpSrc);
  const int32_t size = data && r.lpbiSrc ? static_cast<int32_t>(std::min<uint32_t>(r.lpbiSrc->biSizeImage, INT32_MAX))
                                         : 0;
  if (alphaDecoder) {
    if (size >= 3) {
      const int32_t n = (data[0] << 16) | (data[1] << 8) | data[2];
      if (n > size - 3) return ICERR_BADFORMAT;
      SetSource(decoder, data + 3, n);
      SetSource(alphaDecoder, data + 3 + n, size - 3 - n);
    } else {
      SetSource(decoder, data, 0);
      SetSource(alphaDecoder, data, 0);
    }
  } else {
    SetSource(decoder, data, size);
  }
  // Hurry-up and preroll frames are decoded for their references only (the alpha stream's
  // references too, or it would lose step with the colour stream).
  if (r.dwFlags > 0x1FFFFFFF) {
    int rc = Decompress(decoder, nullptr);
    if (rc == 0 && alphaDecoder) rc = Decompress(alphaDecoder, nullptr);
    return rc == 0 ? ICERR_OK : ICERR_ERROR;
  }
  if (!r.lpbiDst || !r.lpDst) return ICERR_BADPARAM;
  const BITMAPINFOHEADER* dst = r.lpbiDst;
  if (dst->biWidth != decodeWidth || BitmapRows(dst->biHeight) != decodeHeight) return ICERR_BADPARAM;
  const uint32_t code = output_format_code(dst);
  if (code == 0 || SetOutputFormat(decoder, code) != 0) return ICERR_ERROR;
  debug_printf("Decoder:BitDepth =%d\n", static_cast<int>(code));
  // RGB bitmaps are bottom-up unless their height is negative; the descriptor says so by the sign.
  const bool rgb = code == 0x8888 || code == 0x888 || code == 0x555 || code == 0x565;
  const bool bottomUp = rgb && dst->biHeight > 0;
  const int descHeight = rgb && dst->biHeight < 0 ? -decodeHeight : decodeHeight;
  auto* pixels = static_cast<uint8_t*>(r.lpDst);
  if (!image || imageCode != code || image->Height != descHeight) {
    if (image) ReleaseImageDesc(image);
    image = nullptr;
    if (CreateImageDesc(&image, pixels, decodeWidth, descHeight, code, kDecoderInterfaceVersion) != 0)
      return ICERR_MEMORY;
    imageCode = code;
  }
  SetImagePixels(image, pixels);
  SetImageRect(image, 0, 0, decodeWidth, decodeHeight);
  if (Decompress(decoder, image) != 0) return ICERR_ERROR;
  if (!alphaDecoder) return ICERR_OK;
  // The alpha stream is decoded with every frame, shown or not, to stay in step.
  if (Decompress(alphaDecoder, code == 0x8888 ? alphaImage : nullptr) != 0) return ICERR_ERROR;
  if (code == 0x8888) {
    const int w = decodeWidth, h = decodeHeight;
    for (int row = 0; row < h; ++row) {
      const uint8_t* a = alphaPlane.data() + static_cast<size_t>(row) * w;
      uint8_t* d = pixels + static_cast<size_t>(bottomUp ? h - 1 - row : row) * w * 4;
      for (int x = 0; x < w; ++x) d[4 * x + 3] = a[x];
    }
  }
  return ICERR_OK;
}

DriverResult DecompressBegin(VP6Instance* in, const ICDECOMPRESSEX& r) {
  if (in->tag != kDecompressTag) return ICERR_ERROR;
  const DriverResult rc = in->decoderSettings.create_decoder(r, in->alphaOn != 0);
  if (rc != ICERR_OK) in->decoderSettings.destroy_decoder();
  return rc;
}

DriverResult DecompressOne(VP6Instance* in, const ICDECOMPRESSEX& r) {
  if (!in->decoderSettings.decoder) return ICERR_ERROR;
  if (!r.lpbiSrc || !r.lpSrc) return ICERR_BADPARAM;
  return in->decoderSettings.decode(r);
}

// The preview: the decoder of the compress path, bound to the running encoders, renders their
// last coded pictures with the decoder's options switched off for the call (the preview shows
// what every decoder shows before its own postprocessing) and restored afterwards.
DriverResult decode_preview(VP6Instance* in, const BITMAPINFOHEADER* dh, uint8_t* bits) {
  if (!dh || !bits) return ICERR_BADPARAM;
  VP6DecoderSettings& d = in->decoderSettings;
  if (!in->encoder || !in->framesCoded) return ICERR_ERROR;
  const int w = in->frameWidth, h = BitmapRows(in->frameHeight);
  if (dh->biWidth != w || BitmapRows(dh->biHeight) != h) return ICERR_BADPARAM;
  const uint32_t code = output_format_code(dh);
  if (code == 0) return ICERR_BADFORMAT;
  BITMAPINFOHEADER src{};
  src.biSize = sizeof src;
  src.biWidth = w;
  src.biHeight = h;
  src.biPlanes = 1;
  src.biBitCount = 24;
  src.biCompression = in->fourcc;
  const ICDECOMPRESSEX r = RequestFor(0, &src, nullptr, const_cast<BITMAPINFOHEADER*>(dh), bits);
  // An output the decoder does not offer is refused alike before and after its creation.
  if (QueryDecompressFormat(r) != ICERR_OK) return ICERR_BADFORMAT;
  if (!d.decoder) {
    const DriverResult rc = d.create_decoder(r, in->alphaOn && in->alphaEncoder);
    if (rc != ICERR_OK) {
      d.destroy_decoder();
      return rc;
    }
    d.previewDecoder = true;
    Control(d.decoder, 4, reinterpret_cast<intptr_t>(&d.colourPicture));
    if (d.alphaDecoder) Control(d.alphaDecoder, 4, reinterpret_cast<intptr_t>(&d.alphaPicture));
  }
  auto bind = [](BoundPicture* b, EncoderInstance* e) {
    b->Picture = e ? DisplayReconstruction(e) : nullptr;
    b->FrameType = e ? e->FrameType : 0;
    b->QIndex = e ? e->QIndex : 0;
    return !e || b->Picture;
  };
  if (!bind(&d.colourPicture, in->encoder->core) ||
      !bind(&d.alphaPicture, in->alphaEncoder ? in->alphaEncoder->core : nullptr))
    return ICERR_MEMORY;
  const int option1 = d.option1, option0 = d.option0;
  d.option1 = 0;
  d.option0 = 0;
  d.send_control(0, 0);
  const DriverResult rc = d.decode(r);
  d.option1 = option1;
  d.option0 = option0;
  d.send_control(0, option0);
  return rc;
}

// The folder of the first-pass files, ending in a slash: $TMPDIR, else /tmp (at most 512
// characters of it). Returns the characters written; length must leave room for them.
int GetTempFolder(int length, char* buffer) {
  const char* t = std::getenv("TMPDIR");
  std::string folder = t && *t ? t : "/tmp";
  if (folder.size() > 512) folder.resize(512);
  if (folder.back() != '/') folder += '/';
  if (length <= 0) return 0;
  const size_t n = std::min(folder.size(), static_cast<size_t>(length) - 1);
  std::memcpy(buffer, folder.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// The text the first-pass file names end with: none. Returns its length.
int GetUniqueSuffix(int length, char* buffer) {
  if (length > 0) buffer[0] = '\0';
  return 0;
}

VP6Instance* Open(const ICOPEN* op) {
  if (!op || (op->dwFlags != ICMODE_COMPRESS && op->dwFlags != ICMODE_DECOMPRESS)) return nullptr;
  auto* in = new (std::nothrow) VP6Instance();
  if (!in) return nullptr;
  in->tag = op->dwFlags == ICMODE_COMPRESS ? kCompressTag : kDecompressTag;
  if (!setup_input_buffers(&in->input, 320, 240)) {
    delete in;
    return nullptr;
  }
  char folder[514], suffix[512];
  GetTempFolder(sizeof folder, folder);
  GetUniqueSuffix(sizeof suffix, suffix);
  const std::string colour = std::string(folder) + "firstpass.fpf" + suffix;
  const std::string alpha = std::string(folder) + "alpha-firstpass.fpf" + suffix;
  std::snprintf(in->config.FirstPassFile, 512, "%s", colour.c_str());
  std::snprintf(in->alphaConfig.FirstPassFile, 512, "%s", alpha.c_str());
  const uint32_t f = op->fccHandler;
  if (f == kVP60 || f == Fourcc('v', 'p', '6', '0'))
    in->fourcc = kVP60;
  else if (f == kVP61 || f == Fourcc('v', 'p', '6', '1'))
    in->fourcc = kVP61;
  else
    in->fourcc = kVP62;
  return in;
}

void DeleteFirstPass(const VP6Config& c) {
  if (!c.DeleteFirstPassFiles || (c.Mode != 4 && c.Mode != 5) || !c.FirstPassFile[0]) return;
  std::remove((std::string(c.FirstPassFile) + ".sst").c_str());
  std::remove(c.FirstPassFile);
}

// The data-rate analysis of a buffered configuration: the bits per pixel the rate leaves at the
// picture size and frame rate choose how many frames to skip (when dropping is allowed) and the
// rate class the encoder starts its scaling level at. A size of 0 counts as 320 x 240.
void ChooseInitialScaling(int width, int height, VP6RateParameters* rate) {
  VP6RateParameters& r = *rate;
  const int64_t w = width ? width : 320, h = height ? BitmapRows(height) : 240;
  const double br = static_cast<double>(r.BitRate);
  double bpp = br / static_cast<double>(w * h * r.FrameRate);
  if (bpp < 0.03) {
    // Again for the picture resampled to 4/5 in both directions, its pixel rate truncated.
    const int64_t resampledRate = w * h * r.FrameRate * 16 / 25;
    bpp = br / static_cast<double>(resampledRate);
  }
  r.Bpp = bpp;
  r.FrameSkipLevel = 0;
  if (r.DropFramesAllowed) r.FrameSkipLevel = bpp > 0.025 ? 0 : bpp > 0.015 ? 1 : 2;
  r.EffectiveFrameRate = r.FrameRate / (r.FrameSkipLevel + 1);
  const double bpp2 = br / static_cast<double>(w * h * r.EffectiveFrameRate);
  r.RateClass = bpp2 > 0.09 ? 0 : bpp2 > 0.06 ? 1 : bpp2 > 0.04 ? 2 : bpp2 > 0.03 ? 3 : bpp2 > 0.015 ? 4 : 5;
}

}  // namespace

VP6RateParameters DeriveRateParameters(const VP6Config& c, int width, int height) {
  VP6RateParameters r;
  // Values come from persisted records: keep every product inside 64 bits.
  auto level = [](int v) { return static_cast<int64_t>(std::clamp(v, 0, 10000000)); };
  auto percent = [](int v) { return static_cast<int64_t>(std::clamp(v, 0, 1000)); };
  r.BitRate = static_cast<int64_t>(std::clamp(c.TargetBitRate, 0, 1000000)) * 1024;
  r.BufferModelOn = c.OptimalBufferLevel > 0;
  const bool units = c.BufferLevelUnits >= 2 && c.BufferLevelUnits <= 99999;
  const int64_t perUnit = units ? r.BitRate / c.BufferLevelUnits : r.BitRate;
  // A buffer of 10^15 bits is over eleven days at the highest rate; bounding the sizes there
  // keeps their products with percentages (up to 1000) and frame counts inside 64 bits.
  constexpr int64_t kMaxBufferBits = 1000000000000000;
  auto buffer = [&](int v) { return std::min(level(v) * perUnit, kMaxBufferBits); };
  r.StartingBufferBits = buffer(c.StartingBufferLevel);
  r.OptimalBufferBits = buffer(c.OptimalBufferLevel);
  r.MaximumBufferBits = buffer(c.MaximumBufferSize);
  r.DropWatermarkBits = r.OptimalBufferBits * percent(c.DropFramesWaterMark) / 100;
  r.ResampleDownBits = r.OptimalBufferBits * percent(c.ResampleDownWaterMark) / 100;
  r.ResampleUpBits = r.OptimalBufferBits * percent(c.ResampleUpWaterMark) / 100;
  r.DropFramesAllowed = c.AllowDF && r.BufferModelOn;
  r.ResamplingAllowed = c.AllowSpatialResampling && r.BufferModelOn;
  r.StartingQ = 63 - std::clamp(c.Quality, 0, 63);
  r.FixedQIndex = c.FixedQ ? r.StartingQ : -1;
  r.SharpnessLevel = std::clamp(c.Sharpness, 0, 10);
  r.SharpnessPair = kSharpnessPair[r.SharpnessLevel];
  static const int kQuick[6] = {2, 1, 0, 1, 1, 0};
  static const int kPass[6] = {0, 0, 0, 1, 2, 2};
  const int mode = std::clamp(c.Mode, 0, 5);
  r.QuickCompress = c.QuickCompress == -999 ? kQuick[mode] : c.QuickCompress;
  r.Pass = kPass[mode];
  r.MaxAllowedDatarate = std::clamp(c.MaxAllowedDatarate, 0, 1000);
  if (c.EndUsage == 1) {
    r.EndUsageSwitch = true;
    if (c.Mode <= 3) {
      r.StartingBufferBits = r.OptimalBufferBits = 4 * r.BitRate;
      r.MaximumBufferBits = 5 * r.BitRate;
      r.MaxAllowedDatarate = 200;
    } else {
      r.StartingBufferBits = r.OptimalBufferBits = r.MaximumBufferBits = 10 * r.BitRate;
      r.MaxAllowedDatarate = 400;
      r.TwoPassVBREnabled = true;
    }
  }
  int fr = c.FrameRate ? c.FrameRate : c.OutputFrameRate;
  r.FrameRate = std::clamp(fr, 1, 1000);
  r.KeyFrameTargetBits = std::clamp<int64_t>(static_cast<int64_t>(c.KeyFrameDataTarget) * 1024, 0, r.BitRate / 2);
  r.KeyFrameInterval = c.KeyFrameFrequency > 0 ? c.KeyFrameFrequency : r.FrameRate;
  r.EffectiveFrameRate = r.FrameRate;
  if (r.BufferModelOn) ChooseInitialScaling(width, height, &r);
  const int efr = std::max(1, r.EffectiveFrameRate);
  r.PerFrameBits = r.BitRate / efr;
  const int64_t rest = r.BitRate - efr * r.KeyFrameTargetBits / std::max(1, r.KeyFrameInterval);
  r.InterFrameTarget = rest > 0 ? rest / efr : 1;
  return r;
}

double UpdateMeasuredFrameRate(double m, bool first, int64_t previous, int64_t now, int configured) {
  if (m > 0.00001 && !first) {
    if (now <= previous) return configured;
    return (1e7 / static_cast<double>(now - previous) + 7 * m) / 8;
  }
  return configured;
}

const VP6Config* Vp6InstanceConfig(intptr_t instance) {
  VP6Instance* in = AsInstance(instance);
  return in ? &in->config : nullptr;
}
EncoderSettings Vp6CoreSettings(const VP6Config& c, int width, int height) {
  const VP6RateParameters r = DeriveRateParameters(c, width, height);
  return CoreSettings(c, r, Align16(width), Align16(BitmapRows(height)));
}

EncoderInstance* Vp6InstanceEncoder(intptr_t instance) {
  VP6Instance* in = AsInstance(instance);
  return in && in->encoder ? in->encoder->core : nullptr;
}
const VP6RateParameters* Vp6InstanceRate(intptr_t instance) {
  VP6Instance* in = AsInstance(instance);
  return in && in->encoder ? &in->encoder->rate : nullptr;
}
int Vp6OpenCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_open_count;
}

DriverResult VP6DriverProc(intptr_t instance, void*, uint32_t msg, intptr_t l1, intptr_t l2) {
  switch (msg) {
    case DRV_LOAD: ProcessSetup(); return 1;
    case DRV_FREE: ProcessRelease(); return 1;
    case DRV_OPEN: {
      ProcessSetup(true);
      VP6Instance* in = Open(reinterpret_cast<const ICOPEN*>(l2));
      return reinterpret_cast<DriverResult>(in);
    }
    case ICM_ABOUT: return l1 == -1 ? ICERR_OK : ICERR_UNSUPPORTED;
    default: break;
  }
  VP6Instance* in = AsInstance(instance);
  const auto* h1 = reinterpret_cast<const BITMAPINFOHEADER*>(l1);
  const auto* h2 = reinterpret_cast<const BITMAPINFOHEADER*>(l2);
  switch (msg) {
    case DRV_CLOSE:
      if (in) {
        DeleteFirstPass(in->config);
        if (in->alphaOn) DeleteFirstPass(in->alphaConfig);
        CompressEnd(in);
        in->decoderSettings.destroy_decoder();
        in->tag = 0;
        delete in;
      }
      ProcessRelease();
      return 1;
    case ICM_DECOMPRESS_GET_FORMAT: {
      if (!in) return ICERR_ERROR;
      if (!h1 || IsDecoderRegistered(h1->biCompression) != 0) return ICERR_BADFORMAT;
      if (!l2) return static_cast<DriverResult>(40 + 4 * static_cast<int64_t>(h1->biClrUsed));
      auto* out = reinterpret_cast<BITMAPINFOHEADER*>(l2);
      *out = *h1;
      out->biSize = 40;
      out->biPlanes = 1;
      out->biCompression = BI_RGB;
      out->biBitCount = in->alphaOn ? 32 : 24;
      out->biClrUsed = 0;
      const int pitch = (out->biWidth * (out->biBitCount / 8) + 3) & ~3;
      out->biSizeImage = static_cast<uint32_t>(pitch) * static_cast<uint32_t>(BitmapRows(out->biHeight));
      return ICERR_OK;
    }
    case ICM_DECOMPRESS_QUERY:
    case ICM_DECOMPRESS_BEGIN: {
      if (!in) return ICERR_ERROR;
      const ICDECOMPRESSEX r =
          RequestFor(0, const_cast<BITMAPINFOHEADER*>(h1), nullptr, const_cast<BITMAPINFOHEADER*>(h2), nullptr);
      return msg == ICM_DECOMPRESS_QUERY ? QueryDecompressFormat(r) : DecompressBegin(in, r);
    }
    case ICM_DECOMPRESSEX_QUERY:
    case ICM_DECOMPRESSEX_BEGIN: {
      if (!in) return ICERR_ERROR;
      const auto* r = reinterpret_cast<const ICDECOMPRESSEX*>(l1);
      if (!r) return ICERR_BADPARAM;
      return msg == ICM_DECOMPRESSEX_QUERY ? QueryDecompressFormat(*r) : DecompressBegin(in, *r);
    }
    case ICM_DECOMPRESS: {
      if (!in) return ICERR_ERROR;
      const auto* d = reinterpret_cast<const ICDECOMPRESS*>(l1);
      if (!d) return ICERR_BADPARAM;
      return DecompressOne(in, RequestFor(d->dwFlags, d->lpbiInput, d->lpInput, d->lpbiOutput, d->lpOutput));
    }
    case ICM_DECOMPRESSEX: {
      if (!in) return ICERR_ERROR;
      const auto* r = reinterpret_cast<const ICDECOMPRESSEX*>(l1);
      if (!r) return ICERR_BADPARAM;
      return DecompressOne(in, *r);
    }
    case ICM_DECOMPRESS_END:
    case ICM_DECOMPRESSEX_END:
      if (!in) return ICERR_ERROR;
      in->decoderSettings.destroy_decoder();
      return ICERR_OK;
    case ICM_COMPRESS_GET_FORMAT:
      if (!in) return ICERR_ERROR;
      if (!vp6_accepts_input(h1)) return ICERR_BADFORMAT;
      if (!l2) return sizeof(BITMAPINFOHEADER);
      {
        auto* out = reinterpret_cast<BITMAPINFOHEADER*>(l2);
        *out = *h1;
        out->biSize = sizeof(BITMAPINFOHEADER);
        out->biCompression = in->fourcc;
        out->biSizeImage = static_cast<uint32_t>(OutputBound(in, h1->biWidth, h1->biHeight));
      }
      return ICERR_OK;
    case ICM_COMPRESS_GET_SIZE:
      if (!in) return ICERR_ERROR;
      if (!h1) return ICERR_BADPARAM;
      // Room for the colour frame and, with alpha, the size prefix and the alpha frame.
      return static_cast<DriverResult>(OutputBound(in, h1->biWidth, h1->biHeight));
    case ICM_COMPRESS_QUERY:
      if (!in) return ICERR_ERROR;
      return CompressQuery(in, h1, h2);
    case ICM_COMPRESS_BEGIN:
      if (!in) return ICERR_ERROR;
      return CompressBegin(in, h1, h2);
    case ICM_COMPRESS:
      if (!in) return ICERR_ERROR;
      return Compress(in, reinterpret_cast<ICCOMPRESS*>(l1));
    case ICM_COMPRESS_END:
      if (!in) return ICERR_ERROR;
      CompressEnd(in);
      return ICERR_OK;
    case ICM_COMPRESS_FRAMES_INFO: {
      if (!in) return ICERR_ERROR;
      const auto* fi = reinterpret_cast<const ICCOMPRESSFRAMES*>(l1);
      if (!fi) return ICERR_BADPARAM;
      in->config.KeyFrameFrequency = fi->lKeyRate;
      in->config.TargetBitRate = static_cast<int>(static_cast<int64_t>(fi->lDataRate) * 8 / 1024);
      if (fi->lDataRate == 0) in->config.FixedQ = 1;
      if (fi->dwScale) in->config.FrameRate = static_cast<int>((fi->dwRate + fi->dwScale / 2) / fi->dwScale);
      return ICERR_OK;
    }
    case ICM_VP6_SET_INPUT: {
      if (!in) return ICERR_ERROR;
      if (!h1 || !l2 || h1->biWidth != in->input.width || BitmapRows(h1->biHeight) != in->input.height)
        return ICERR_BADFORMAT;
      if (convert_input(in, h1, reinterpret_cast<const uint8_t*>(l2)) != 0) return ICERR_BADFORMAT;
      if (in->encoder) {
        // The picture becomes both references: the next inter frame predicts from it.
        const SourcePicture ref{in->frame.y, in->frame.u, in->frame.v, in->frame.yStride, in->frame.uvStride};
        EncoderInstance* e = in->encoder->core;
        if (e->FrameWidth != in->input.alignedW || e->FrameHeight != in->input.alignedH ||
            copy_to_references(e, ref) != 0)
          return ICERR_BADFORMAT;
      } else {
        in->decoderSettings.pendingCode = 7;
      }
      return ICERR_OK;
    }
    case ICM_VP6_SET_SCALING: {
      if (!in) return ICERR_ERROR;
      const char* t = reinterpret_cast<const char*>(l1);
      if (!in->encoder || !t) return ICERR_OK;
      int a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(t, "%d %d %d %d", &a, &b, &c, &d) == 4) {
        // The next frame is a key frame coded at these ratios of the source size; ratios the
        // reducer cannot serve change nothing.
        if (SetExplicitScaling(in->encoder->core, ScaleRatios{b, a, d, c}) != 0) return ICERR_BADPARAM;
        in->config.HRatio = a;
        in->config.HScale = b;
        in->config.VRatio = c;
        in->config.VScale = d;
      }
      return ICERR_OK;
    }
    case ICM_VP6_RECOVERY_FRAME:
      if (!in) return ICERR_ERROR;
      ApplyEncoderControl(in, 262, 1);
      debug_printf("Encoder: Recovery Frame:%d\n", 1);
      return ICERR_OK;
    case ICM_VP6_DECODE_PREVIEW:
      if (!in) return ICERR_ERROR;
      return decode_preview(in, h1, reinterpret_cast<uint8_t*>(l2));
    case ICM_VP6_SET_DECODER_OPTION1:
      if (!in) return ICERR_ERROR;
      in->decoderSettings.option1 = static_cast<int>(l1);
      return ICERR_OK;
    case ICM_VP6_SET_DECODER_OPTION0:
      if (!in) return ICERR_ERROR;
      in->decoderSettings.option0 = static_cast<int>(l1);
      in->decoderSettings.send_control(0, in->decoderSettings.option0);  // running decoders take it at once
      return ICERR_OK;
    case ICM_VP6_SET_ALPHA:
      if (!in) return ICERR_ERROR;
      if (!l1) return ICERR_BADPARAM;
      if (in->encoder) return ICERR_UNSUPPORTED;
      in->alphaOn = *reinterpret_cast<const int32_t*>(l1);
      return ICERR_OK;
    case ICM_VP6_GET_ALPHA:
      if (!in) return ICERR_ERROR;
      if (!l1) return ICERR_BADPARAM;
      *reinterpret_cast<int32_t*>(l1) = in->alphaOn;
      return ICERR_OK;
    case ICM_VP6_SET_ALPHA_ALWAYS:
      if (!in) return ICERR_ERROR;
      in->alphaOn = static_cast<int>(l1);
      return ICERR_OK;
    case ICM_VP6_SET_FRAME_TIME: {
      if (!in) return ICERR_ERROR;
      if (!l1) return ICERR_BADPARAM;
      uint32_t words[2];
      std::memcpy(words, reinterpret_cast<const void*>(l1), 8);
      in->frameTime = static_cast<int64_t>((static_cast<uint64_t>(words[1]) << 32) | words[0]);
      return ICERR_OK;
    }
    case ICM_VP6_GET_ENCODER_VALUE:
      if (!in) return ICERR_ERROR;
      if (!l1) return ICERR_BADPARAM;
      *reinterpret_cast<int32_t*>(l1) = in->encoderValue;
      return ICERR_OK;
    case ICM_GETSTATE:
      if (!in) return ICERR_ERROR;
      return GetState(in, reinterpret_cast<uint8_t*>(l1), l2);
    case ICM_SETSTATE:
      if (!in) return ICERR_ERROR;
      return SetState(in, reinterpret_cast<const uint8_t*>(l1), l2);
    case ICM_GETINFO: {
      if (!in) return ICERR_ERROR;
      if (!l1) return sizeof(ICINFO);
      if (l2 < static_cast<intptr_t>(sizeof(ICINFO))) return 0;
      auto* info = reinterpret_cast<ICINFO*>(l1);
      info->dwSize = sizeof(ICINFO);
      info->fccType = Fourcc('v', 'i', 'd', 'c');
      info->fccHandler = in->fourcc;
      info->dwFlags = 0x2E;
      info->dwVersion = 0x10000;
      info->dwVersionICM = 0x104;
      return sizeof(ICINFO);
    }
    default: return ICERR_UNSUPPORTED;
  }
}

}  // namespace vtl::vp6
