/*
 * Manages DirectShow media type records: their ownership, their video header fields and the
 * properties of their subtypes. A record owns its format block and one reference on pUnk, and the
 * copy, clear and resize functions keep that true; MediaType wraps them in constructors,
 * assignment and a destructor. A table of known subtypes supplies bit counts and FOURCC codes,
 * from which row and picture sizes are calculated. Header readers check the format type and block
 * size first and give 0 when no header can be read.
 */
#include "filterkit/media_type.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// Returned for a subtype missing from the table, which keeps it apart from the 0 that RGB subtypes
// get.
constexpr DWORD kBlanks = 0x20202020u;

// One row of subtype facts. bits is the average per pixel over all planes, so I420 has 12: 8 for
// luma and 4 for the two quarter-size chroma planes.
struct SubtypeInfo {
  const GUID* sub;
  WORD bits;
  bool fourcc;  // biCompression is the FOURCC (else 0)
  bool rgb, packed, planar, compressed;
};

const SubtypeInfo kSubtypes[] = {
    {&MEDIASUBTYPE_ARGB32, 32, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB32, 32, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB24, 24, false, true, false, false, false},
    {&MEDIASUBTYPE_ARGB1555, 16, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB565, 16, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB555, 16, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB8, 8, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB4, 4, false, true, false, false, false},
    {&MEDIASUBTYPE_RGB1, 1, false, true, false, false, false},
    {&MEDIASUBTYPE_YUY2, 16, true, false, true, false, false},
    {&MEDIASUBTYPE_UYVY, 16, true, false, true, false, false},
    {&MEDIASUBTYPE_YVYU, 16, true, false, true, false, false},
    {&MEDIASUBTYPE_I420, 12, true, false, false, true, false},
    {&MEDIASUBTYPE_IYUV, 12, true, false, false, true, false},
    {&MEDIASUBTYPE_YV12, 12, true, false, false, true, false},
    {&MEDIASUBTYPE_Y12I, 12, true, false, false, true, false},
    {&MEDIASUBTYPE_YVU9, 9, true, false, false, true, false},
    {&MEDIASUBTYPE_VP62, 12, true, false, false, false, true},
    {&MEDIASUBTYPE_ZKT4, 12, true, false, false, false, true},
    {&MEDIASUBTYPE_ZKT5, 12, true, false, false, false, true},
    {&MEDIASUBTYPE_ZKT7, 12, true, false, false, false, true},
};

const SubtypeInfo* find_subtype(const GUID& sub) {
  for (const auto& s : kSubtypes)
    if (*s.sub == sub) return &s;
  return nullptr;
}

// FourccGuid() spells out the same bytes, so the two must stay equal or is_fourcc_guid() would
// reject its results.
constexpr uint8_t kFourccBase[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
}  // namespace

// ----- free functions on records

void set_format_size(AM_MEDIA_TYPE* mt, ULONG cb, bool zero) {
  // A block that already has cb bytes is kept with its contents, and zero affects only a newly
  // allocated one. A cb of 0 just frees the block. If allocation fails, the record is left with a
  // null pointer and a size of 0, so callers test pbFormat.
  if (!mt) return;
  if (mt->pbFormat && (cb == 0 || cb != mt->cbFormat)) {
    CoTaskMemFree(mt->pbFormat);
    mt->pbFormat = nullptr;
    mt->cbFormat = 0;
  }
  if (!mt->pbFormat) mt->cbFormat = 0;
  if (!mt->pbFormat && cb > 0) {
    mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(cb));
    if (mt->pbFormat) {
      if (zero) std::memset(mt->pbFormat, 0, cb);
      mt->cbFormat = cb;
    } else {
      mt->cbFormat = 0;
    }
  }
}

// Frees what the record owns but not the record itself, which may be a local or a MediaType base.
void clear_media_type(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  std::memset(static_cast<void*>(mt), 0, sizeof(AM_MEDIA_TYPE));
}

