/*
 * Keeps a process-wide list of decoders by four-character code and drives them through handles
 * whose behaviour is a set of callbacks, then binds VP6 to that interface. CreateDecoderHandle
 * looks up an entry and lets its create function install the callbacks; after that the calls run
 * Start, SetSource, Decompress and Stop, each checking the handle and passing on to the callback.
 * For VP6, Vp6Decompress decodes the source or takes a bound encoder's picture, and
 * ConvertDecodedFrame writes the result into the caller's image descriptor. An output format has
 * to be set before a picture can be converted. Results are 0 or negative codes.
 */
#include "decoder/registry.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <mutex>
#include <new>

#include "decoder/decoder.h"
#include "filterkit/yv12_converters.h"

namespace vtl::vp6 {

// Entries belong to the list and are deleted by UnregisterDecoder. Keys are stored in upper case.
struct CodecEntry {
  uint32_t key;
  CreatePrivateFn CreatePrivate;
  QueryFormatsFn QueryFormats;
  CodecEntry* next;
};

namespace {

CodecEntry* g_registry = nullptr;
std::mutex g_registryMutex;  // registration and lookup may come from more than one thread here

// Accepts 0x060000xx and 0x060001xx; the lowest byte is ignored. 0x06000200 is refused.
bool VersionOk(uint32_t v) { return (v >> 24) == 6 && ((v >> 16) & 0xff) == 0 && ((v >> 8) & 0xff) <= 1; }

// Turns ASCII small letters into capitals byte by byte, so that 'vp60' and 'VP60' find the same
// entry. Digits and other bytes stay as they are.
uint32_t Normalise(uint32_t f) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t c = (f >> (8 * i)) & 0xff;
    if (c >= 'a' && c <= 'z') c -= 32;
    r |= c << (8 * i);
  }
  return r;
}

// The caller must hold g_registryMutex; the mutex is not recursive, so locking here as well would
// deadlock.
CodecEntry* Find(uint32_t key) {
  for (CodecEntry* e = g_registry; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

}  // namespace

// Everything the interface knows about one open decoder. A callback left null makes most of the
// matching calls return an error. Source is borrowed, and StartParams[1] and [2] serve as width
// and height.
struct HandleState {
  uint32_t Flags = 0;  // 1 initialised, 0x100 started
  int OffsetX = 0, OffsetY = 0;
  const uint8_t* Source = nullptr;
  int32_t StartParams[4] = {};
  uint32_t Fourcc = 0;
  int32_t SourceSize = 0;
  HandleFn OnStart = nullptr, OnStop = nullptr, OnDestroy = nullptr;
  SourceFn OnSource = nullptr;
  DecompressFn OnDecompress = nullptr;
  ControlFn OnControl = nullptr;
  GetPostprocFn GetPostproc = nullptr;
  SetPostprocFn SetPostproc = nullptr;
  GetFormatFn GetOutputFormat = nullptr;
  SetFormatFn OnSetOutputFormat = nullptr;
};

// Owns State. Private belongs to the codec, which has to release it in its OnDestroy callback.
struct DecoderHandle {
  uint32_t Version = 0;
  HandleState* State = nullptr;
  void* Private = nullptr;
};

int RegisterDecoder(CreatePrivateFn create, QueryFormatsFn query, uint32_t fourcc, uint32_t version) {
  if (!VersionOk(version)) return -9;
  // Held over both the search and the insertion, so two threads cannot add the same code twice.
  std::lock_guard<std::mutex> lock(g_registryMutex);
  uint32_t key = Normalise(fourcc);
  // Codes differing only in letter case count as duplicates: 'vp60' after 'VP60' gives -14.
  if (Find(key)) return -14;
  auto* e = new (std::nothrow) CodecEntry{key, create, query, nullptr};
  if (!e) return -5;
  // Walks the links rather than the entries, so an empty list needs no special case and new
  // entries go to the end.
  CodecEntry** tail = &g_registry;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

int UnregisterDecoder(uint32_t fourcc, uint32_t version) {
  if (!VersionOk(version)) return -9;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  uint32_t key = Normalise(fourcc);
  // p points at the link leading to the entry, so the first entry is removed like any other.
  // Handles already open hold their own callbacks and do not depend on the entry.
  for (CodecEntry** p = &g_registry; *p; p = &(*p)->next)
    if ((*p)->key == key) {
      CodecEntry* e = *p;
      *p = e->next;
      delete e;
      return 0;
    }
  return -13;
}

int FindDecoder(uint32_t fourcc, const CodecEntry** out) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  const CodecEntry* e = Find(Normalise(fourcc));
  // Null when nothing was found. The lock ends with this function, so the entry can be used only
  // until somebody unregisters it.
  if (out) *out = e;
  return e ? 0 : -13;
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
    // Only the function pointer leaves the lock. The create function then runs unlocked and may
    // itself use the registry.
    create = e->CreatePrivate;
  }
  auto* h = new (std::nothrow) DecoderHandle();
  auto* st = new (std::nothrow) HandleState();
  // Either allocation may have failed; deleting a null pointer is harmless, so one path covers
  // both cases.
  if (!h || !st) {
    delete h;
    delete st;
    return -5;
  }
  h->Version = version;
  // State has to be in place before the create function runs, because that function installs its
  // callbacks there.
  h->State = st;
  h->Private = create ? create(h) : nullptr;
  // A codec without a create function, or one that returns null, ends here as well, with the same
  // result as lack of memory.
  if (!h->Private) {
    delete st;
    delete h;
    return -5;
  }
  st->Fourcc = Normalise(fourcc);
  // Set last: until then VTL_CHECK_HANDLE refuses the handle, while the callback setters already
  // accept it.
  st->Flags |= 1;
  *out = h;
  return 0;
}

