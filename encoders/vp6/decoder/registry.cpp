#include "decoder/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "decoder/decoder.h"

namespace vtl::vp6 {

namespace {

struct CodecEntry {
  uint32_t key;
  CreatePrivateFn create;
  QueryFormatsFn query;
  CodecEntry* next;
};

CodecEntry* g_registry = nullptr;
std::mutex g_registryMutex;  // registration and lookup may come from more than one thread here

bool VersionOk(uint32_t v) { return (v >> 24) == 6 && ((v >> 16) & 0xff) == 0 && ((v >> 8) & 0xff) <= 1; }

uint32_t Normalise(uint32_t f) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t c = (f >> (8 * i)) & 0xff;
    if (c >= 'a' && c <= 'z') c -= 32;
    r |= c << (8 * i);
  }
  return r;
}

CodecEntry* Find(uint32_t key) {
  for (CodecEntry* e = g_registry; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

}  // namespace

using DecompressFn = int (*)(DecoderHandle*, ImageDesc*);
using ControlFn = int (*)(DecoderHandle*, int, intptr_t);
using HandleFn = int (*)(DecoderHandle*);
using FormatFn = int (*)(DecoderHandle*, uint32_t);

struct HandleState {
  uint32_t Flags = 0;  // 1 initialised, 0x100 started
  int OffsetX = 0, OffsetY = 0;
  const uint8_t* Source = nullptr;
  int32_t StartParams[4] = {};
  uint32_t Fourcc = 0;
  int32_t SourceSize = 0;
  HandleFn OnStart = nullptr, OnStop = nullptr, OnDestroy = nullptr;
  DecompressFn OnDecompress = nullptr;
  ControlFn OnControl = nullptr;
  FormatFn OnSetOutputFormat = nullptr;
};

struct DecoderHandle {
  uint32_t Version = 0;
  HandleState* State = nullptr;
  void* Private = nullptr;
};

int RegisterDecoder(CreatePrivateFn create, QueryFormatsFn query, uint32_t fourcc, uint32_t version) {
  if (!VersionOk(version)) return -9;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  uint32_t key = Normalise(fourcc);
  if (Find(key)) return -14;
  auto* e = new (std::nothrow) CodecEntry{key, create, query, nullptr};
  if (!e) return -5;
  CodecEntry** tail = &g_registry;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

int UnregisterDecoder(uint32_t fourcc, uint32_t version) {
  if (!VersionOk(version)) return -9;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  uint32_t key = Normalise(fourcc);
  for (CodecEntry** p = &g_registry; *p; p = &(*p)->next)
    if ((*p)->key == key) {
      CodecEntry* e = *p;
      *p = e->next;
      delete e;
      return 0;
    }
  return -13;
}

int IsDecoderRegistered(uint32_t fourcc) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  return Find(Normalise(fourcc)) ? 0 : -13;
}

int CreateDecoderHandle(DecoderHandle** out, uint32_t fourcc, uint32_t version) {
  if (!out) return -3;
  *out = nullptr;
  if (!VersionOk(version)) return -9;
  CreatePrivateFn create;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (!g_registry) return -13;
    CodecEntry* e = Find(Normalise(fourcc));
    if (!e) return -13;
    create = e->create;
  }
  auto* h = new (std::nothrow) DecoderHandle();
  auto* st = new (std::nothrow) HandleState();
  if (!h || !st) {
    delete h;
    delete st;
    return -5;
  }
  h->Version = version;
  h->State = st;
  h->Private = create ? create(h) : nullptr;
  if (!h->Private) {
    delete st;
    delete h;
    return -5;
  }
  st->Fourcc = Normalise(fourcc);
  st->Flags |= 1;
  *out = h;
  return 0;
}

int DestroyDecoderHandle(DecoderHandle* h) {
  if (!h) return -3;
  if (!h->State) {
    delete h;
    return -12;
  }
  if (h->State->OnDestroy) h->State->OnDestroy(h);
  delete h->State;
  delete h;
  return 0;
}

#define VTL_CHECK_HANDLE(h)             \
  if (!(h)) return -3;                  \
  if (!(h)->State) return -12;          \
  if (!((h)->State->Flags & 1)) return -2

int Start(DecoderHandle* h, intptr_t value, const int32_t* rec) {
  VTL_CHECK_HANDLE(h);
  HandleState* s = h->State;
  if (!s->OnStart) return -10;
  s->Source = reinterpret_cast<const uint8_t*>(value);
  if (rec) {
    s->StartParams[0] = rec[0];
    s->StartParams[1] = rec[1] < 0 ? -rec[1] : rec[1];
    s->StartParams[2] = rec[2] < 0 ? -rec[2] : rec[2];
    s->StartParams[3] = rec[3];
  }
  int r = s->OnStart(h);
  if (r == 0) s->Flags |= 0x100;
  return r;
}

