#include "filterkit/scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "filterkit/aligned_memory.h"
#include "filterkit/cpu.h"
#include "filterkit/scaler_routines.h"

namespace {
constexpr uint32_t kTag = 0x535F5050u;  // "PP_S" in memory order

struct Engine {
  int32_t type;
  Scaler2State* (*create)(int32_t, int32_t, int32_t, int32_t, int32_t);
  void (*destroy)(Scaler2State*);
  PpScalerProcess process;
};
const Engine pp_scaler_engines[] = {{2, &scaler2_create, &scaler2_destroy, &scaler2_process}};

const Engine* find_engine(int32_t type) {
  for (const Engine& e : pp_scaler_engines)
    if (e.type == type) return &e;
  return nullptr;
}

bool valid_scaler(const PpScaler* s) {
  if (!s || (reinterpret_cast<uintptr_t>(s) & 3u) != 0) return false;
  uint32_t tag;
  std::memcpy(&tag, s->tag, 4);
  return tag == kTag;
}

// Weighted sums carry a rounding term so that a flat area keeps its value although the
// weights of one phase sum to 32764..32768 rather than 32768.
inline uint8_t finish(int32_t acc) {
  int32_t v = (acc + 16384) >> 15;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void build_weights(int32_t taps, double scale, int32_t* out) {
  const int32_t half = taps / 2;  // whole taps, as the source positions count them
  for (int p = 0; p < 256; ++p) {
    double u = (1.0 - half) * scale - (p * 0.00390625) * scale;
    double k[64];
    double x = u;
    double sum = 0;
    for (int j = 0; j < taps; ++j) {
      k[j] = scaler2_kernel(std::fabs(x));
      sum += k[j];
      x += scale;
    }
    for (int j = 0; j < taps; ++j) out[p * taps + j] = static_cast<int32_t>(k[j] / sum * 32767.0);
  }
}

void build_positions(int32_t src, int32_t dst, int32_t taps, int32_t* first, int32_t* phase) {
  int32_t step = static_cast<int32_t>((static_cast<int64_t>(src) * 65536) / dst);
  int32_t half = taps / 2;
  int64_t pos = 128;
  for (int32_t n = 0; n < dst; ++n, pos += step) {
    int32_t i = static_cast<int32_t>(pos >> 16);
    first[n] = i - half + 1;
    phase[n] = static_cast<int32_t>((pos >> 8) & 255);
  }
}

// ---- The plain line routines (scaler_routines.h).

void vertical_plain(const uint8_t* const* rows, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    int32_t acc = 0;
    for (int32_t j = 0; j < taps; ++j) acc += w[j] * rows[j][x];
    out[x] = finish(acc);
  }
}

void horizontal_plain(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                      int32_t wide, int32_t n, uint8_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    const uint8_t* p = line + first[x];
    const int16_t* w = weights + phase[x] * wide;
    int32_t acc = 0;
    for (int32_t j = 0; j < wide; ++j) acc += w[j] * p[j];
    out[x] = finish(acc);
  }
}

void periodic_plain(const uint8_t* line, const int32_t* first, const int32_t* phase, const int16_t* weights,
                    int32_t period, int32_t step, int32_t n, uint8_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    const int32_t m = x % period;
    const uint8_t* p = line + first[m] + step * (x / period);
    const int16_t* w = weights + phase[m] * 8;
    int32_t acc = 0;
    for (int32_t j = 0; j < 8; ++j) acc += w[j] * p[j];
    out[x] = finish(acc);
  }
}

void halve_plain(const uint8_t* line, const int16_t* w, int32_t taps, int32_t n, uint8_t* out) {
  for (int32_t x = 0; x < n; ++x) {
    int32_t acc = 0;
    for (int32_t j = 0; j < taps; ++j) acc += w[j] * line[2 * x + j];
    out[x] = finish(acc);
  }
}

const ScalerRoutines kPlain{&vertical_plain, &horizontal_plain, &periodic_plain, &halve_plain};