// The record must come from CoTaskMemAlloc, as those made by MediaType::clone() do.
void destroy_media_type(AM_MEDIA_TYPE** pp) {
  if (!pp) return;
  if (*pp) {
    clear_media_type(*pp);
    CoTaskMemFree(*pp);
  }
  *pp = nullptr;
}

// release_dst tells whether dst holds a valid record whose block and reference are to be released.
// With false its old contents are ignored and overwritten, so it may be uninitialised, but
// anything it owned would leak. If the block cannot be allocated, the copy has none and its
// cbFormat is 0.
void copy_media_type(const AM_MEDIA_TYPE* src, AM_MEDIA_TYPE* dst, bool release_dst) {
  if (!src || !dst || src == dst) return;
  const bool src_block = src->cbFormat != 0 && src->pbFormat != nullptr;
  if (release_dst) {
    // A block of the same size is kept and overwritten below, which saves an allocation.
    if (!src_block || src->cbFormat != dst->cbFormat) clear_media_type(dst);
    // Read after the possible clear, which nulls pUnk, so the old reference is not released twice.
    // It is let go only after the new one is taken, in case both are the same object.
    IUnknown* old_unk = dst->pUnk;
    dst->majortype = src->majortype;
    dst->subtype = src->subtype;
    dst->bFixedSizeSamples = src->bFixedSizeSamples;
    dst->bTemporalCompression = src->bTemporalCompression;
    dst->lSampleSize = src->lSampleSize;
    dst->formattype = src->formattype;
    dst->pUnk = src->pUnk;
    if (dst->pUnk) dst->pUnk->AddRef();
    if (old_unk) old_unk->Release();  // the reference the target held
  } else {
    std::memcpy(static_cast<void*>(dst), src, sizeof(AM_MEDIA_TYPE));
    // The byte copy brought over the source's block pointer; it is dropped so that
    // set_format_size() allocates a new block instead of freeing the source's.
    dst->cbFormat = 0;
    dst->pbFormat = nullptr;
    if (dst->pUnk) dst->pUnk->AddRef();
  }
  if (!release_dst && !src_block) return;
  if (src_block) {
    set_format_size(dst, src->cbFormat, false);
    if (dst->pbFormat) std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    set_format_size(dst, 0, false);
  }
}

bool is_partially_specified(const AM_MEDIA_TYPE* mt) {
  return mt && (mt->majortype == GUID_NULL || mt->subtype == GUID_NULL || mt->formattype == GUID_NULL);
}

bool is_video_format(const AM_MEDIA_TYPE* mt) {
  if (!mt) return false;
  const GUID& f = mt->formattype;
  return f == FORMAT_VideoInfo || f == FORMAT_VideoInfo2 || f == FORMAT_MPEGVideo || f == FORMAT_MPEG2Video;
}

namespace {
// The MPEG-2 format block begins with a VIDEOINFOHEADER2 and the MPEG-1 block with a
// VIDEOINFOHEADER, so two layouts cover all four formats.
bool is_info2(const AM_MEDIA_TYPE* mt) {
  return mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_MPEG2Video;
}
}  // namespace

// The accessors below cast without checking, so this test comes before any header field is read.
bool has_video_header(const AM_MEDIA_TYPE* mt) {
  if (!is_video_format(mt) || !mt->pbFormat) return false;
  return mt->cbFormat >= (is_info2(mt) ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER));
}

// Checks neither format type nor size; a non-null result says only that there is a block.
VIDEOINFOHEADER* video_info_header(const AM_MEDIA_TYPE* mt) {
  return mt ? reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat) : nullptr;
}
VIDEOINFOHEADER2* video_info_header2(const AM_MEDIA_TYPE* mt) {
  return mt ? reinterpret_cast<VIDEOINFOHEADER2*>(mt->pbFormat) : nullptr;
}
BITMAPINFOHEADER* bitmap_info_header(const AM_MEDIA_TYPE* mt) {
  if (!has_video_header(mt)) return nullptr;
  return is_info2(mt) ? &video_info_header2(mt)->bmiHeader : &video_info_header(mt)->bmiHeader;
}
// The last two bytes, cbSize, may be absent: a 16-byte PCM block is accepted, and cbSize must then
// not be read. The format type is left to the caller.
WAVEFORMATEX* wave_format(const AM_MEDIA_TYPE* mt) {
  if (!mt || !mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX) - 2) return nullptr;
  return reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
}

