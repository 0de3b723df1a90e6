// The engine on libx264. One x264 encoder (a "core") runs per bitstream; an engine handle
// is a view of a core that writes into its own output stream. A handle initialised with a
// stream of the same owner as a live core with the same picture parameters takes that core
// over and reconfigures it (bit rate), so the bitstream continues without a new key frame.
//
// Output timing: the NAL unit of frame n is committed to its handle's stream at the start
// of the next encode call on the core (or when the handle is done), because the host queues
// the output sample for frame n only after the encode call of frame n returns.
#include "corbrin/corbrin.h"

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <x264.h>
}

namespace {

int32_t rd32(const void* s, size_t off) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(s) + off, 4);
  return v;
}
void wr32(void* s, size_t off, int32_t v) { std::memcpy(static_cast<uint8_t*>(s) + off, &v, 4); }
double rdf64(const void* s, size_t off) {
  double v;
  std::memcpy(&v, static_cast<const uint8_t*>(s) + off, 8);
  return v;
}
void wrf64(void* s, size_t off, double v) { std::memcpy(static_cast<uint8_t*>(s) + off, &v, 8); }

constexpr uint32_t kYV12 = CorbrinFourcc('Y', 'V', '1', '2');
constexpr uint32_t kI420 = CorbrinFourcc('I', '4', '2', '0');
constexpr uint32_t kYUYV = CorbrinFourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kYUY2 = CorbrinFourcc('Y', 'U', 'Y', '2');
constexpr uint32_t kUYVY = CorbrinFourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kBGRA = CorbrinFourcc('B', 'G', 'R', 'A');
constexpr uint32_t kBGR3 = CorbrinFourcc('B', 'G', 'R', '3');