int DestroyDecoderHandle(DecoderHandle* h) {
  if (!h) return -3;
  // The handle is deleted here too, so it must not be used again despite the negative result.
  if (!h->State) {
    delete h;
    return -12;
  }
  // Runs while State and Private still exist, since the codec needs both to clean up.
  if (h->State->OnDestroy) h->State->OnDestroy(h);
  delete h->State;
  delete h;
  return 0;
}

// A macro because it has to return from the calling function: -3 for no handle, -12 for no state,
// -2 when creation was not completed.
#define VTL_CHECK_HANDLE(h)    \
  if (!(h)) return -3;         \
  if (!(h)->State) return -12; \
  if (!((h)->State->Flags & 1)) return -2

int Start(DecoderHandle* h, intptr_t value, const int32_t* rec) {
  VTL_CHECK_HANDLE(h);
  HandleState* s = h->State;
  if (!s->OnStart) return -10;
  s->Source = reinterpret_cast<const uint8_t*>(value);
  // Without a record the values of an earlier start stay in force, or zeros if there was none.
  // Sizes are stored without sign, so a height of -240 counts as 240.
  if (rec) {
    s->StartParams[0] = rec[0];
    s->StartParams[1] = rec[1] < 0 ? -rec[1] : rec[1];
    s->StartParams[2] = rec[2] < 0 ? -rec[2] : rec[2];
    s->StartParams[3] = rec[3];
  }
  int r = s->OnStart(h);
  // Decompress demands this flag, so a first start that fails leaves the handle unable to decode.
  if (r == 0) s->Flags |= 0x100;
  return r;
}

int Stop(DecoderHandle* h) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnStop) return -10;
  int r = h->State->OnStop(h);
  // If the callback reports an error the handle still counts as started.
  if (r == 0) h->State->Flags &= ~0x100u;
  return r;
}

int SetSource(DecoderHandle* h, const uint8_t* data, int32_t size) {
  VTL_CHECK_HANDLE(h);
  // Just the pointer is kept, so the data must stay valid until Decompress has read it.
  h->State->Source = data;
  h->State->Flags &= ~2u;
  h->State->SourceSize = size;
  // VP6 installs no OnSource, so for it the data is looked at only in Decompress.
  if (data && h->State->OnSource) return h->State->OnSource(h, data, size);
  return 0;
}