// Horizontal pass over a padded line: line points at sample 0 and may be read from
// sample first[0] up to the last tap plus 8 bytes of slack.
void horizontal_pass(const Scaler2State* s, const uint8_t* line, int32_t bpp, uint8_t* out) {
  const ScalerRoutines& r = *s->routines;
  const int32_t taps = s->taps_h;
  const int32_t wt = s->wide_taps_h;
  if (bpp == 1 && s->h_step == 2) {
    // Halving with a single phase: output x reads line[f0 + 2 x + j].
    r.halve(line + s->first_h[0], s->wide_h + s->phase_h[0] * wt, taps, s->dst_w, out);
    return;
  }
  if (bpp == 1 && s->h_step > 0) {
    // Integer reduction with a single phase: output x reads line[f0 + k x + j]. Split the
    // line into k phase planes P_r[i] = line[f0 + k i + r]; tap j = k q + r then reads
    // P_r[x + q], contiguous in x, so the sums run like the vertical pass (same integer
    // sums, so the same bytes as the per-sample filter).
    const int32_t k = s->h_step, n = s->h_plane, f0 = s->first_h[0];
    for (int32_t q = 0; q < k; ++q) {
      uint8_t* plane = s->h_planes + q * n;
      const uint8_t* src = line + f0 + q;
      for (int32_t i = 0; i < n; ++i) plane[i] = src[k * i];
    }
    const uint8_t* rows[64];
    for (int32_t j = 0; j < taps; ++j) rows[j] = s->h_planes + (j % k) * n + j / k;
    r.vertical(rows, s->wide_h + s->phase_h[0] * wt, taps, s->dst_w, out);
    return;
  }
  if (bpp == 1 && s->h_period > 0) {
    r.periodic(line, s->first_h, s->phase_h, s->wide_h, s->h_period, s->h_period_step, s->dst_w, out);
    return;
  }
  if (bpp == 1) {
    r.horizontal(line, s->first_h, s->phase_h, s->wide_h, wt, s->dst_w, out);
    return;
  }
  for (int32_t x = 0; x < s->dst_w; ++x) {
    const uint8_t* p = line + s->first_h[x] * bpp;
    const int16_t* w = s->wide_h + s->phase_h[x] * wt;
    for (int32_t c = 0; c < bpp; ++c) {
      int32_t acc = 0;
      for (int32_t j = 0; j < taps; ++j) acc += w[j] * p[j * bpp + c];
      out[x * bpp + c] = finish(acc);
    }
  }
}

// Copies n samples of bpp bytes into the line buffer and replicates the edge samples
// into the padding, so that taps past either end read the edge sample.
uint8_t* fill_line(Scaler2State* s, const uint8_t* data, int32_t n) {
  const int32_t bpp = s->bpp;
  uint8_t* base = s->line;
  uint8_t* line = base + s->line_pad * bpp;
  if (data != line) std::memcpy(line, data, static_cast<size_t>(n) * bpp);
  for (int32_t k = 1; k <= s->line_pad; ++k) std::memcpy(line - k * bpp, line, bpp);
  for (int32_t k = 0; k < s->line_pad + 8; ++k) std::memcpy(line + (n + k) * bpp, line + (n - 1) * bpp, bpp);
  return line;
}

void vertical_rows(const Scaler2State* s, const uint8_t* src, int32_t stride, int32_t rows_count, int32_t r,
                   const uint8_t** rows) {
  for (int32_t j = 0; j < s->taps_v; ++j) {
    int32_t k = std::clamp(s->first_v[r] + j, 0, rows_count - 1);
    rows[j] = src + static_cast<intptr_t>(k) * stride;
  }
}
}  // namespace

const ScalerRoutines& plain_scaler_routines() { return kPlain; }