bool known_level(int32_t l) {
  static const int32_t levels[] = {10, 11, 12, 13, 16, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
  return std::find(std::begin(levels), std::end(levels), l) != std::end(levels);
}

// Frame rate as a rational: NTSC-style rates (n × 1000/1001) stay exact.
void rational_rate(double fps, uint32_t* num, uint32_t* den) {
  double ntsc = fps * 1001.0 / 1000.0;
  if (std::fabs(ntsc - std::round(ntsc)) < 1e-3 && std::round(ntsc) >= 1) {
    *num = static_cast<uint32_t>(std::lround(ntsc)) * 1000;
    *den = 1001;
    return;
  }
  *num = static_cast<uint32_t>(std::lround(fps * 1000.0));
  *den = 1000;
  if (*num == 0) *num = 1;
}

// Frames the encoder predicts from: what the decoder must hold besides the frame it decodes.
constexpr int kReferenceFrames = 1;

// Whether a stream keeps within a level's limits: macroblocks a frame and a second, the
// reference frames in the decoded-picture buffer, a frame's width and height (each at most
// sqrt(8 × the frame's macroblocks)) and the peak bit rate (kbit/s, 1000 bit).
bool fits_level(const x264_level_t& l, int32_t w, int32_t h, double fps, int64_t max_bits) {
  const int64_t mbw = (w + 15) / 16, mbh = (h + 15) / 16, frame = mbw * mbh;
  return frame <= l.frame_size && static_cast<double>(frame) * fps <= l.mbps && frame * kReferenceFrames <= l.dpb &&
         mbw * mbw <= 8 * int64_t{l.frame_size} && mbh * mbh <= 8 * int64_t{l.frame_size} &&
         (max_bits + 999) / 1000 <= l.bitrate;
}

// The level the record asks for, or the lowest above it that carries the record's picture
// size, frame rate and peak bit rate: a stream must never declare less than it needs, or a
// strict decoder refuses it. The level numbers of the record and of x264 differ only for 1b
// (16 here, 9 there); x264's table lists the levels in order of their limits. 0 when no level
// the host knows is large enough.
int32_t level_for(const void* s) {
  const int32_t asked = rd32(s, kCorbrinOffLevel);
  const int32_t w = rd32(s, kCorbrinOffWidth), h = rd32(s, kCorbrinOffHeight);
  // The rate the stream declares: a frame duration in whole 100 ns units (333333 for 30 frames
  // a second) does not push a picture that fills a level over its macroblock rate.
  uint32_t num = 1, den = 1;
  rational_rate(rdf64(s, kCorbrinOffFrameRate), &num, &den);
  const double fps = static_cast<double>(num) / den;
  const int64_t max_bits = std::max(rd32(s, kCorbrinOffBitRate), rd32(s, kCorbrinOffMaxBitRate));
  const int asked_idc = asked == 16 ? 9 : asked;
  const x264_level_t* l = x264_levels;
  while (l->level_idc && l->level_idc != asked_idc) ++l;
  for (; l->level_idc; ++l) {
    const int32_t level = l->level_idc == 9 ? 16 : l->level_idc;
    if (!known_level(level)) break;
    if (fits_level(*l, w, h, fps, max_bits)) return level;
  }
  return 0;
}

// Picture parameters that a running core cannot change.
struct Fixed {
  int32_t preset, level, width, height, keyint;
  double fps;
  bool operator==(const Fixed&) const = default;
};

Fixed fixed_of(const void* s) {
  return Fixed{rd32(s, kCorbrinOffPreset), rd32(s, kCorbrinOffLevel),       rd32(s, kCorbrinOffWidth),
               rd32(s, kCorbrinOffHeight), rd32(s, kCorbrinOffKeyInterval), rdf64(s, kCorbrinOffFrameRate)};
}

struct Handle;

struct Core {
  x264_t* enc = nullptr;
  x264_param_t param{};
  Fixed fixed{};
  int refs = 0;
  void* owner = nullptr;
  std::vector<uint8_t> pic;  // I420 picture handed to x264
  // The NAL unit of the last frame, not yet committed, and the handle it belongs to.
  std::vector<uint8_t> pending;
  Handle* pending_owner = nullptr;
  // An emptied buffer with room, kept so that holding a unit allocates nothing per frame.
  std::vector<uint8_t> spare;
  int64_t pts = 0;
};

struct Handle {
  uint8_t settings[kCorbrinSettingsSize];
  Core* core = nullptr;
  CorbrinStream* stream = nullptr;
};

std::mutex g_cores_mutex;
std::vector<Core*> g_cores;  // live cores, for the take-over of a bitstream by its owner

void release_core(Core* c) {
  std::lock_guard<std::mutex> g(g_cores_mutex);
  if (--c->refs > 0) return;
  g_cores.erase(std::remove(g_cores.begin(), g_cores.end(), c), g_cores.end());
  if (c->enc) x264_encoder_close(c->enc);
  delete c;
}

// Writes one NAL unit behind a four-byte start code into the stream.
void commit(CorbrinStream* s, const uint8_t* nal, size_t n) {
  if (!s || !s->request || !s->confirm) return;
  int32_t total = static_cast<int32_t>(n + 4);
  uint8_t* p = s->request(s, total);
  if (!p) return;
  p[0] = p[1] = p[2] = 0;
  p[3] = 1;
  std::memcpy(p + 4, nal, n);
  s->confirm(s, total);
}

void flush_pending(Core* c) {
  if (!c->pending_owner) return;
  Handle* h = c->pending_owner;
  c->pending_owner = nullptr;
  // The unit leaves the core before the stream's callback runs, which may encode again.
  std::vector<uint8_t> nal = std::move(c->spare);
  nal.swap(c->pending);
  commit(h->stream, nal.data(), nal.size());
  nal.clear();
  c->spare = std::move(nal);
}

// Strips the start code of an Annex B NAL unit from x264.
void nal_body(const x264_nal_t& n, const uint8_t** p, size_t* len) {
  const uint8_t* d = n.p_payload;
  size_t l = static_cast<size_t>(n.i_payload);
  if (l >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
    d += 4;
    l -= 4;
  } else if (l >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
    d += 3;
    l -= 3;
  }
  *p = d;
  *len = l;
}

bool make_param(const uint8_t* s, x264_param_t* p) {
  Fixed f = fixed_of(s);
  if (x264_param_default_preset(p, "superfast", "zerolatency") < 0) return false;
  p->i_threads = 1;
  p->b_sliced_threads = 0;
  p->i_slice_count = 1;
  p->i_slice_max_size = 0;
  p->i_slice_max_mbs = 0;
  p->i_bframe = 0;
  p->i_frame_reference = kReferenceFrames;
  p->b_repeat_headers = 0;
  p->b_aud = 0;
  p->b_annexb = 1;
  p->b_full_recon = 1;
  p->i_log_level = X264_LOG_NONE;
  p->i_width = f.width;
  p->i_height = f.height;
  p->i_csp = X264_CSP_I420;
  rational_rate(f.fps, &p->i_fps_num, &p->i_fps_den);
  p->i_timebase_num = p->i_fps_den;
  p->i_timebase_den = p->i_fps_num;
  p->b_vfr_input = 0;
  int keyint = f.keyint > 0 ? f.keyint : static_cast<int>(std::lround(f.fps * 10));
  p->i_keyint_max = std::max(1, keyint);
  p->i_keyint_min = std::max(1, std::min(p->i_keyint_max / 2, 25));
  p->i_scenecut_threshold = 0;                   // key frames only at the interval
  p->i_level_idc = f.level == 16 ? 9 : f.level;  // x264 names level 1b 9
  int bits = rd32(s, kCorbrinOffBitRate);
  int maxbits = std::max(bits, rd32(s, kCorbrinOffMaxBitRate));
  p->rc.i_rc_method = X264_RC_ABR;
  p->rc.i_bitrate = std::max(1, bits / 1000);
  p->rc.i_vbv_max_bitrate = std::max(1, maxbits / 1000);
  p->rc.i_vbv_buffer_size = p->rc.i_vbv_max_bitrate;
  const char* profile = f.preset == 2 ? "main" : "baseline";
  return x264_param_apply_profile(p, profile) >= 0;
}

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Splits n interleaved pairs (u0 v0 u1 v1 ...) into u[] and v[].
void split_pairs(const uint8_t* src, int n, uint8_t* u, uint8_t* v) {
  int x = 0;
#if defined(__SSE2__)
  // Sixteen pairs a step: the even bytes are the low bytes of the 16-bit words, the odd ones
  // their high bytes.
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; x < n; ++x) {
    u[x] = src[2 * x];
    v[x] = src[2 * x + 1];
  }
}