int GetHandleInfo(DecoderHandle* h, int* offsetX, int* offsetY, int* width, int* height) {
  VTL_CHECK_HANDLE(h);
  if (offsetX) *offsetX = h->State->OffsetX;
  if (offsetY) *offsetY = h->State->OffsetY;
  if (width) *width = h->State->StartParams[1];
  if (height) *height = h->State->StartParams[2];
  return 0;
}

const uint8_t* GetSource(const DecoderHandle* h) { return h && h->State ? h->State->Source : nullptr; }
int32_t GetSourceSize(const DecoderHandle* h) { return h && h->State ? h->State->SourceSize : 0; }
void* GetPrivate(const DecoderHandle* h) { return h ? h->Private : nullptr; }
const int32_t* GetStartParams(const DecoderHandle* h) { return h && h->State ? h->State->StartParams : nullptr; }

// Unlike VTL_CHECK_HANDLE this does not ask for flag 1, because codecs install their callbacks
// while the handle is still being created. The variable argument lets one setter assign two
// callbacks, joined by a comma.
#define VTL_SET_CALLBACKS(name, ...) \
  int name {                         \
    if (!h) return -3;               \
    if (!h->State) return -12;       \
    __VA_ARGS__;                     \
    return 0;                        \
  }
VTL_SET_CALLBACKS(SetOnStart(DecoderHandle* h, HandleFn fn), h->State->OnStart = fn)
VTL_SET_CALLBACKS(SetOnStop(DecoderHandle* h, HandleFn fn), h->State->OnStop = fn)
VTL_SET_CALLBACKS(SetOnDestroy(DecoderHandle* h, HandleFn fn), h->State->OnDestroy = fn)
VTL_SET_CALLBACKS(SetOnSource(DecoderHandle* h, SourceFn fn), h->State->OnSource = fn)
VTL_SET_CALLBACKS(SetOnDecompress(DecoderHandle* h, DecompressFn fn), h->State->OnDecompress = fn)
VTL_SET_CALLBACKS(SetOnControl(DecoderHandle* h, ControlFn fn), h->State->OnControl = fn)
VTL_SET_CALLBACKS(SetPostprocCallbacks(DecoderHandle* h, GetPostprocFn get, SetPostprocFn set),
                  h->State->GetPostproc = get, h->State->SetPostproc = set)
VTL_SET_CALLBACKS(SetFormatCallbacks(DecoderHandle* h, GetFormatFn get, SetFormatFn set),
                  h->State->GetOutputFormat = get, h->State->OnSetOutputFormat = set)
#undef VTL_SET_CALLBACKS

int SetOutputOffset(DecoderHandle* h, int keep, int x, int y) {
  VTL_CHECK_HANDLE(h);
  // With keep equal to 1 the offset moves on from where it was; with other values it starts from
  // 0. So 8 followed by 8 gives 16 with keep, otherwise 8.
  if (keep != 1) h->State->OffsetX = h->State->OffsetY = 0;
  // Each step is cut to 16 bits: 70000 arrives as 4464.
  h->State->OffsetX += static_cast<int16_t>(x);
  h->State->OffsetY += static_cast<int16_t>(y);
  return 0;
}

int Decompress(DecoderHandle* h, ImageDesc* desc) {
  VTL_CHECK_HANDLE(h);
  // A handle that was not started gets the same -2 as one not fully created.
  if (!(h->State->Flags & 0x100) || !h->State->OnDecompress) return -2;
  return h->State->OnDecompress(h, desc);
}

int Control(DecoderHandle* h, int code, intptr_t value) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnControl) return -3;
  // The callback's own result is dropped; the caller gets 0 once a callback exists.
  h->State->OnControl(h, code, value);
  return 0;
}

int SetOutputFormat(DecoderHandle* h, uint32_t code) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->OnSetOutputFormat) return -10;
  return h->State->OnSetOutputFormat(h, code);
}

int GetPostproc(DecoderHandle* h, int* level) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->GetPostproc) return -10;
  return h->State->GetPostproc(h, level);
}

int SetPostproc(DecoderHandle* h, int level) {
  VTL_CHECK_HANDLE(h);
  if (!h->State->SetPostproc) return -10;
  return h->State->SetPostproc(h, level);
}