int Stop(DecoderHandle* h) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnStop) return -10;
  int r = h->State->OnStop(h);
  if (r == 0) h->State->Flags &= ~0x100u;
  return r;
}

int SetSource(DecoderHandle* h, const uint8_t* data, int32_t size) {
  VTL_CHECK_HANDLE(h);
  h->State->Source = data;
  h->State->Flags &= ~2u;
  h->State->SourceSize = size;
  return 0;
}

int SetOutputOffset(DecoderHandle* h, int keep, int x, int y) {
  VTL_CHECK_HANDLE(h);
  if (keep != 1) h->State->OffsetX = h->State->OffsetY = 0;
  h->State->OffsetX += static_cast<int16_t>(x);
  h->State->OffsetY += static_cast<int16_t>(y);
  return 0;
}

int Decompress(DecoderHandle* h, ImageDesc* desc) {
  VTL_CHECK_HANDLE(h);
  if (!(h->State->Flags & 0x100) || !h->State->OnDecompress) return -2;
  return h->State->OnDecompress(h, desc);
}

int Control(DecoderHandle* h, int code, intptr_t value) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnControl) return -3;
  h->State->OnControl(h, code, value);
  return 0;
}

int SetOutputFormat(DecoderHandle* h, uint32_t code) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnSetOutputFormat) return -10;
  return h->State->OnSetOutputFormat(h, code);
}

int QueryOutputFormat(const int32_t* rec, uint32_t code, uint32_t version) {
  if (!VersionOk(version)) return -9;
  if (!rec) return -10;
  QueryFormatsFn q;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    CodecEntry* e = Find(Normalise(static_cast<uint32_t>(rec[0])));
    if (!e) return -13;
    q = e->query;
  }
  if (!q) return -10;
  int32_t size = 0;
  int r = q(rec, nullptr, &size);
  if (r) return r;
  if (size < 4 || size > 4096) return -10;
  uint32_t list[1024] = {};
  r = q(rec, list, &size);
  if (r) return r;
  for (int i = 0; i < size / 4 && list[i]; ++i)
    if (list[i] == code) return 0;
  return -10;
}

int CreateImageDesc(ImageDesc** out, uint8_t* pixels, int width, int height, uint32_t format, uint32_t version) {
  if (!out) return -3;
  *out = nullptr;
  if (!VersionOk(version)) return -9;
  auto* d = new (std::nothrow) ImageDesc();
  if (!d) return -5;
  d->Version = version;
  d->Pixels = pixels;
  d->Width = width;
  d->Height = height;
  d->Format = format;
  if (width >= 0 && height >= 0) {
    d->RectWidth = width;
    d->RectHeight = height;
  }
  d->Flags = 1 | 8;
  *out = d;
  return 0;
}

int SetImageRect(ImageDesc* d, int x, int y, int w, int h) {
  if (!d) return -3;
  if (!(d->Flags & 1)) return -2;
  if (x >= 0) d->X = static_cast<int16_t>(x);
  if (y >= 0) d->Y = static_cast<int16_t>(y);
  if (w >= 0) d->RectWidth = static_cast<int16_t>(w);
  if (h >= 0) d->RectHeight = static_cast<int16_t>(h);
  return 0;
}

int ReleaseImageDesc(ImageDesc* d) {
  if (!d) return -3;
  d->Flags &= ~1u;
  d->Pixels = nullptr;
  if (d->Flags & 8) delete d;
  return 0;
}

// ---- VP6 binding --------------------------------------------------------------------------