// Writes the reconstruction (x264's NV12 or I420 planes) into the host's preview buffer.
void write_preview(const x264_image_t& img, int w, int h, PreviewFrameDescriptor* d) {
  if (!d || d->width <= 0 || d->height <= 0 || !d->plane[0]) return;
  w = std::min(w, d->width);
  h = std::min(h, d->height);
  bool nv12 = (img.i_csp & X264_CSP_MASK) == X264_CSP_NV12;
  auto Y = [&](int x, int y) { return img.plane[0][y * img.i_stride[0] + x]; };
  auto U = [&](int x, int y) {
    return nv12 ? img.plane[1][(y / 2) * img.i_stride[1] + (x / 2) * 2]
                : img.plane[1][(y / 2) * img.i_stride[1] + x / 2];
  };
  auto V = [&](int x, int y) {
    return nv12 ? img.plane[1][(y / 2) * img.i_stride[1] + (x / 2) * 2 + 1]
                : img.plane[2][(y / 2) * img.i_stride[2] + x / 2];
  };
  uint32_t fc = d->fourcc;
  if (fc == kI420 || fc == kYV12) {
    uint8_t* pu = fc == kI420 ? d->plane[1] : d->plane[2];
    uint8_t* pv = fc == kI420 ? d->plane[2] : d->plane[1];
    int su = fc == kI420 ? d->stride[1] : d->stride[2];
    int sv = fc == kI420 ? d->stride[2] : d->stride[1];
    for (int y = 0; y < h; ++y) std::memcpy(d->plane[0] + y * d->stride[0], img.plane[0] + y * img.i_stride[0], w);
    for (int y = 0; y < h / 2; ++y) {
      uint8_t* du = pu + y * su;
      uint8_t* dv = pv + y * sv;
      if (nv12) {
        split_pairs(img.plane[1] + y * img.i_stride[1], w / 2, du, dv);
      } else {
        std::memcpy(du, img.plane[1] + y * img.i_stride[1], w / 2);
        std::memcpy(dv, img.plane[2] + y * img.i_stride[2], w / 2);
      }
    }
  } else if (fc == kYUY2 || fc == kYUYV || fc == kUYVY) {
    bool uyvy = fc == kUYVY;
    for (int y = 0; y < h; ++y) {
      uint8_t* row = d->plane[0] + static_cast<ptrdiff_t>(y) * d->stride[0];
      for (int x = 0; x + 1 < w; x += 2) {
        uint8_t q[4] = {Y(x, y), U(x, y), Y(x + 1, y), V(x, y)};
        if (uyvy) q[0] = U(x, y), q[1] = Y(x, y), q[2] = V(x, y), q[3] = Y(x + 1, y);
        std::memcpy(row + 2 * x, q, 4);
      }
    }
  } else if (fc == kBGRA || fc == kBGR3) {
    int bpp = fc == kBGRA ? 4 : 3;
    for (int y = 0; y < h; ++y) {
      uint8_t* row = d->plane[0] + static_cast<ptrdiff_t>(y) * d->stride[0];
      for (int x = 0; x < w; ++x) {
        int c = (Y(x, y) - 16) * 298, u = U(x, y) - 128, v = V(x, y) - 128;
        uint8_t* px = row + x * bpp;
        px[0] = clamp8((c + 516 * u + 128) >> 8);
        px[1] = clamp8((c - 100 * u - 208 * v + 128) >> 8);
        px[2] = clamp8((c + 409 * v + 128) >> 8);
        if (bpp == 4) px[3] = 255;
      }
    }
  } else {
    return;
  }
  d->flags |= kCorbrinPreviewWritten;
}