int QueryOutputFormat(const int32_t* rec, uint32_t code, uint32_t version) {
  if (!VersionOk(version)) return -9;
  if (!rec) return -10;
  QueryFormatsFn q;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // The first value of the record is the codec's four-character code; the rest is passed on to
    // the codec.
    CodecEntry* e = Find(Normalise(static_cast<uint32_t>(rec[0])));
    if (!e) return -13;
    q = e->QueryFormats;
  }
  if (!q) return -10;
  int32_t size = 0;
  // The first call, without a list, just asks for the size in bytes; the second fills the list.
  int r = q(rec, nullptr, &size);
  if (r) return r;
  // 4096 bytes are the 1024 entries of the list below, so a codec reporting more is refused before
  // it can write.
  if (size < 4 || size > 4096) return -10;
  uint32_t list[1024] = {};
  r = q(rec, list, &size);
  if (r) return r;
  // A zero entry ends the list, even if the reported size goes further.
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
  // The pixels stay the caller's; releasing the descriptor does not free them.
  d->Pixels = pixels;
  d->Width = width;
  d->Height = height;
  d->Format = format;
  // With a negative height the rectangle keeps its default. ConvertDecodedFrame takes a rectangle
  // side of 0 or less as no limit.
  if (width >= 0 && height >= 0) {
    d->RectWidth = width;
    d->RectHeight = height;
  }
  // 1 marks the descriptor as usable, 8 as allocated here, so that ReleaseImageDesc deletes it.
  d->Flags = 1 | 8;
  *out = d;
  return 0;
}

int SetImageRect(ImageDesc* d, int x, int y, int w, int h) {
  if (!d) return -3;
  if (!(d->Flags & 1)) return -2;
  // A negative argument leaves its field unchanged, so single fields can be set; values are cut to
  // 16 bits.
  if (x >= 0) d->X = static_cast<int16_t>(x);
  if (y >= 0) d->Y = static_cast<int16_t>(y);
  if (w >= 0) d->RectWidth = static_cast<int16_t>(w);
  if (h >= 0) d->RectHeight = static_cast<int16_t>(h);
  return 0;
}

int SetImagePixels(ImageDesc* d, uint8_t* pixels) {
  if (!d) return -3;
  if (!(d->Flags & 1)) return -2;
  d->Pixels = pixels;
  return 0;
}

int GetImageRect(const ImageDesc* d, int* x, int* y, int* width, int* height) {
  if (!d) return -3;
  if (x) *x = d->X;
  if (y) *y = d->Y;
  if (width) *width = d->RectWidth;
  if (height) *height = d->RectHeight;
  return 0;
}

int GetImageInfo(const ImageDesc* d, uint8_t** pixels, int* width, int* height, uint32_t* format) {
  if (!d) return -3;
  if (pixels) *pixels = d->Pixels;
  if (width) *width = d->Width;
  if (height) *height = d->Height;
  if (format) *format = d->Format;
  return 0;
}

int ReleaseImageDesc(ImageDesc* d) {
  if (!d) return -3;
  // A descriptor without flag 8 is the caller's storage and survives; with flag 1 cleared, the
  // setters and the conversion refuse it from then on.
  d->Flags &= ~1u;
  d->Pixels = nullptr;
  if (d->Flags & 8) delete d;
  return 0;
}

// ---- VP6 binding --------------------------------------------------------------------------