namespace {
// Header fields shared by both header layouts, read without assuming alignment.
struct VideoFields {
  RECT target;
  DWORD bitrate;
  REFERENCE_TIME avg;
  LONG width, height;
};
bool read_fields(const AM_MEDIA_TYPE* mt, VideoFields* f) {
  if (!has_video_header(mt)) return false;
  if (is_info2(mt)) {
    const VIDEOINFOHEADER2* h = video_info_header2(mt);
    f->target = h->rcTarget, f->bitrate = h->dwBitRate, f->avg = h->AvgTimePerFrame;
    f->width = h->bmiHeader.biWidth, f->height = h->bmiHeader.biHeight;
  } else {
    const VIDEOINFOHEADER* h = video_info_header(mt);
    f->target = h->rcTarget, f->bitrate = h->dwBitRate, f->avg = h->AvgTimePerFrame;
    f->width = h->bmiHeader.biWidth, f->height = h->bmiHeader.biHeight;
  }
  return true;
}
// A target rectangle's extent as a size: one the LONG range cannot hold, or whose magnitude
// it cannot hold (the most negative value), is no size (0), as an unreadable header is.
LONG TargetExtent(int64_t d) { return d > INT32_MIN && d <= INT32_MAX ? static_cast<LONG>(d) : 0; }
}  // namespace

// The target rectangle takes precedence over the bitmap: a biWidth of 768 with a target from 0 to
// 720 gives 720. The subtraction is done in 64 bits because two LONG edges can differ by more than
// a LONG holds.
LONG video_width(const AM_MEDIA_TYPE* mt) {
  VideoFields f{};
  if (!read_fields(mt, &f)) return 0;
  int64_t d = static_cast<int64_t>(f.target.right) - f.target.left;
  return d != 0 ? TargetExtent(d) : f.width;
}

LONG video_height(const AM_MEDIA_TYPE* mt) {
  VideoFields f{};
  if (!read_fields(mt, &f)) return 0;
  int64_t d = static_cast<int64_t>(f.target.bottom) - f.target.top;
  if (d != 0) return TargetExtent(d);
  // A negative biHeight marks a top-down picture, so the sign is dropped; INT32_MIN has no
  // positive counterpart in a LONG.
  return f.height == INT32_MIN ? 0 : std::abs(f.height);
}

REFERENCE_TIME avg_time_per_frame(const AM_MEDIA_TYPE* mt) {
  VideoFields f{};
  return read_fields(mt, &f) ? f.avg : 0;
}

DWORD video_bit_rate(const AM_MEDIA_TYPE* mt) {
  VideoFields f{};
  return read_fields(mt, &f) ? f.bitrate : 0;
}

// Uses biWidth rather than the target width, because rows in memory are as long as the bitmap is
// wide.
LONG media_type_row_bytes(const AM_MEDIA_TYPE* mt) {
  VideoFields f{};
  if (!read_fields(mt, &f)) return 0;
  return row_bytes(mt->subtype, f.width);
}

// The size is calculated only when the block is exactly one header long; for other blocks the
// record's own lSampleSize is taken. RGB24 at 640x480 gives 1920 * 480 = 921600. A negative
// product or one beyond the LONG range gives 0.
LONG video_sample_size(const AM_MEDIA_TYPE* mt) {
  if (!mt) return 0;
  if ((mt->formattype == FORMAT_VideoInfo && mt->pbFormat && mt->cbFormat == sizeof(VIDEOINFOHEADER)) ||
      (mt->formattype == FORMAT_VideoInfo2 && mt->pbFormat && mt->cbFormat == sizeof(VIDEOINFOHEADER2))) {
    int64_t n = static_cast<int64_t>(media_type_row_bytes(mt)) * video_height(mt);
    return (n < 0 || n > INT32_MAX) ? 0 : static_cast<LONG>(n);
  }
  return static_cast<LONG>(mt->lSampleSize);
}