// Converts the host's picture into the core's I420 buffer.
bool load_picture(Core* c, const uint8_t* data, int stride, int w, int h, uint32_t fourcc) {
  size_t ysz = static_cast<size_t>(w) * h, csz = static_cast<size_t>(w / 2) * (h / 2);
  c->pic.resize(ysz + 2 * csz);
  uint8_t* py = c->pic.data();
  uint8_t* pu = py + ysz;
  uint8_t* pv = pu + csz;
  if (fourcc == kI420 || fourcc == kYV12) {
    int cs = stride / 2;
    const uint8_t* sy = data;
    const uint8_t* s1 = data + static_cast<size_t>(stride) * h;
    const uint8_t* s2 = s1 + static_cast<size_t>(cs) * (h / 2);
    const uint8_t* su = fourcc == kI420 ? s1 : s2;
    const uint8_t* sv = fourcc == kI420 ? s2 : s1;
    for (int y = 0; y < h; ++y) std::memcpy(py + static_cast<size_t>(y) * w, sy + static_cast<size_t>(y) * stride, w);
    for (int y = 0; y < h / 2; ++y) {
      std::memcpy(pu + static_cast<size_t>(y) * (w / 2), su + static_cast<size_t>(y) * cs, w / 2);
      std::memcpy(pv + static_cast<size_t>(y) * (w / 2), sv + static_cast<size_t>(y) * cs, w / 2);
    }
    return true;
  }
  if (fourcc == kYUYV || fourcc == kYUY2 || fourcc == kUYVY) {
    // Packed 4:2:2: luma at odd bytes for UYVY, even for YUYV; chroma of two rows averaged.
    int yo = fourcc == kUYVY ? 1 : 0, uo = fourcc == kUYVY ? 0 : 1, vo = uo + 2;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = data + static_cast<size_t>(y) * stride;
      for (int x = 0; x < w; ++x) py[static_cast<size_t>(y) * w + x] = row[2 * x + yo];
      if ((y & 1) == 0) {
        const uint8_t* next = y + 1 < h ? row + stride : row;
        for (int x = 0; x < w / 2; ++x) {
          pu[static_cast<size_t>(y / 2) * (w / 2) + x] =
              static_cast<uint8_t>((row[4 * x + uo] + next[4 * x + uo] + 1) / 2);
          pv[static_cast<size_t>(y / 2) * (w / 2) + x] =
              static_cast<uint8_t>((row[4 * x + vo] + next[4 * x + vo] + 1) / 2);
        }
      }
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void CorbrinSetDefaults(void* settings, int32_t preset, int32_t) {
  if (!settings) return;
  std::memset(settings, 0, kCorbrinSettingsSize);
  wr32(settings, kCorbrinOffPreset, preset == 2 ? 2 : 0);
  wr32(settings, kCorbrinOffLevel, 31);
  wr32(settings, kCorbrinOffWidth, 320);
  wr32(settings, kCorbrinOffHeight, 240);
  wrf64(settings, kCorbrinOffFrameRate, 15.0);
  wr32(settings, kCorbrinOffHostFlagA, 1);
  wr32(settings, kCorbrinOffBitRate, 500 * 1024);
  wr32(settings, kCorbrinOffMaxBitRate, 500 * 1024);
  wr32(settings, kCorbrinOffHostFlagB, 1);
}

int32_t CorbrinCheckSettings(CorbrinResolver, void* settings, int32_t, int32_t) {
  if (!settings) return kCorbrinCheckInvalid;
  int32_t w = rd32(settings, kCorbrinOffWidth), h = rd32(settings, kCorbrinOffHeight);
  double fps = rdf64(settings, kCorbrinOffFrameRate);
  int32_t bits = rd32(settings, kCorbrinOffBitRate), preset = rd32(settings, kCorbrinOffPreset);
  if (w < 16 || h < 16 || w > 8192 || h > 8192) return kCorbrinCheckInvalid;
  if (!(fps > 0 && fps <= 240)) return kCorbrinCheckInvalid;
  if (bits <= 0 || (preset != 0 && preset != 2)) return kCorbrinCheckInvalid;
  if (!known_level(rd32(settings, kCorbrinOffLevel))) return kCorbrinCheckInvalid;
  int32_t result = kCorbrinCheckOk;
  if ((w | h) & 1) {  // 4:2:0 needs even dimensions
    wr32(settings, kCorbrinOffWidth, w & ~1);
    wr32(settings, kCorbrinOffHeight, h & ~1);
    result = kCorbrinCheckAdjusted;
  }
  if (rd32(settings, kCorbrinOffMaxBitRate) < bits) {
    wr32(settings, kCorbrinOffMaxBitRate, bits);
    result = kCorbrinCheckAdjusted;
  }
  const int32_t level = level_for(settings);
  if (level == 0) return kCorbrinCheckInvalid;
  if (level != rd32(settings, kCorbrinOffLevel)) {
    wr32(settings, kCorbrinOffLevel, level);
    result = kCorbrinCheckAdjusted;
  }
  return result;
}

CorbrinHandle CorbrinCreate(CorbrinResolver resolve, void* settings, int32_t, int32_t, int32_t, int32_t) {
  if (!settings) return nullptr;
  if (resolve) {
    // The host's message printers are looked up as the engine would; nothing is printed.
    (void)resolve("err_printf");
  }
  Handle* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  std::memcpy(h->settings, settings, kCorbrinSettingsSize);
  int32_t check = CorbrinCheckSettings(nullptr, h->settings, 1, 0);
  if (check != kCorbrinCheckOk && check != kCorbrinCheckAdjusted) {
    delete h;
    return nullptr;
  }
  return h;
}

int32_t CorbrinInit(CorbrinHandle handle, CorbrinStream* stream, int32_t, const int32_t*) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h || h->core) return -1;
  h->stream = stream;
  void* owner = stream ? stream->owner : nullptr;
  Fixed f = fixed_of(h->settings);
  x264_param_t param;
  if (!make_param(h->settings, &param)) return -1;
  {
    std::lock_guard<std::mutex> g(g_cores_mutex);
    if (owner) {
      for (auto it = g_cores.rbegin(); it != g_cores.rend(); ++it) {
        Core* c = *it;
        if (c->owner != owner || !(c->fixed == f)) continue;
        // Take over the running bitstream; only the rate control changes.
        if (c->param.rc.i_bitrate != param.rc.i_bitrate ||
            c->param.rc.i_vbv_max_bitrate != param.rc.i_vbv_max_bitrate) {
          x264_param_t p = c->param;
          p.rc.i_bitrate = param.rc.i_bitrate;
          p.rc.i_vbv_max_bitrate = param.rc.i_vbv_max_bitrate;
          p.rc.i_vbv_buffer_size = param.rc.i_vbv_buffer_size;
          if (x264_encoder_reconfig(c->enc, &p) < 0) return -1;
          c->param = p;
        }
        ++c->refs;
        h->core = c;
        return 0;
      }
    }
  }
  Core* c = new (std::nothrow) Core;
  if (!c) return -1;
  c->param = param;
  c->fixed = f;
  c->owner = owner;
  c->enc = x264_encoder_open(&c->param);
  if (!c->enc) {
    delete c;
    return -1;
  }
  x264_encoder_parameters(c->enc, &c->param);
  c->refs = 1;
  {
    std::lock_guard<std::mutex> g(g_cores_mutex);
    g_cores.push_back(c);
  }
  h->core = c;
  return 0;
}