namespace {

constexpr uint32_t kYV12 = Fourcc('Y', 'V', '1', '2');
constexpr uint32_t kI420 = Fourcc('I', '4', '2', '0');

struct Vp6PluginData {
  DecoderInstance* Instance = nullptr;
  bool OwnsInstance = false;
  bool FrameDecoded = false;
  uint32_t OutputFormat = kYV12;
};

Vp6PluginData* Data(DecoderHandle* h) { return static_cast<Vp6PluginData*>(h->Private); }

int Vp6Start(DecoderHandle* h) {
  Vp6PluginData* p = Data(h);
  if (p->OwnsInstance) DestroyDecoderInstance(&p->Instance);
  if (CreateDecoderInstance(&p->Instance, h->State->StartParams[1], h->State->StartParams[2]) < 0) return -11;
  p->OwnsInstance = true;
  p->FrameDecoded = false;
  return 0;
}

int Vp6Stop(DecoderHandle* h) {
  Vp6PluginData* p = Data(h);
  if (p->OwnsInstance) DestroyDecoderInstance(&p->Instance);
  p->OwnsInstance = false;
  return 0;
}

int Vp6Destroy(DecoderHandle* h) {
  Vp6Stop(h);
  delete Data(h);
  h->Private = nullptr;
  return 0;
}

// Copies the decoded picture into the descriptor's buffer as YV12 or I420 at the output
// offset, limited to the descriptor's rectangle.
int ConvertDecodedFrame(DecoderHandle* h, ImageDesc* desc) {
  Vp6PluginData* p = Data(h);
  if (!desc) return 0;
  if (!desc->Pixels || !(desc->Flags & 1)) return -3;
  OutputPicture o;
  if (GetOutputFrame(p->Instance, &o) != 0) return -6;
  int ox = h->State->OffsetX, oy = h->State->OffsetY;
  int W = desc->Width, H = desc->Height < 0 ? -desc->Height : desc->Height;
  int w = std::min(o.Width, W - ox), hh = std::min(o.Height, H - oy);
  if (ox < 0 || oy < 0 || w <= 0 || hh <= 0) return 0;
  uint8_t* Y = desc->Pixels;
  uint8_t* C1 = Y + static_cast<size_t>(W) * H;
  uint8_t* C2 = C1 + static_cast<size_t>(W / 2) * (H / 2);
  uint8_t* U = p->OutputFormat == kI420 ? C1 : C2;
  uint8_t* V = p->OutputFormat == kI420 ? C2 : C1;
  for (int y = 0; y < hh; ++y) std::memcpy(Y + static_cast<size_t>(y + oy) * W + ox, o.Y + y * o.YStride, w);
  for (int y = 0; y < hh / 2; ++y) {
    std::memcpy(U + static_cast<size_t>(y + oy / 2) * (W / 2) + ox / 2, o.U + y * o.UVStride, w / 2);
    std::memcpy(V + static_cast<size_t>(y + oy / 2) * (W / 2) + ox / 2, o.V + y * o.UVStride, w / 2);
  }
  return 0;
}

int Vp6Decompress(DecoderHandle* h, ImageDesc* desc) {
  Vp6PluginData* p = Data(h);
  const uint8_t* src = h->State->Source;
  int32_t size = h->State->SourceSize;
  if (src && size > 0 && (src[0] || (size > 1 && src[1]) || (size > 2 && src[2]))) {
    int r = DecompressFrame(p->Instance, src, static_cast<size_t>(size));
    if (r == -1) return -9;
    if (r != 0) return -6;
    p->FrameDecoded = true;
  }
  if (p->OwnsInstance && !p->FrameDecoded) return -6;
  return ConvertDecodedFrame(h, desc);
}

int Vp6Control(DecoderHandle* h, int code, intptr_t value) {
  Vp6PluginData* p = Data(h);
  if (code == 4) {
    if (p->OwnsInstance) DestroyDecoderInstance(&p->Instance);
    p->Instance = reinterpret_cast<DecoderInstance*>(value);
    p->OwnsInstance = false;
    return 0;
  }
  SetDecoderControl(p->Instance, code, value);
  return 0;
}

int Vp6SetOutputFormat(DecoderHandle* h, uint32_t code) {
  if (!h->Private) return -12;
  if (code != kYV12 && code != kI420) return -7;
  Data(h)->OutputFormat = code;
  return 0;
}

void* Vp6CreatePrivate(DecoderHandle* h) {
  auto* p = new (std::nothrow) Vp6PluginData();
  if (!p) return nullptr;
  h->State->OnStart = Vp6Start;
  h->State->OnStop = Vp6Stop;
  h->State->OnDestroy = Vp6Destroy;
  h->State->OnDecompress = Vp6Decompress;
  h->State->OnControl = Vp6Control;
  h->State->OnSetOutputFormat = Vp6SetOutputFormat;
  return p;
}

int Vp6QueryFormats(const int32_t*, uint32_t* list, int32_t* size) {
  if (!size) return -10;
  const uint32_t codes[2] = {kYV12, kI420};
  if (!list) {
    *size = 4 * 3;
    return 0;
  }
  if (*size / 4 != 3) {
    list[0] = 0;
    return -10;
  }
  list[0] = codes[0];
  list[1] = codes[1];
  list[2] = 0;
  return 0;
}

const uint32_t kVp6Fourccs[3] = {Fourcc('V', 'P', '6', '0'), Fourcc('V', 'P', '6', '1'), Fourcc('V', 'P', '6', '2')};

}  // namespace

int RegisterVp6Decoders() {
  for (int i = 0; i < 3; ++i) {
    int r = RegisterDecoder(Vp6CreatePrivate, Vp6QueryFormats, kVp6Fourccs[i], kDecoderInterfaceVersion);
    if (r != 0) {
      for (int k = i - 1; k >= 0; --k) UnregisterDecoder(kVp6Fourccs[k], kDecoderInterfaceVersion);
      return r;
    }
  }
  InitVp6();
  return 0;
}

int UnregisterVp6Decoders() {
  for (int i = 2; i >= 0; --i) UnregisterDecoder(kVp6Fourccs[i], kDecoderInterfaceVersion);
  return 0;
}

}  // namespace vtl::vp6