// ----- subtypes

bool is_compressed_subtype(GUID sub) {
  if (const SubtypeInfo* s = find_subtype(sub)) return s->compressed;
  // An unknown subtype counts as compressed, apart from PCM and the null GUID, so set() marks its
  // samples as varying in size.
  return !(sub == MEDIASUBTYPE_PCM || sub == GUID_NULL);
}
bool is_rgb_subtype(GUID sub) {
  const SubtypeInfo* s = find_subtype(sub);
  return s && s->rgb;
}
bool is_packed_yuv(GUID sub) {
  const SubtypeInfo* s = find_subtype(sub);
  return s && s->packed;
}
bool is_planar_yuv(GUID sub) {
  const SubtypeInfo* s = find_subtype(sub);
  return s && s->planar;
}
// YUV and compressed subtypes yield the first field of their GUID, which is their FOURCC; RGB
// yields 0.
DWORD subtype_fourcc(GUID sub) {
  const SubtypeInfo* s = find_subtype(sub);
  if (!s) return kBlanks;
  return s->fourcc ? s->sub->Data1 : 0;
}
WORD subtype_bit_count(GUID sub) {
  const SubtypeInfo* s = find_subtype(sub);
  return s ? s->bits : 0;
}
// RGB rows are padded to four bytes and others to whole bytes. For planar formats the result is an
// average over the planes, not the luma stride: I420 at width 640 gives 960, and 960 * 480 is the
// whole 640x480 picture.
LONG row_bytes(GUID sub, LONG width) {
  return row_bytes_of(is_rgb_subtype(sub) ? 0 : 1, width, subtype_bit_count(sub));
}
// At width 5 and 24 bits the row has 120 bits: 15 bytes when byte aligned, 16 when padded to 32
// bits. An unknown subtype has a bit count of 0 and so a row of 0 bytes.
LONG row_bytes_of(int byte_aligned, LONG width, LONG bit_count) {
  int64_t bits = static_cast<int64_t>(width) * bit_count;
  int64_t r = byte_aligned ? (bits + 7) / 8 : ((bits + 31) / 32) * 4;
  return (r > INT32_MAX || r < INT32_MIN) ? 0 : static_cast<LONG>(r);
}

// Reads exactly four characters, with no terminator needed; the first becomes the lowest byte of
// Data1 on a little-endian machine.
GUID* fourcc_guid_from_chars(GUID* out, const char chars[4]) {
  if (!out) return out;
  std::memcpy(&out->Data1, chars, 4);
  out->Data2 = 0x0000;
  out->Data3 = 0x0010;
  std::memcpy(out->Data4, kFourccBase, 8);
  return out;
}