int32_t CorbrinEncodeFrame(CorbrinHandle handle, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                           uint32_t fourcc, uint32_t, CorbrinFrameInfo* info) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h || !h->core || !data) return -1;
  Core* c = h->core;
  if (width != c->param.i_width || height != c->param.i_height || stride <= 0) return -1;
  // The previous frame's unit goes out first: its host sample is queued by now.
  flush_pending(c);
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  if (fourcc == kI420 || fourcc == kYV12) {
    // Planar pictures are read in place (x264 copies them into its own frame).
    const uint8_t* p1 = data + static_cast<size_t>(stride) * height;
    const uint8_t* p2 = p1 + static_cast<size_t>(stride / 2) * (height / 2);
    in.img.plane[0] = const_cast<uint8_t*>(data);
    in.img.plane[1] = const_cast<uint8_t*>(fourcc == kI420 ? p1 : p2);
    in.img.plane[2] = const_cast<uint8_t*>(fourcc == kI420 ? p2 : p1);
    in.img.i_stride[0] = stride;
    in.img.i_stride[1] = in.img.i_stride[2] = stride / 2;
  } else {
    if (!load_picture(c, data, stride, width, height, fourcc)) return -1;
    in.img.plane[0] = c->pic.data();
    in.img.plane[1] = in.img.plane[0] + static_cast<size_t>(width) * height;
    in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(width / 2) * (height / 2);
    in.img.i_stride[0] = width;
    in.img.i_stride[1] = in.img.i_stride[2] = width / 2;
  }
  in.i_pts = c->pts++;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int bytes = x264_encoder_encode(c->enc, &nals, &count, &in, &out);
  if (bytes < 0) return -1;
  for (int i = 0; i < count; ++i) {
    // Parameter sets travel in the decoder configuration; SEI and delimiters are dropped.
    if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
    const uint8_t* p;
    size_t n;
    nal_body(nals[i], &p, &n);
    c->pending.assign(p, p + n);
    c->pending_owner = h;
    break;
  }
  if (bytes > 0 && info && info->preview) write_preview(out.img, width, height, info->preview);
  return 0;
}