bool shared_period_weights(const int32_t* first, const int32_t* phase, const int16_t* weights, int32_t period,
                           int16_t (*shifted)[8]) {
  for (int32_t m = 0; m < period; ++m) {
    const int32_t d = first[m] - first[0];
    if (d < 0 || d > 7) return false;
    const int16_t* row = weights + phase[m] * 8;
    for (int32_t j = 0; j < 8; ++j) shifted[m][j] = 0;
    for (int32_t j = 0; j < 8; ++j) {
      if (j + d < 8)
        shifted[m][j + d] = row[j];
      else if (row[j] != 0)
        return false;
    }
  }
  return true;
}

const ScalerRoutines& selected_scaler_routines() {
  int32_t mmx = 0, sse = 0, sse2 = 0;
  detect_cpu_features(&mmx, &sse, &sse2);
  const ScalerRoutines* vector = sse2_scaler_routines();
  const ScalerRoutines* wide = avx2_scaler_routines();
  if (sse2 && wide && (vtl::cpu::Features() & vtl::cpu::kAvx2)) return *wide;
  return sse2 && vector ? *vector : kPlain;
}

double scaler2_kernel(double d) {
  d = std::fabs(d);
  if (d < 1.0) return (d - 2.0) * d * d + 1.0;
  if (d < 2.0) return ((5.0 - d) * d - 8.0) * d + 4.0;
  return 0.0;
}

int32_t scaler2_taps(int32_t src, int32_t dst) {
  if (dst >= src) return 4;
  int64_t t = (((static_cast<int64_t>(src) * 65536) / dst) + 32767) >> 14;
  t &= ~int64_t{1};
  return static_cast<int32_t>(std::max<int64_t>(4, t));
}