namespace {

constexpr uint32_t kYV12 = Fourcc('Y', 'V', '1', '2');
constexpr uint32_t kI420 = Fourcc('I', '4', '2', '0');
constexpr uint32_t kYUY2 = Fourcc('Y', 'U', 'Y', '2');
constexpr uint32_t kUYVY = Fourcc('U', 'Y', 'V', 'Y');
// The output formats in the order they are offered.
constexpr uint32_t kOutputFormats[8] = {kYV12, kI420, kYUY2, kUYVY, 0x8888, 0x888, 0x555, 0x565};

// The codec's data behind a handle's Private. Bound is borrowed and has to stay valid until
// another value is set through Vp6Control.
struct Vp6PluginData {
  DecoderInstance* Instance = nullptr;
  bool OwnsInstance = false;
  const BoundPicture* Bound = nullptr;
  bool FrameDecoded = false;
  Yv12OutputConverter Converter = nullptr;
  int PostprocLevel = 0;
  uint32_t OutputFormat = 0;
};

Vp6PluginData* Data(DecoderHandle* h) { return static_cast<Vp6PluginData*>(GetPrivate(h)); }

int Vp6Start(DecoderHandle* h) {
  Vp6PluginData* p = Data(h);
  // Starting again without a stop replaces the old instance.
  if (p->OwnsInstance) DestroyDecoderInstance(&p->Instance);
  int width = 0, height = 0;
  // Both are 0 when Start was given no record; the pictures then take their display size from the
  // frame header.
  GetHandleInfo(h, nullptr, nullptr, &width, &height);
  if (CreateDecoderInstance(&p->Instance, width, height) < 0) return -11;
  p->OwnsInstance = true;
  p->FrameDecoded = false;
  return 0;
}

int Vp6Stop(DecoderHandle* h) {
  Vp6PluginData* p = Data(h);
  if (p->OwnsInstance) DestroyDecoderInstance(&p->Instance);
  // Cleared so that a second stop, or the one made by Vp6Destroy, does not release the instance
  // again.
  p->OwnsInstance = false;
  return 0;
}

int Vp6Destroy(DecoderHandle* h) {
  // The instance is reached through the private data, so it goes first.
  Vp6Stop(h);
  delete Data(h);
  h->Private = nullptr;
  return 0;
}

bool IsRgbCode(uint32_t c) { return c == 0x8888 || c == 0x888 || c == 0x555 || c == 0x565; }

uint32_t ReadMicros() {
  // Cut to 32 bits, it wraps after about 71 minutes; an unsigned difference of two readings is
  // still right across one wrap.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Converts the decoded picture into the descriptor's buffer at the output offset with the
// converter of the chosen format. The buffer holds a picture of the descriptor's width and
// height in that format: planar formats as a width x height luma plane followed by the two
// chroma planes, packed formats in rows of width x bytes per pixel (RGB rows padded to 32 bits,
// bottom-up unless the height is negative, as bitmaps are). Nothing is written outside it.
int ConvertDecodedFrame(DecoderHandle*, ImageDesc* desc, Vp6PluginData* p, int ox, int oy) {
  // Without a descriptor the frame has been decoded but is not shown, which counts as success.
  if (!desc) return 0;
  if (!desc->Pixels || !(desc->Flags & 1)) return -3;
  if (!p->Converter) return -7;
  OutputPicture o;
  if (GetOutputFrame(p->Instance, &o) != 0) return -6;
  // Taken after GetOutputFrame, so postprocessing is not counted in the blit time.
  const uint32_t start = ReadMicros();
  const int W = desc->Width, H = desc->Height < 0 ? -desc->Height : desc->Height;
  int wantW = W, wantH = H;
  if (desc->RectWidth > 0) wantW = std::min(wantW, static_cast<int>(desc->RectWidth));
  if (desc->RectHeight > 0) wantH = std::min(wantH, static_cast<int>(desc->RectHeight));
  // The smallest of picture, requested rectangle and space left after the offset. A 320 wide
  // picture at offset 40 in a buffer 352 wide is cut to 312.
  const int w = std::min({o.Width, wantW, W - ox}), hh = std::min({o.Height, wantH, H - oy});
  if (ox < 0 || oy < 0 || w <= 0 || hh <= 0) return 0;
  const uint32_t code = p->OutputFormat;
  const bool planar = code == kYV12 || code == kI420;
  Yv12Picture pic{};
  pic.width = static_cast<uint32_t>(w);
  pic.height = static_cast<uint32_t>(hh);
  pic.y = o.Y;
  pic.u = o.U;
  pic.v = o.V;
  // The converter receives its source steps negated, although the plane pointers are at the first
  // row.
  pic.y_step = -o.YStride;
  pic.chroma_step = -o.UVStride;
  // Rounded up, so that an odd last column or row still has its chroma sample.
  pic.chroma_width = static_cast<uint32_t>(std::min(o.UVWidth, (w + 1) / 2));
  pic.chroma_height = static_cast<uint32_t>(std::min(o.UVHeight, (hh + 1) / 2));
  uint8_t* first;
  int32_t stride;
  if (planar) {
    // Whole chroma samples only: the chroma planes are W / 2 wide.
    pic.chroma_width = std::min<uint32_t>(pic.chroma_width, static_cast<uint32_t>(W / 2 - ox / 2));
    pic.chroma_height = std::min<uint32_t>(pic.chroma_height, static_cast<uint32_t>(H / 2 - oy / 2));
    // Distance between the two chroma planes. For 320 x 240 the first of them starts at byte 76800
    // and this is 160 * 120 = 19200.
    const size_t off3 = static_cast<size_t>((W + 1) / 2) * static_cast<size_t>((H + 1) / 2);
    first = desc->Pixels + static_cast<size_t>(oy) * W + ox;
    stride = W;
    pic.out_plane2 = desc->Pixels + static_cast<size_t>(W) * H + static_cast<size_t>(oy / 2) * (W / 2) + ox / 2;
    pic.out_plane3_offset = static_cast<uint32_t>(off3);
  } else {
    const int bpp = code == 0x8888 ? 4 : code == 0x888 ? 3 : 2;
    // RGB rows are rounded up to four bytes: five pixels of three bytes make 15, stored in 16.
    const int pitch = IsRgbCode(code) ? ((W * bpp * 8 + 31) / 32) * 4 : W * bpp;
    // Packed formats carry pixel pairs; an odd width leaves the last pixel alone.
    if (!IsRgbCode(code)) {
      pic.width &= ~1u;
      if (pic.width == 0) return 0;
    }
    const bool bottomUp = IsRgbCode(code) && desc->Height > 0;
    if (bottomUp) {
      // Bitmaps with a positive height keep their top row last in memory, so writing starts there
      // and steps backwards.
      first = desc->Pixels + static_cast<size_t>(H - 1 - oy) * pitch + static_cast<size_t>(ox) * bpp;
      stride = -pitch;
    } else {
      first = desc->Pixels + static_cast<size_t>(oy) * pitch + static_cast<size_t>(ox) * bpp;
      stride = pitch;
    }
  }
  p->Converter(first, stride, &pic);
  uint32_t& blit = p->Instance->AvgBlitTime;
  const uint32_t sample = ReadMicros() - start;
  blit = blit == 0 ? sample : (sample + 7 * blit) >> 3;
  return 0;
}

int Vp6Decompress(DecoderHandle* h, ImageDesc* desc) {
  Vp6PluginData* p = Data(h);
  const uint8_t* src = GetSource(h);
  const int32_t size = GetSourceSize(h);
  // Data whose first three bytes are all zero is not treated as a frame. A bound picture is taken
  // instead if there is one; otherwise the previous picture is converted once more.
  if (src && size > 0 && (src[0] || (size > 1 && src[1]) || (size > 2 && src[2]))) {
    int r = DecompressFrame(p->Instance, src, static_cast<size_t>(size));
    if (r == -1) return -9;
    if (r != 0) return -6;
    p->FrameDecoded = true;
  } else if (p->Bound && p->Bound->Picture && p->Instance) {
    if (TakePicture(p->Instance, *p->Bound->Picture, p->Bound->FrameType, p->Bound->QIndex) != 0) return -6;
    p->FrameDecoded = true;
  }
  // Nothing has been decoded or taken since the start, so there is no picture to repeat.
  if (p->OwnsInstance && !p->FrameDecoded) return -6;
  if (!p->Instance) return -6;
  int ox = 0, oy = 0;
  GetHandleInfo(h, &ox, &oy, nullptr, nullptr);
  return ConvertDecodedFrame(h, desc, p, ox, oy);
}

int Vp6Control(DecoderHandle* h, int code, intptr_t value) {
  Vp6PluginData* p = Data(h);
  if (code == 4) {
    // Bound to an encoder: the started instance stays, as the decoder that shows (and
    // postprocesses) the encoder's pictures instead of pictures of its own bitstream.
    p->Bound = reinterpret_cast<const BoundPicture*>(value);
    return 0;
  }
  // Codes other than 4 go to the instance, which ignores those it does not know.
  SetDecoderControl(p->Instance, code, value);
  return 0;
}

int Vp6SetOutputFormat(DecoderHandle* h, uint32_t code) {
  if (!GetPrivate(h)) return -12;
  if (std::find(std::begin(kOutputFormats), std::end(kOutputFormats), code) == std::end(kOutputFormats)) return -7;
  Data(h)->OutputFormat = code;
  // A listed format without a registered converter is accepted here; the conversion then returns
  // -7.
  Data(h)->Converter = find_yv12_converter(code);
  return 0;
}

int Vp6GetOutputFormat(DecoderHandle* h, uint32_t* code) {
  if (!GetPrivate(h)) return -12;
  if (code) *code = Data(h)->OutputFormat;
  return 0;
}

int Vp6GetPostproc(DecoderHandle* h, int* level) {
  if (!GetPrivate(h)) return -12;
  // Returns the level last set through this interface, not one the instance chose automatically.
  if (level) *level = Data(h)->PostprocLevel;
  return 0;
}

int Vp6SetPostproc(DecoderHandle* h, int level) {
  if (!GetPrivate(h)) return -12;
  Data(h)->PostprocLevel = level;
  // Without an instance the level is just remembered.
  if (Data(h)->Instance) SetDecoderControl(Data(h)->Instance, 0, level);
  return 0;
}

void* Vp6CreatePrivate(DecoderHandle* h) {
  auto* p = new (std::nothrow) Vp6PluginData();
  if (!p) return nullptr;
  // Runs from within CreateDecoderHandle, where State exists but flag 1 is not yet set, so only
  // calls that do without the flag work here.
  SetOnStart(h, Vp6Start);
  SetOnStop(h, Vp6Stop);
  SetOnDestroy(h, Vp6Destroy);
  SetOnDecompress(h, Vp6Decompress);
  SetOnControl(h, Vp6Control);
  SetPostprocCallbacks(h, Vp6GetPostproc, Vp6SetPostproc);
  SetFormatCallbacks(h, Vp6GetOutputFormat, Vp6SetOutputFormat);
  return p;
}

// Lists the output formats that have a converter.
int Vp6QueryFormats(const int32_t*, uint32_t* list, int32_t* size) {
  if (!size) return -10;
  int count = 0;
  for (uint32_t c : kOutputFormats)
    if (find_yv12_converter(c)) ++count;
  if (!list) {
    *size = 4 * (count + 1);
    return 0;
  }
  // The size must match the one reported by the first call, so a list that has changed in between
  // is refused.
  if (count == 0 || *size / 4 != count + 1) {
    list[0] = 0;
    return -10;
  }
  int i = 0;
  for (uint32_t c : kOutputFormats)
    if (find_yv12_converter(c)) list[i++] = c;
  list[i] = 0;
  return 0;
}

const uint32_t kVp6Fourccs[3] = {Fourcc('V', 'P', '6', '0'), Fourcc('V', 'P', '6', '1'), Fourcc('V', 'P', '6', '2')};

}  // namespace

int RegisterVp6Decoders() {
  // The output converters once per process: the decoders are registered again at every first
  // open after the last close, and each further set would only fill the table with copies.
  static std::once_flag converters;
  std::call_once(converters, [] { register_yv12_converters(); });
  for (int i = 0; i < 3; ++i) {
    int r = RegisterDecoder(Vp6CreatePrivate, Vp6QueryFormats, kVp6Fourccs[i], kDecoderInterfaceVersion);
    if (r != 0) {
      // All three codes or none: if the third fails, the second and first are removed again. An
      // entry somebody else registered is left alone.
      for (int k = i - 1; k >= 0; --k) UnregisterDecoder(kVp6Fourccs[k], kDecoderInterfaceVersion);
      return r;
    }
  }
  InitDecoderTables();
  return 0;
}

int UnregisterVp6Decoders() {
  ReleaseDecoderTables();
  // Results are ignored, so calling this when some codes are no longer registered still returns 0.
  for (int i = 2; i >= 0; --i) UnregisterDecoder(kVp6Fourccs[i], kDecoderInterfaceVersion);
  return 0;
}

}  // namespace vtl::vp6