int32_t CorbrinGetParamSets(CorbrinHandle handle, void*, uint8_t* buffer, int32_t* length, int32_t capacity) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h || !h->core || !buffer || !length) return -1;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(h->core->enc, &nals, &count) < 0) return -1;
  int32_t pos = 0;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    const uint8_t* p;
    size_t n;
    nal_body(nals[i], &p, &n);
    if (pos + 4 + static_cast<int64_t>(n) > capacity) return -1;
    buffer[pos] = buffer[pos + 1] = buffer[pos + 2] = 0;
    buffer[pos + 3] = 1;
    std::memcpy(buffer + pos + 4, p, n);
    pos += 4 + static_cast<int32_t>(n);
  }
  *length = pos;
  return 0;
}

int32_t CorbrinDone(CorbrinHandle handle, int32_t) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h) return -1;
  if (Core* c = h->core) {
    // The last frame of this handle is committed before the handle lets go.
    if (c->pending_owner == h) flush_pending(c);
    h->core = nullptr;
    h->stream = nullptr;
    release_core(c);
  }
  return 0;
}

void CorbrinFree(CorbrinHandle handle) {
  Handle* h = static_cast<Handle*>(handle);
  if (!h) return;
  if (h->core) CorbrinDone(h, 0);
  delete h;
}

}  // extern "C"

const CorbrinApi& CorbrinLibraryApi() {
  static const CorbrinApi api{&CorbrinSetDefaults, &CorbrinCheckSettings, &CorbrinCreate, &CorbrinInit,
                              &CorbrinEncodeFrame, &CorbrinGetParamSets,  &CorbrinDone,   &CorbrinFree};
  return api;
}