Scaler2State* scaler2_create(int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h, int32_t bpp) {
  if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1 || bpp < 1 || bpp > 4) return nullptr;
  auto* s = static_cast<Scaler2State*>(aligned_malloc(32, sizeof(Scaler2State)));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof(*s));
  s->src_w = src_w;
  s->src_h = src_h;
  s->dst_w = dst_w;
  s->dst_h = dst_h;
  s->bpp = bpp;
  s->routines = &selected_scaler_routines();
  s->taps_h = scaler2_taps(src_w, dst_w);
  s->taps_v = scaler2_taps(src_h, dst_h);
  // Very large reductions would need kernels longer than the table builder handles.
  if (s->taps_h > 64 || s->taps_v > 64) {
    aligned_free(s);
    return nullptr;
  }
  s->scale_h = dst_w < src_w ? static_cast<double>(dst_w) / src_w : 1.0;
  s->scale_v = dst_h < src_h ? static_cast<double>(dst_h) / src_h : 1.0;
  s->wide_taps_h = (s->taps_h + 7) & ~7;
  s->wide_taps_v = (s->taps_v + 7) & ~7;
  s->line_pad = std::max(s->taps_h, s->taps_v);
  int32_t longest = std::max(src_w, src_h);
  bool ok = true;
  auto alloc = [&](int64_t bytes) -> void* {
    if (!ok || bytes > INT32_MAX) {
      ok = false;
      return nullptr;
    }
    void* p = aligned_malloc(32, static_cast<int32_t>(bytes));
    if (!p) ok = false;
    return p;
  };
  s->weights_h = static_cast<int32_t*>(alloc(256LL * s->taps_h * 4));
  s->weights_v = static_cast<int32_t*>(alloc(256LL * s->taps_v * 4));
  s->wide_h = static_cast<int16_t*>(alloc(256LL * s->wide_taps_h * 2));
  s->wide_v = static_cast<int16_t*>(alloc(256LL * s->wide_taps_v * 2));
  s->line = static_cast<uint8_t*>(alloc((static_cast<int64_t>(longest) + 2 * s->line_pad + 16) * 4));
  s->first_h = static_cast<int32_t*>(alloc(4LL * dst_w));
  s->phase_h = static_cast<int32_t*>(alloc(4LL * dst_w));
  s->first_v = static_cast<int32_t*>(alloc(4LL * dst_h));
  s->phase_v = static_cast<int32_t*>(alloc(4LL * dst_h));
  if (!ok) {
    scaler2_destroy(s);
    return nullptr;
  }
  build_weights(s->taps_h, s->scale_h, s->weights_h);
  build_weights(s->taps_v, s->scale_v, s->weights_v);
  std::memset(s->wide_h, 0, 256u * s->wide_taps_h * 2);
  std::memset(s->wide_v, 0, 256u * s->wide_taps_v * 2);
  for (int p = 0; p < 256; ++p) {
    for (int j = 0; j < s->taps_h; ++j)
      s->wide_h[p * s->wide_taps_h + j] = static_cast<int16_t>(s->weights_h[p * s->taps_h + j]);
    for (int j = 0; j < s->taps_v; ++j)
      s->wide_v[p * s->wide_taps_v + j] = static_cast<int16_t>(s->weights_v[p * s->taps_v + j]);
  }
  build_positions(src_w, dst_w, s->taps_h, s->first_h, s->phase_h);
  build_positions(src_h, dst_h, s->taps_v, s->first_v, s->phase_v);
  int64_t cost_rows = static_cast<int64_t>(dst_h) *
                      (static_cast<int64_t>(dst_w) * s->taps_h + static_cast<int64_t>(src_w) * s->taps_v);
  int64_t cost_cols = static_cast<int64_t>(dst_w) *
                      (static_cast<int64_t>(src_h) * s->taps_h + static_cast<int64_t>(dst_h) * s->taps_v);
  s->pass = cost_rows < cost_cols ? &scaler2_line_h : &scaler2_line_v;
  // Integer reductions keep one phase and a constant step: they get the planar pass.
  if (dst_w < src_w && dst_w > 1) {
    int32_t k = s->first_h[1] - s->first_h[0];
    bool uniform = k > 0 && k <= 8;
    for (int32_t x = 1; uniform && x < dst_w; ++x)
      uniform = s->phase_h[x] == s->phase_h[0] && s->first_h[x] - s->first_h[x - 1] == k;
    if (uniform) s->h_step = k;
    // Halving reads the line in place; longer steps read it through phase planes.
    if (uniform && k > 2) {
      s->h_plane = dst_w + s->taps_h / k + 1;
      s->h_planes = static_cast<uint8_t*>(alloc(static_cast<int64_t>(k) * s->h_plane + 16));
      if (!ok) {
        scaler2_destroy(s);
        return nullptr;
      }
    }
  }
  // Repeating phases (ratios such as 3:2, 4:5 or 1:2) let a filter of up to eight taps keep
  // its few weight rows at hand instead of looking them up per sample.
  if (s->h_step == 0 && s->wide_taps_h == 8) {
    for (int32_t p : {1, 2, 4}) {
      if (dst_w <= p) break;
      const int32_t q = s->first_h[p] - s->first_h[0];
      bool repeats = q > 0;
      for (int32_t x = p; repeats && x < dst_w; ++x)
        repeats = s->phase_h[x] == s->phase_h[x - p] && s->first_h[x] - s->first_h[x - p] == q;
      if (repeats) {
        s->h_period = p;
        s->h_period_step = q;
        break;
      }
    }
  }
  if (s->pass == &scaler2_line_v) {
    s->temp = static_cast<uint8_t*>(alloc(static_cast<int64_t>(s->taps_v) * dst_w * bpp + 16));
    if (!ok) {
      scaler2_destroy(s);
      return nullptr;
    }
  }
  return s;
}

void scaler2_destroy(Scaler2State* s) {
  if (!s) return;
  aligned_free(s->weights_h);
  aligned_free(s->weights_v);
  aligned_free(s->wide_h);
  aligned_free(s->wide_v);
  aligned_free(s->line);
  aligned_free(s->first_h);
  aligned_free(s->phase_h);
  aligned_free(s->first_v);
  aligned_free(s->phase_v);
  aligned_free(s->temp);
  aligned_free(s->h_planes);
  aligned_free(s);
}

void scaler2_process(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride) {
  if (!s || !src || !dst) return;
  s->pass(s, src, dst, src_stride, dst_stride);
}