GUID FourccGuid(DWORD code) {
  GUID g{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  return g;
}

// Data1 is not examined, so wave subtypes such as MEDIASUBTYPE_PCM, which carry a format tag
// there, pass too.
bool is_fourcc_guid(const GUID& g) {
  return g.Data2 == 0x0000 && g.Data3 == 0x0010 && std::memcmp(g.Data4, kFourccBase, 8) == 0;
}

// ----- MediaType

MediaType::MediaType() : AM_MEDIA_TYPE{} {}

MediaType::MediaType(const GUID& major, const GUID& sub, const GUID& format, ULONG cb_format, bool zero_format)
    : AM_MEDIA_TYPE{} {
  set(major, sub, format, cb_format, zero_format);
}

MediaType::MediaType(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg) : AM_MEDIA_TYPE{} {
  set_video(sub, width, height, avg);
}

MediaType::MediaType(const AM_MEDIA_TYPE& src) : AM_MEDIA_TYPE{} { copy_media_type(&src, this, false); }
// Needed beside the constructor above: the implicit copy constructor would share pbFormat, and
// both destructors would free it.
MediaType::MediaType(const MediaType& src) : AM_MEDIA_TYPE{} { copy_media_type(&src, this, false); }

MediaType& MediaType::operator=(const AM_MEDIA_TYPE& src) {
  if (&src != this) copy_media_type(&src, this, true);
  return *this;
}
MediaType& MediaType::operator=(const MediaType& src) {
  if (&src != this) copy_media_type(&src, this, true);
  return *this;
}

MediaType::~MediaType() { clear_media_type(this); }

// Compares the three GUIDs and the format block byte by byte. Sample size, the two sample flags
// and pUnk are not considered, so equal types may differ in them.
bool MediaType::operator==(const AM_MEDIA_TYPE& o) const {
  if (&o == this) return true;
  if (majortype != o.majortype || subtype != o.subtype || formattype != o.formattype || cbFormat != o.cbFormat)
    return false;
  if (cbFormat == 0) return true;
  if (!pbFormat || !o.pbFormat) return pbFormat == o.pbFormat;
  return std::memcmp(pbFormat, o.pbFormat, cbFormat) == 0;
}

void MediaType::set(const GUID& major, const GUID& sub, const GUID& format, ULONG cb_format, bool zero_format) {
  majortype = major;
  subtype = sub;
  formattype = format;
  // The flags follow from the subtype, so a caller wanting other values sets them after this call.
  // lSampleSize is left as it was.
  bTemporalCompression = is_compressed_subtype(sub) ? TRUE : FALSE;
  bFixedSizeSamples = bTemporalCompression ? FALSE : TRUE;
  set_format_size(this, cb_format, zero_format);
  // Only a plain VideoInfo block has its bitmap header started here; with other format types the
  // caller fills it in.
  if (pbFormat && formattype == FORMAT_VideoInfo && cbFormat >= sizeof(VIDEOINFOHEADER)) {
    BITMAPINFOHEADER& b = video_info_header(this)->bmiHeader;
    b.biSize = sizeof(BITMAPINFOHEADER);
    b.biCompression = subtype_fourcc(sub);
    b.biBitCount = subtype_bit_count(sub);
  }
}

void MediaType::set_video(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg) {
  set(MEDIATYPE_Video, sub, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true);
  if (!pbFormat) {
    lSampleSize = 0;
    return;
  }
  VIDEOINFOHEADER* v = video_info_header(this);
  v->AvgTimePerFrame = avg;
  BITMAPINFOHEADER& b = v->bmiHeader;
  b.biSize = sizeof(BITMAPINFOHEADER);
  b.biWidth = width;
  b.biHeight = height;
  b.biPlanes = 1;
  b.biBitCount = subtype_bit_count(sub);
  b.biCompression = subtype_fourcc(sub);
  // Must come after the width, height and bit count are set, since video_sample_size() reads the
  // dimensions back from the block. YUY2 at 640x480 gives 1280 * 480 = 614400.
  b.biSizeImage = static_cast<DWORD>(video_sample_size(this));
  lSampleSize = b.biSizeImage;
}

// The caller owns the result and frees it with destroy_media_type(); *out is null if the record
// cannot be allocated.
void MediaType::clone(AM_MEDIA_TYPE** out, bool release_target) const {
  if (!out) return;
  // The whole platform record (88 bytes on 64-bit), zeroed so that a copy with
  // release_target starts from an empty record.
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  *out = p;
  if (!p) return;
  std::memset(static_cast<void*>(p), 0, sizeof(AM_MEDIA_TYPE));
  copy_media_type(this, p, release_target);
}

// This object is the pattern: its null GUIDs match anything, while a null GUID in o matches only a
// null one here. The two VideoInfo formats count as equal, and the format blocks are not compared.
bool MediaType::matches_partial(const AM_MEDIA_TYPE& o) const {
  if (majortype != GUID_NULL && majortype != o.majortype) return false;
  if (subtype != GUID_NULL && subtype != o.subtype) return false;
  if (formattype != GUID_NULL) {
    auto vi = [](const GUID& g) { return g == FORMAT_VideoInfo || g == FORMAT_VideoInfo2; };
    if (formattype != o.formattype && !(vi(formattype) && vi(o.formattype))) return false;
  }
  return true;
}