// Row order: each output row is filtered vertically from the source rows into the
// line buffer, then horizontally into the destination row.
void scaler2_line_h(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride) {
  const uint8_t* rows[64];
  const int32_t bpp = s->bpp;
  const int32_t n = s->src_w * bpp;
  uint8_t* line = s->line + s->line_pad * bpp;
  for (int32_t r = 0; r < s->dst_h; ++r) {
    vertical_rows(s, src, src_stride, s->src_h, r, rows);
    s->routines->vertical(rows, s->wide_v + s->phase_v[r] * s->wide_taps_v, s->taps_v, n, line);
    fill_line(s, line, s->src_w);  // in place: only the padding changes
    horizontal_pass(s, line, bpp, dst + static_cast<intptr_t>(r) * dst_stride);
  }
}

// Column order: every source row is filtered horizontally (the column filter's first
// step for all output columns at once), then each output column vertically. The
// results equal a column-by-column walk; keeping rows contiguous is just faster. Source
// rows are filtered as the vertical filter first needs them, into a ring of taps_v rows,
// so the rows it reads are still in the cache.
void scaler2_line_v(Scaler2State* s, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride) {
  const uint8_t* rows[64];
  const int32_t bpp = s->bpp;
  const int32_t tw = s->dst_w * bpp;
  const int32_t ring = s->taps_v;
  int32_t next = 0;  // the next source row to filter horizontally
  for (int32_t r = 0; r < s->dst_h; ++r) {
    const int32_t last = std::clamp(s->first_v[r] + s->taps_v - 1, 0, s->src_h - 1);
    for (; next <= last; ++next) {
      const uint8_t* line = fill_line(s, src + static_cast<intptr_t>(next) * src_stride, s->src_w);
      horizontal_pass(s, line, bpp, s->temp + static_cast<intptr_t>(next % ring) * tw);
    }
    for (int32_t j = 0; j < s->taps_v; ++j) {
      const int32_t k = std::clamp(s->first_v[r] + j, 0, s->src_h - 1);
      rows[j] = s->temp + static_cast<intptr_t>(k % ring) * tw;
    }
    s->routines->vertical(rows, s->wide_v + s->phase_v[r] * s->wide_taps_v, s->taps_v, tw,
                          dst + static_cast<intptr_t>(r) * dst_stride);
  }
}

int32_t pp_scaler_create(PpScaler** out, int32_t type, int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h,
                         int32_t bpp) {
  if (src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return PP_E_SIZE;
  if (!out) return PP_E_HANDLE;
  auto* s = static_cast<PpScaler*>(aligned_malloc(32, sizeof(PpScaler)));
  if (!s) return PP_E_MEMORY;
  const Engine* e = find_engine(type);
  if (!e) {
    aligned_free(s);
    *out = nullptr;
    return PP_E_TYPE;
  }
  std::memcpy(s->tag, &kTag, 4);
  s->type = type;
  s->process = e->process;
  s->state = e->create(src_w, src_h, dst_w, dst_h, bpp);
  if (!s->state) {
    aligned_free(s);
    *out = nullptr;
    return PP_E_MEMORY;
  }
  *out = s;
  return PP_OK;
}

int32_t pp_scaler_destroy(PpScaler** scaler) {
  if (!scaler || !valid_scaler(*scaler)) return PP_E_HANDLE;
  PpScaler* s = *scaler;
  const Engine* e = find_engine(s->type);
  if (e) e->destroy(s->state);
  std::memset(s->tag, 0, 4);
  aligned_free(s);
  *scaler = nullptr;
  return PP_OK;
}

int32_t pp_scaler_process(PpScaler* scaler, const uint8_t* src, uint8_t* dst, int32_t src_stride, int32_t dst_stride) {
  if (!valid_scaler(scaler)) return PP_E_HANDLE;
  scaler->process(scaler->state, src, dst, src_stride, dst_stride);
  return PP_OK;
}
