/*
 * Implements five video filters: a cropper, a converter from RGB or packed YUV to planar 4:2:0, a
 * deinterlacer, a resizer and a converter from planar 4:2:0 to a range of output formats. Each one
 * lists its input subtypes, proposes an output type from the connected input, vets a pair of types
 * in check_transform and then handles one frame per transform call. Settings that shape the output
 * type go through change_output_setting, which holds the filter's mutex and refuses once the
 * output is connected. A transform first adopts the type carried by the output sample, then reads
 * the pin types, compares the bytes it needs with both buffers, converts, and ends with
 * finish_output_sample.
 */
#include "filterkit/filters.h"

#include <cstring>

#include "filterkit/diagnostics.h"
#include "filterkit/yv12_converters.h"

namespace vtl::filterkit {

namespace {

// These entries name a subtype and a format block size but no picture size, so they suit lists
// built before the dimensions are known. List order follows the order of the pointers given.
void add_video_types(MediaTypeList* out, std::initializer_list<const GUID*> subs) {
  for (const GUID* s : subs) out->emplace_back(MEDIATYPE_Video, *s, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true);
}

// A negative size becomes 0, so fits() then refuses a frame that needs even one byte.
LONG sample_size(IMediaSample* s) {
  LONG n = s->GetSize();
  return n < 0 ? 0 : n;
}

// A failed GetPointer becomes null, which the transforms answer with E_UNEXPECTED.
BYTE* sample_data(IMediaSample* s) {
  BYTE* p = nullptr;
  return SUCCEEDED(s->GetPointer(&p)) ? p : nullptr;
}

// The need is passed in 64 bits so that width times height products can be compared before
// anything narrows them. A negative need, as from a negative dimension, is refused instead of
// passing as small.
bool fits(int64_t needed, LONG have) { return needed >= 0 && needed <= have; }

// The start of a converter's transform: refused while stopped; the type the output sample
// carries is adopted; then both connection types, the output sample's size and both buffers
// (E_UNEXPECTED when either sample has none).
struct Frame {
  // Must be tested before the other members are used: on failure one or both buffers are null, and
  // while stopped the size is 0 as well.
  HRESULT hr;
  // Both types are references to what the pins hold, not copies, so a Frame is only good for the
  // duration of one transform call.
  const MediaType& it;
  const MediaType& ot;
  LONG size;
  BYTE* src;
  BYTE* dst;
};

Frame open_frame(VideoFilter& f, IMediaSample* in, IMediaSample* out) {
  const MediaType& it = f.input().connection_type();
  const MediaType& ot = f.output().connection_type();
  if (f.stopped()) return {VFW_E_WRONG_STATE, it, ot, 0, nullptr, nullptr};
  // Has to come before video_sample_size and before a caller reads ot: the sample may carry a new
  // type with another row width or height, and the sizes must describe the buffer that is about to
  // be written.
  f.adopt_output_sample_type(out);
  BYTE* src = sample_data(in);
  BYTE* dst = sample_data(out);
  return {src && dst ? S_OK : E_UNEXPECTED, it, ot, video_sample_size(&ot), src, dst};
}

// The subtype answers of the two YV12 filters' control interfaces.
HRESULT input_subtype(VideoFilter& f, GUID* sub) {
  // An unconnected input answers GUID_NULL with S_OK, so a caller tells the two cases apart by the
  // value and not by the HRESULT.
  if (!sub) return E_POINTER;
  *sub = f.input().is_connected() ? f.input().connection_type().subtype : GUID_NULL;
  return S_OK;
}

HRESULT output_media_types(VideoFilter& f, MediaTypeList* list) {
  if (!list) return E_POINTER;
  MutexGuard g(f.mutex());  // the list is rebuilt under the mutex; copy it consistently
  *list = f.output().media_types();
  return S_OK;
}

// A control-interface change of a setting that shapes the output types, under the mutex:
// refused while the output is connected. `apply` checks and stores the value and answers S_OK
// when it changed (the output's type list is rebuilt and the settings marked dirty), S_FALSE
// when it did not, or a failure that is passed on.
template <class Apply>
HRESULT change_output_setting(VideoFilter& f, Apply apply) {
  // Held across the connection test, the store and the list rebuild, so that a connection made
  // under the same mutex, as in connect_output, cannot slip in between and see a new setting with
  // an old type list.
  MutexGuard g(f.mutex());
  if (f.output().is_connected()) return E_UNEXPECTED;
  const HRESULT hr = apply();
  // S_FALSE ends here as S_OK: setting the value already in force is a success for the caller, but
  // it neither rebuilds the type list nor marks the settings dirty.
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
  f.output().update_media_types(false);
  f.set_dirty(true);
  return S_OK;
}

// The pointer refers to the filter's own member. It is read and written only inside the callback,
// and therefore under the mutex and with the output unconnected.
HRESULT choose_output_subtype(VideoFilter& f, GUID* current, GUID sub) {
  return change_output_setting(f, [&]() -> HRESULT {
    if (sub == *current) return S_FALSE;
    *current = sub;
    return S_OK;
  });
}

}  // namespace

// ===================================================================== subtype choice

template <class Control>
HRESULT SubtypeFilter<Control>::get_input_subtype(GUID* sub) {
  return input_subtype(*this, sub);
}

template <class Control>
HRESULT SubtypeFilter<Control>::get_media_types(MediaTypeList* list) {
  return output_media_types(*this, list);
}

template <class Control>
HRESULT SubtypeFilter<Control>::get_output_subtype(GUID* sub) {
  if (!sub) return E_POINTER;
  *sub = subtype_;
  return S_OK;
}

template <class Control>
HRESULT SubtypeFilter<Control>::set_output_subtype(GUID sub) {
  return choose_output_subtype(*this, &subtype_, sub);
}

// The member bodies above are visible only in this source file, so every control interface used
// with SubtypeFilter needs an explicit instantiation here; without it the other users would fail
// to link.
template class SubtypeFilter<IYUV12>;
template class SubtypeFilter<IYUV12Conversion>;

// ===================================================================== crop

FilterCrop::FilterCrop(LONG* module_counter, IUnknown* outer) : VideoFilter(module_counter, outer) { init_pins(); }

// The order is left, top, right, bottom, and the caller's array must have room for the whole of
// margins_.
HRESULT FilterCrop::get_crop(LONG* m) {
  if (!m) return E_POINTER;
  std::memcpy(m, margins_, sizeof margins_);
  return S_OK;
}

// Only the sign is checked here. Whether the margins suit the subtype and leave any picture
// depends on the input type, so check_transform decides that when types are negotiated.
HRESULT FilterCrop::set_crop(LONG left, LONG top, LONG right, LONG bottom) {
  return change_output_setting(*this, [&]() -> HRESULT {
    // Negative margins would make the copy start outside the input picture.
    if (left < 0 || top < 0 || right < 0 || bottom < 0) return E_INVALIDARG;
    if (margins_[0] == left && margins_[1] == top && margins_[2] == right && margins_[3] == bottom) return S_FALSE;
    margins_[0] = left, margins_[1] = top, margins_[2] = right, margins_[3] = bottom;
    return S_OK;
  });
}

void FilterCrop::input_types(MediaTypeList* out) {
  add_video_types(out, {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV, &MEDIASUBTYPE_YUY2,
                        &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YVYU, &MEDIASUBTYPE_YVU9, &MEDIASUBTYPE_RGB24,
                        &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB565,
                        &MEDIASUBTYPE_ARGB1555, &MEDIASUBTYPE_RGB8, &MEDIASUBTYPE_RGB4, &MEDIASUBTYPE_RGB1});
}

// For a 720 by 576 input and margins of 8 left, 0 top, 8 right and 16 bottom, the proposal is 704
// by 560. Margins that leave nothing are not caught here but in check_transform.
void FilterCrop::output_proposal(MediaType* out) {
  const MediaType& in = input().connection_type();
  out->set_video(in.subtype, video_width(&in) - margins_[2] - margins_[0],
                 video_height(&in) - margins_[3] - margins_[1], avg_time_per_frame(&in));
}

bool FilterCrop::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  if (!input().check_media_type(in) || !output().check_media_type(out)) return false;
  if (in->subtype != out->subtype) return false;
  const LONG l = margins_[0], t = margins_[1], r = margins_[2], b = margins_[3];
  // In packed 4:2:2 two horizontal neighbours share one pair of chroma samples, so a cut may not
  // split a pair. Each row has its own chroma, which is why top and bottom may be odd.
  if (is_packed_yuv(in->subtype)) {
    if ((l & 1) || (r & 1)) return false;
  } else if (in->subtype == MEDIASUBTYPE_YVU9) {
    // One YVU9 chroma sample covers 4 by 4 pixels. ORing the margins lets one mask test them all:
    // a single margin of 6 leaves bit 1 set and is refused. This test must precede the planar one,
    // whose rule is weaker.
    if ((l | t | r | b) & 3) return false;
  } else if (is_planar_yuv(in->subtype)) {
    // With 4:2:0 chroma halved in both directions, an odd margin such as 3 would have to start the
    // chroma copy at sample 1.5.
    if ((l | t | r | b) & 1) return false;
  }
  // The output picture must be exactly the input minus the margins, so that the copy
  // stays inside both pictures.
  int64_t w = static_cast<int64_t>(video_width(in)) - l - r;
  // Width and height are worked out in 64 bits, so that huge margins give a negative size, caught
  // below, instead of wrapping into a plausible one.
  int64_t h = static_cast<int64_t>(video_height(in)) - t - b;
  if (l < 0 || t < 0 || r < 0 || b < 0 || w <= 0 || h <= 0) return false;
  return video_width(out) == w && video_height(out) == h;
}

HRESULT FilterCrop::transform(IMediaSample* in, IMediaSample* out) {
  const auto [hr, it, ot, size, src, dst] = open_frame(*this, in, out);
  if (hr != S_OK) return hr;
  const BITMAPINFOHEADER* ib = bitmap_info_header(&it);
  const BITMAPINFOHEADER* ob = bitmap_info_header(&ot);
  if (!ib || !ob) return E_UNEXPECTED;
  const LONG l = margins_[0], t = margins_[1];
  // The copied size comes from the input type and the margins, while the row strides further down
  // come from each type. That lets the output rows be wider than the picture copied into them.
  const int64_t w = static_cast<int64_t>(video_width(&it)) - margins_[2] - l;
  const int64_t h = static_cast<int64_t>(video_height(&it)) - margins_[3] - t;
  if (w <= 0 || h <= 0 || l < 0 || t < 0) return VFW_E_TYPE_NOT_ACCEPTED;
  const LONG in_size = sample_size(in), out_size = sample_size(out);
  const GUID sub = it.subtype;
  if (is_rgb_subtype(sub) || is_packed_yuv(sub)) {
    const int64_t ss = media_type_row_bytes(&it), ds = media_type_row_bytes(&ot);
    // Converts pixels to bytes: at 24 bits a left margin of 10 skips 30 bytes, and a width of 100
    // copies 300 bytes per row.
    const int64_t off = static_cast<int64_t>(ib->biBitCount) * l / 8;
    const int64_t n = static_cast<int64_t>(ob->biBitCount) * w / 8;
    // The source must hold t + h full rows; those in the bottom margin are never read and need not
    // fit. The row tests keep a copy from running on into the next row on either side.
    if (off + n > ss || n > ds || !fits((t + h) * ss, in_size) || !fits(h * ds, out_size)) return VFW_E_BUFFER_OVERFLOW;
    const BYTE* s = src + t * ss + off;
    for (int64_t r = 0; r < h; ++r) std::memcpy(dst + r * ds, s + r * ss, static_cast<size_t>(n));
  } else if (is_planar_yuv(sub)) {
    // The factor by which chroma is smaller than luma, in each direction. Plane widths, heights
    // and the margins inside the chroma planes are all divided by it.
    const int64_t f = sub == MEDIASUBTYPE_YVU9 ? 4 : 2;
    // For planar data biWidth doubles as the luma row stride. When ow is larger than w, only the
    // first w bytes of each output row are written and the rest is left alone.
    const int64_t iw = ib->biWidth, ow = ob->biWidth, ih = video_height(&it);
    const int64_t ics = iw / f, ocs = ow / f, ich = ih / f, och = h / f;
    if (iw <= 0 || ow < w || l + w > iw || t + h > ih) return VFW_E_BUFFER_OVERFLOW;
    if (!fits(iw * ih + 2 * ics * ich, in_size) || !fits(ow * h + 2 * ocs * och, out_size))
      return VFW_E_BUFFER_OVERFLOW;
    for (int64_t r = 0; r < h; ++r) std::memcpy(dst + r * ow, src + (t + r) * iw + l, static_cast<size_t>(w));
    // The input chroma begins after all ih luma rows, cropped or not, whereas the output chroma
    // begins after only h rows.
    const BYTE* sp = src + iw * ih;
    BYTE* dp = dst + ow * h;
    // The planes are copied in stored order without asking which is U and which is V, since
    // check_transform demands equal subtypes. For a 720 wide YV12 input with margins 16 left and 8
    // top, the chroma copy starts at row 4, byte 8, with a stride of 360.
    for (int plane = 0; plane < 2; ++plane) {
      for (int64_t r = 0; r < och; ++r)
        std::memcpy(dp + r * ocs, sp + (t / f + r) * ics + l / f, static_cast<size_t>(w / f));
      sp += ics * ich;
      dp += ocs * och;
    }
  }
  finish_output_sample(in, out, size);
  return S_OK;
}

// ===================================================================== packed to YV12

FilterYUV12::FilterYUV12(LONG* module_counter, IUnknown* outer)
    : SubtypeFilter(module_counter, outer, MEDIASUBTYPE_YV12) {
  log_.open("YUV12.txt", L"YUV12", true);
  // transform picks its routines from to_yv12_converters, so the table has to be filled before the
  // first frame arrives.
  install_to_yv12_converters();
  init_pins();
}

void FilterYUV12::input_types(MediaTypeList* out) {
  add_video_types(
      out, {&MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YVYU});
}

// There are three cases. With both pins connected, only the type in use is listed; with no input,
// or for the initial list, the subtypes come without dimensions; with just the input connected,
// each subtype carries the input's size and frame time. The order of the tests matters, because
// initial wins even when the input is connected.
void FilterYUV12::output_types(bool initial, MediaTypeList* out) {
  if (!initial && input().is_connected() && output().is_connected()) {
    out->push_back(output().connection_type());
    return;
  }
  if (initial || !input().is_connected()) {
    add_video_types(out, {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV});
    return;
  }
  const MediaType& in = input().connection_type();
  for (const GUID* s : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV})
    out->emplace_back(*s, video_width(&in), video_height(&in), avg_time_per_frame(&in));
}

void FilterYUV12::output_proposal(MediaType* out) {
  const MediaType& in = input().connection_type();
  out->set_video(subtype_, video_width(&in), video_height(&in), avg_time_per_frame(&in));
}

// Subtypes are deliberately not compared, as changing the subtype is the filter's task; only the
// picture size has to stay the same.
bool FilterYUV12::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  return input().check_media_type(in) && output().check_media_type(out) && video_width(in) == video_width(out) &&
         video_height(in) == video_height(out);
}

HRESULT FilterYUV12::transform(IMediaSample* in, IMediaSample* out) {
  const auto [hr, it, ot, size, src, dst] = open_frame(*this, in, out);
  if (hr != S_OK) return hr;
  const BITMAPINFOHEADER* ib = bitmap_info_header(&it);
  if (!ib) return E_UNEXPECTED;
  const int32_t w = video_width(&it), h = video_height(&it);
  // Each chroma plane has half the width and half the height, rounded down. A 720 by 576 picture
  // needs 414720 luma bytes and twice 103680 chroma bytes, 622080 in total.
  const int64_t luma = static_cast<int64_t>(w) * h, chroma = static_cast<int64_t>(w / 2) * (h / 2);
  if (w <= 0 || h <= 0 || !fits(luma + 2 * chroma, sample_size(out))) return VFW_E_BUFFER_OVERFLOW;
  BYTE* y = dst;
  BYTE* first = dst + luma;
  BYTE* second = first + chroma;
  // YV12 stores V before U, I420 and IYUV store U before V. Naming the planes once here lets the
  // conversion calls below ignore the output subtype.
  BYTE* u = ot.subtype == MEDIASUBTYPE_YV12 ? second : first;
  BYTE* v = ot.subtype == MEDIASUBTYPE_YV12 ? first : second;
  const GUID sub = it.subtype;
  if (is_rgb_subtype(sub)) {
    // The source stride includes any row padding, so it may exceed the pixel bytes; it must not be
    // smaller than w pixels of 3 or 4 bytes, or the converter would read past the row.
    const int32_t ss = row_bytes_of(static_cast<int>(ib->biCompression), w, ib->biBitCount);
    if (!fits(static_cast<int64_t>(ss) * h, sample_size(in)) || ss < w * (ib->biBitCount == 32 ? 4 : 3))
      return VFW_E_BUFFER_OVERFLOW;
    int32_t ys = w;
    if (ib->biHeight > 0) {  // bottom-up: write the rows upright
      // Each plane pointer moves to its last row and the luma stride turns negative. For a 4 by 4
      // picture y advances by 12 and u and v by 2, and ys is -4. No chroma stride is passed, so
      // the converter has only ys to derive it from.
      y += luma - w;
      u += static_cast<int64_t>(h / 2 - 1) * (w / 2);
      v += static_cast<int64_t>(h / 2 - 1) * (w / 2);
      ys = -w;
    }
    // input_types offers only RGB24 and RGB32, so a bit count other than 32 means 24 here.
    ToYv12Converter fn = ib->biBitCount == 32 ? to_yv12_converters.rgb32.load() : to_yv12_converters.rgb24.load();
    fn(src, w, h, y, u, v, ss, ys);
  } else if (is_packed_yuv(sub)) {
    // Packed 4:2:2 takes two bytes per pixel, and the rows are read as lying back to back without
    // padding.
    const int32_t ss = w * 2;
    if (!fits(static_cast<int64_t>(ss) * h, sample_size(in))) return VFW_E_BUFFER_OVERFLOW;
    // The vector routines convert whole groups of 8 pixels; other widths use the plain ones.
    const bool whole = (w % 8) == 0;
    if (sub == MEDIASUBTYPE_UYVY) {
      (whole ? to_yv12_converters.uyvy.load() : &uyvy_to_yv12_c)(src, w, h, y, u, v, ss, w);
    } else {
      ToYv12Converter fn = whole ? to_yv12_converters.yuy2.load() : &yuy2_to_yv12_c;
      // YVYU is YUY2 with U and V exchanged, so the same routine serves both once the two
      // destination planes are swapped.
      if (sub == MEDIASUBTYPE_YVYU)
        fn(src, w, h, y, v, u, ss, w);
      else
        fn(src, w, h, y, u, v, ss, w);
    }
  }
  finish_output_sample(in, out, size);
  return S_OK;
}

// ===================================================================== deinterlace

FilterDeinterlace::FilterDeinterlace(LONG* module_counter, IUnknown* outer) : VideoFilter(module_counter, outer) {
  log_.open("Deinterlace.txt", L"Deinterlace", false);
  init_pins();
}

HRESULT FilterDeinterlace::get_mode(LONG* mode) {
  if (!mode) return E_POINTER;
  *mode = mode_;
  return S_OK;
}

HRESULT FilterDeinterlace::set_mode(LONG mode) {
  return change_output_setting(*this, [&]() -> HRESULT {
    if (mode == mode_) return S_FALSE;
    mode_ = mode;
    return S_OK;
  });
}

void FilterDeinterlace::input_types(MediaTypeList* out) {
  add_video_types(out,
                  {&MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YVYU, &MEDIASUBTYPE_YVU9, &MEDIASUBTYPE_RGB24,
                   &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB565,
                   &MEDIASUBTYPE_ARGB1555, &MEDIASUBTYPE_RGB8, &MEDIASUBTYPE_RGB4, &MEDIASUBTYPE_RGB1});
}

// Blending changes neither subtype nor size, so the input type can be offered unchanged, format
// block included.
void FilterDeinterlace::output_proposal(MediaType* out) { *out = input().connection_type(); }

// Besides equal subtypes and sizes the height must be even, because an odd one would give the two
// interlaced fields different numbers of rows.
bool FilterDeinterlace::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  return input().check_media_type(in) && output().check_media_type(out) && in->subtype == out->subtype &&
         video_width(in) == video_width(out) && video_height(in) == video_height(out) && (video_height(in) & 1) == 0;
}

HRESULT FilterDeinterlace::transform(IMediaSample* in, IMediaSample* out) {
  const auto [hr, it, ot, size, src, dst] = open_frame(*this, in, out);
  if (hr != S_OK) return hr;
  const int32_t w = video_width(&it), h = video_height(&it);
  const GUID sub = it.subtype;
  if (is_rgb_subtype(sub) || is_packed_yuv(sub)) {
    // rb is the part of a row that carries pixels, ss and ds are the full strides. The strides may
    // differ from each other, but each must hold at least rb bytes.
    const int32_t rb = row_bytes(sub, w), ss = media_type_row_bytes(&it), ds = media_type_row_bytes(&ot);
    if (rb > ss || rb > ds || !fits(static_cast<int64_t>(ss) * h, sample_size(in)) ||
        !fits(static_cast<int64_t>(ds) * h, sample_size(out)))
      return VFW_E_BUFFER_OVERFLOW;
    deinterlace_blend(src, dst, rb, h, ss, ds);
  } else if (is_planar_yuv(sub)) {
    // Planes packed one after the other; YVU9 chroma planes are a quarter of the size.
    const int32_t f = sub == MEDIASUBTYPE_YVU9 ? 4 : 2;
    // For YVU9 at 320 by 240 the chroma planes are 80 by 60, so total is 76800 + 2 * 4800 = 86400
    // bytes. The same layout is assumed for both buffers.
    const int64_t cw = w / f, ch = h / f, total = static_cast<int64_t>(w) * h + 2 * cw * ch;
    if (!fits(total, sample_size(in)) || !fits(total, sample_size(out))) return VFW_E_BUFFER_OVERFLOW;
    // Each plane gets its own call because its rows have their own length; one pass over the whole
    // buffer would blend the last luma rows with chroma.
    deinterlace_blend(src, dst, w, h, w, w);
    const int64_t luma = static_cast<int64_t>(w) * h;
    deinterlace_blend(src + luma, dst + luma, static_cast<int32_t>(cw), static_cast<int32_t>(ch),
                      static_cast<int32_t>(cw), static_cast<int32_t>(cw));
    deinterlace_blend(src + luma + cw * ch, dst + luma + cw * ch, static_cast<int32_t>(cw), static_cast<int32_t>(ch),
                      static_cast<int32_t>(cw), static_cast<int32_t>(cw));
  }
  finish_output_sample(in, out, size, Flags::kCopyFromInput);
  return S_OK;
}

// ===================================================================== resize

FilterResize::FilterResize(LONG* module_counter, IUnknown* outer) : VideoFilter(module_counter, outer) { init_pins(); }

FilterResize::~FilterResize() {
  // A graph stops its filters first; free the scalers anyway rather than leak them.
  pp_scaler_destroy(&luma_);
  pp_scaler_destroy(&chroma_);
}

// Answers 0 by 0 with S_OK while the input is unconnected, so zero means unknown and not an error.
HRESULT FilterResize::get_input_size(LONG* w, LONG* h) {
  if (!w || !h) return E_POINTER;
  if (input().is_connected()) {
    *w = video_width(&input().connection_type());
    *h = video_height(&input().connection_type());
  } else {
    *w = *h = 0;
  }
  return S_OK;
}

// Returns the configured size, not the effective one: a zero here means that the output follows
// the input, as target_size resolves it.
HRESULT FilterResize::get_size(LONG* w, LONG* h) {
  if (!w || !h) return E_POINTER;
  *w = width_;
  *h = height_;
  return S_OK;
}

// A zero in either value selects the input size for both, so 640 by 0 does not keep the aspect
// ratio but turns scaling off. Sign and parity are left to check_transform, since the parity rule
// depends on the subtype.
HRESULT FilterResize::set_size(LONG w, LONG h) {
  return change_output_setting(*this, [&]() -> HRESULT {
    if (w == width_ && h == height_) return S_FALSE;
    width_ = w;
    height_ = h;
    return S_OK;
  });
}

HRESULT FilterResize::get_flag(BYTE* flag) {
  if (!flag) return E_POINTER;
  *flag = flag_;
  return S_OK;
}

// Only the low byte is kept, so 256 is stored as 0 and 511 as 255. Unlike the size, this value
// does not enter the output types and can be set while the output is connected.
HRESULT FilterResize::set_flag(LONG value) {
  flag_ = static_cast<BYTE>(value & 0xFF);
  return S_OK;
}

// The stored form is nine bytes: width, height, then the one-byte flag, in the order Save writes
// them. The values go through locals so that a failing Read leaves all three members as they were
// instead of mixing old and new.
HRESULT FilterResize::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex());
  LONG w = 0, h = 0;
  BYTE f = 0;
  ULONG n = 0;
  HRESULT hr = stream->Read(&w, 4, &n);
  if (SUCCEEDED(hr)) hr = stream->Read(&h, 4, &n);
  if (SUCCEEDED(hr)) hr = stream->Read(&f, 1, &n);
  if (SUCCEEDED(hr)) {
    width_ = w, height_ = h, flag_ = f;
  }
  set_dirty(true);
  return hr;
}

// Field order and sizes must stay in step with Load, or settings already stored would be misread.
HRESULT FilterResize::Save(IStream* stream, BOOL clear_dirty) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex());
  ULONG n = 0;
  HRESULT hr = stream->Write(&width_, 4, &n);
  if (SUCCEEDED(hr)) hr = stream->Write(&height_, 4, &n);
  if (SUCCEEDED(hr)) hr = stream->Write(&flag_, 1, &n);
  // A failed write keeps the dirty mark, so the settings still count as unsaved.
  if (SUCCEEDED(hr) && clear_dirty) set_dirty(false);
  return hr;
}

void FilterResize::input_types(MediaTypeList* out) {
  add_video_types(out, {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV});
}

// One zero is enough to take both dimensions from the input; a configured width is never combined
// with the input's height. It reads the input's connection type, which is why output_types deals
// with an unconnected input before calling it.
void FilterResize::target_size(LONG* w, LONG* h) {
  const MediaType& in = input().connection_type();
  if (width_ == 0 || height_ == 0) {
    *w = video_width(&in);
    *h = video_height(&in);
  } else {
    *w = width_;
    *h = height_;
  }
}

// Without an input there is no size to offer, so the types name only the subtype, with
// FORMAT_None. Once the output is connected the list shrinks to the type in use; in between, it
// holds the three subtypes at the target size.
void FilterResize::output_types(bool initial, MediaTypeList* out) {
  if (initial || !input().is_connected()) {
    for (const GUID* s : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV})
      out->emplace_back(MEDIATYPE_Video, *s, FORMAT_None, 0, false);
    return;
  }
  if (output().is_connected()) {
    out->push_back(output().connection_type());
    return;
  }
  LONG w, h;
  target_size(&w, &h);
  const MediaType& in = input().connection_type();
  for (const GUID* s : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV})
    out->emplace_back(*s, w, h, avg_time_per_frame(&in));
}

// The subtype is taken from the input because the filter scales planes but does not rearrange
// them; check_transform enforces the same.
void FilterResize::output_proposal(MediaType* out) {
  LONG w, h;
  target_size(&w, &h);
  const MediaType& in = input().connection_type();
  out->set_video(in.subtype, w, h, avg_time_per_frame(&in));
}

bool FilterResize::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  if (!input().check_media_type(in) || !output().check_media_type(out)) return false;
  if (in->subtype != out->subtype) return false;
  // The parity tests look at the configured size, and a zero passes them. For 4:2:0 a size of 321
  // by 240 is refused, since the chroma planes are scaled at exactly half the luma size.
  if (is_packed_yuv(in->subtype)) {
    if (width_ & 1) return false;
  } else if (in->subtype == MEDIASUBTYPE_YVU9) {
    if ((width_ | height_) & 3) return false;
  } else if (is_planar_yuv(in->subtype)) {
    if ((width_ | height_) & 1) return false;
  }
  if (width_ < 0 || height_ < 0) return false;
  // The frames are written at the configured size (or the input size): the output type
  // must describe exactly that picture.
  LONG w = width_, h = height_;
  // The same fallback as in target_size, but applied to the candidate input type passed in, which
  // need not be the one connected.
  if (w == 0 || h == 0) {
    w = video_width(in);
    h = video_height(in);
  }
  return video_width(out) == w && video_height(out) == h;
}

HRESULT FilterResize::create_scalers() {
  (void)VideoFilter::start_streaming();
  const MediaType& it = input().connection_type();
  const MediaType& ot = output().connection_type();
  LONG iw = video_width(&it), ih = video_height(&it);
  LONG ow = video_width(&ot), oh = video_height(&ot);
  // An output type without dimensions is taken to mean an unscaled picture.
  if (ow == 0 || oh == 0) ow = iw, oh = ih;
  // Any earlier pair is released first, so that a repeated start neither leaks scalers nor keeps
  // some built for old sizes. One chroma scaler is enough, because the U and V planes have the
  // same dimensions.
  pp_scaler_destroy(&luma_);
  pp_scaler_destroy(&chroma_);
  (void)pp_scaler_create(&luma_, 2, iw, ih, ow, oh, 1);
  (void)pp_scaler_create(&chroma_, 2, iw / 2, ih / 2, ow / 2, oh / 2, 1);
  return S_OK;
}

HRESULT FilterResize::stop_streaming() {
  // The destructor destroys the same two pointers again, so this relies on pp_scaler_destroy,
  // which is given their addresses, leaving them in a state it accepts a second time.
  pp_scaler_destroy(&luma_);
  pp_scaler_destroy(&chroma_);
  return VideoFilter::stop_streaming();
}

HRESULT FilterResize::transform(IMediaSample* in, IMediaSample* out) {
  if (stopped()) return VFW_E_WRONG_STATE;
  const MediaType& it = input().connection_type();
  const BITMAPINFOHEADER* ib = bitmap_info_header(&it);
  if (!ib) return E_UNEXPECTED;
  // The frame length is taken from the sample, else from biSizeImage, else computed from rows
  // rounded up to four bytes. For 12 bits at 720 by 576 the last way gives (8640 + 31) / 8 = 1083,
  // masked to 1080, times 576 = 622080. The height's sign only tells the row order, so its
  // magnitude is used.
  int64_t n = in->GetActualDataLength();
  if (n <= 0) n = ib->biSizeImage;
  if (n <= 0)
    n = (((static_cast<int64_t>(ib->biBitCount) * ib->biWidth + 31) / 8) & ~int64_t{3}) *
        (ib->biHeight < 0 ? -static_cast<int64_t>(ib->biHeight) : ib->biHeight);
  adopt_output_sample_type(out);
  const MediaType& ot = output().connection_type();
  const BITMAPINFOHEADER* ob = bitmap_info_header(&ot);
  const LONG size = video_sample_size(&ot);
  BYTE* src = sample_data(in);
  BYTE* dst = sample_data(out);
  if (!ob || !src || !dst) return E_UNEXPECTED;
  // Widths come from biWidth because they serve as row strides too. The output is read after the
  // adoption above, so out_w reflects a type that arrived with this very sample.
  const int64_t in_w = ib->biWidth, in_h = video_height(&it), out_w = ob->biWidth;
  const int64_t out_h = (width_ != 0 && height_ != 0) ? height_ : in_h;
  const LONG in_size = sample_size(in), out_size = sample_size(out);
  // Equal sizes need no scaling: the frame is copied as one block of n bytes, and the scalers are
  // not touched.
  if (in_w == out_w && in_h == out_h) {
    if (!fits(n, in_size) || !fits(n, out_size)) return VFW_E_BUFFER_OVERFLOW;
    std::memcpy(dst, src, static_cast<size_t>(n));
  } else {
    const int64_t icw = in_w / 2, ich = in_h / 2, ocw = out_w / 2, och = out_h / 2;
    if (in_w <= 0 || out_w <= 0 || !fits(in_w * in_h + 2 * icw * ich, in_size) ||
        !fits(out_w * out_h + 2 * ocw * och, out_size))
      return VFW_E_BUFFER_OVERFLOW;
    // The scalers were built for the connected sizes; refuse frames that do not match them.
    auto matches = [](PpScaler* s, int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
      return !s || (s->state->src_w == sw && s->state->src_h == sh && s->state->dst_w == dw && s->state->dst_h == dh);
    };
    // Suppose the scalers were built for 640 output pixels and a sample then brings a type with
    // biWidth 704: out_w becomes 704 while dst_w is still 640, and the frame is refused rather
    // than written with the wrong layout.
    if (!matches(luma_, in_w, in_h, out_w, out_h) || !matches(chroma_, icw, ich, ocw, och))
      return VFW_E_BUFFER_OVERFLOW;
    pp_scaler_process(luma_, src, dst, static_cast<int32_t>(in_w), static_cast<int32_t>(out_w));
    const BYTE* s2 = src + in_w * in_h;
    BYTE* d2 = dst + out_w * out_h;
    pp_scaler_process(chroma_, s2, d2, static_cast<int32_t>(icw), static_cast<int32_t>(ocw));
    // The third plane lies one chroma plane further on, with different plane sizes on the two
    // sides. The planes keep their order, since input and output share a subtype.
    pp_scaler_process(chroma_, s2 + ich * icw, d2 + och * ocw, static_cast<int32_t>(icw), static_cast<int32_t>(ocw));
  }
  finish_output_sample(in, out, size);
  return S_OK;
}

// ===================================================================== YV12 to preview

FilterYUV12Conversion::FilterYUV12Conversion(LONG* module_counter, IUnknown* outer)
    : SubtypeFilter(module_counter, outer, MEDIASUBTYPE_RGB24) {
  install_to_yv12_converters();
  init_pins();
}

void FilterYUV12Conversion::input_types(MediaTypeList* out) {
  add_video_types(out, {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_I420, &MEDIASUBTYPE_IYUV});
}

namespace {
// The order counts: output_types lists the subtypes this way, and connect_output tries the
// filter's own list from the front once the receiver's types have been exhausted.
const GUID* const kPreviewSubtypes[] = {
    &MEDIASUBTYPE_YV12, &MEDIASUBTYPE_IYUV,  &MEDIASUBTYPE_YUY2,  &MEDIASUBTYPE_UYVY,   &MEDIASUBTYPE_YVYU,
    &MEDIASUBTYPE_I420, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB565};
}

// Unlike in FilterYUV12 and FilterResize, the list does not shrink to the current type when the
// output is connected, so all the formats stay on offer.
void FilterYUV12Conversion::output_types(bool initial, MediaTypeList* out) {
  if (!initial && input().is_connected()) {
    const MediaType& in = input().connection_type();
    for (const GUID* s : kPreviewSubtypes)
      out->emplace_back(*s, video_width(&in), video_height(&in), avg_time_per_frame(&in));
    return;
  }
  for (const GUID* s : kPreviewSubtypes)
    out->emplace_back(MEDIATYPE_Video, *s, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true);
}

void FilterYUV12Conversion::output_proposal(MediaType* out) {
  const MediaType& in = input().connection_type();
  out->set_video(subtype_, video_width(&in), video_height(&in), avg_time_per_frame(&in));
}

// Heights are compared by magnitude, because a negative one only marks top-down rows: an output of
// -480 goes with an input of 480, and transform handles the direction.
bool FilterYUV12Conversion::check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) {
  if (!input().check_media_type(in) || !output().check_media_type(out)) return false;
  LONG ih = video_height(in), oh = video_height(out);
  return video_width(in) == video_width(out) && (ih < 0 ? -ih : ih) == (oh < 0 ? -oh : oh);
}

// The entries carry the input's size, so the list is rebuilt when the input comes or goes. With
// the output connected it is left alone.
void FilterYUV12Conversion::on_input_connected() {
  if (!output().is_connected()) output().update_media_types(false);
}

void FilterYUV12Conversion::on_input_disconnected() {
  if (!output().is_connected()) output().update_media_types(false);
}

// The local checks run before the receiver is asked, so it only sees complete types that transform
// can produce. The output pin is completed only after the receiver has accepted. Its caller,
// connect_output, holds the mutex and has made sure that the input is connected.
HRESULT FilterYUV12Conversion::try_connect(IPin* receiver, IMemInputPin* mem, const AM_MEDIA_TYPE* candidate) {
  if (!output().check_media_type(candidate)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (is_partially_specified(candidate) || !check_transform(&input().connection_type(), candidate))
    return VFW_E_TYPE_NOT_ACCEPTED;
  HRESULT hr = receiver->ReceiveConnection(&output(), candidate);
  if (SUCCEEDED(hr)) output().complete_connection(receiver, mem, candidate);
  return hr;
}

// The input must be connected first because every candidate is checked against its type. A null mt
// leaves the choice open, a partial one narrows the candidates, and a complete one is tried alone.
HRESULT FilterYUV12Conversion::connect_output(IPin* receiver, const AM_MEDIA_TYPE* mt) {
  MutexGuard g(mutex());
  if (output().is_connected()) return VFW_E_ALREADY_CONNECTED;
  if (!stopped()) return VFW_E_NOT_STOPPED;
  if (!input().is_connected()) return E_UNEXPECTED;
  ComPtr<IMemInputPin> mem;
  // Fetched before any type is tried: complete_connection needs it, and a receiver without it
  // cannot be connected whatever the type.
  HRESULT hr = receiver->QueryInterface(IID_IMemInputPin, mem.put_void());
  if (FAILED(hr)) return hr;
  if (!mem) return E_NOINTERFACE;
  MediaType pattern;
  if (mt) {
    pattern = *mt;
    // A complete type is a demand and not a hint, so its result is returned directly, without
    // falling back to the lists below.
    if (!is_partially_specified(mt)) {
      if (!check_transform(&input().connection_type(), mt)) return VFW_E_TYPE_NOT_ACCEPTED;
      return try_connect(receiver, mem.get(), mt);
    }
  }
  // Keeps the last failure that is more than a plain refusal of a type. If one candidate fails
  // with E_OUTOFMEMORY and the rest are merely refused, the caller gets E_OUTOFMEMORY and not
  // VFW_E_NO_ACCEPTABLE_TYPES.
  HRESULT remembered = S_OK;
  auto consider = [&](const AM_MEDIA_TYPE* c) -> bool {
    if (mt && !pattern.matches_partial(*c)) return false;
    HRESULT r = try_connect(receiver, mem.get(), c);
    if (SUCCEEDED(r)) return true;
    if (r != E_FAIL && r != VFW_E_TYPE_NOT_ACCEPTED && r != E_INVALIDARG) remembered = r;
    return false;
  };
  // The renderer's own preferences first, then our list.
  ComPtr<IEnumMediaTypes> e;
  if (SUCCEEDED(receiver->EnumMediaTypes(e.put())) && e) {
    AM_MEDIA_TYPE* t = nullptr;
    ULONG got = 0;
    bool done = false;
    while (!done && e->Next(1, &t, &got) == S_OK && got == 1) {
      if (t) done = consider(t);
      // A type returned by Next belongs to the caller, so it is freed on every pass, whether it
      // was accepted, refused or filtered out.
      destroy_media_type(&t);
    }
    e = nullptr;
    if (done) return S_OK;
  }
  // Iterates over a copy, so the loop does not depend on the pin's list staying unchanged while
  // try_connect runs.
  MediaTypeList own = output().media_types();
  for (const MediaType& c : own)
    if (consider(&c)) return S_OK;
  return FAILED(remembered) ? remembered : VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT FilterYUV12Conversion::transform(IMediaSample* in, IMediaSample* out) {
  if (stopped()) return VFW_E_WRONG_STATE;
  BYTE* src = sample_data(in);
  BYTE* dst = sample_data(out);
  if (!src || !dst) return E_UNEXPECTED;
  adopt_output_sample_type(out);
  const MediaType& it = input().connection_type();
  const MediaType& ot = output().connection_type();
  const BITMAPINFOHEADER* ob = bitmap_info_header(&ot);
  if (!ob) return E_UNEXPECTED;
  // Only RGB uses the sign of biHeight for row order: positive means that the bottom row comes
  // first. YUV output is written top-down whatever the sign.
  const bool flip = is_rgb_subtype(ot.subtype) && ob->biHeight > 0;
  // YV12 has V as its second plane, the other accepted subtypes have U there; transform_ uses this
  // to assign the two chroma pointers.
  const bool swap = it.subtype != MEDIASUBTYPE_YV12;
  HRESULT hr = transform_(src, sample_size(in), dst, sample_size(out), swap, flip);
  if (FAILED(hr)) return hr;
  finish_output_sample(in, out, video_sample_size(&ot));
  return S_OK;
}

HRESULT FilterYUV12Conversion::transform_(const BYTE* in, LONG in_size, BYTE* out, LONG out_size, bool swap,
                                          bool flip) {
  const MediaType& it = input().connection_type();
  const MediaType& ot = output().connection_type();
  const int64_t w = video_width(&it), h = video_height(&it);
  if (w < 2 || h < 2) return S_OK;  // no chroma sample to convert from
  const int64_t cw = w / 2, ch = h / 2;
  const BYTE* p2 = in + w * h;
  const BYTE* p3 = p2 + (w * h) / 4;
  // The bound follows the offset used for p3, a quarter of the luma size, plus the chroma bytes
  // read from there. For even sizes that quarter equals cw * ch.
  if (!fits(w * h + (w * h) / 4 + cw * ch, in_size)) return VFW_E_BUFFER_OVERFLOW;
  const BYTE* u = swap ? p2 : p3;
  const BYTE* v = swap ? p3 : p2;
  Yv12Picture pic{};
  pic.width = static_cast<uint32_t>(w);
  pic.height = static_cast<uint32_t>(h);
  pic.chroma_width = static_cast<uint32_t>(cw);
  pic.chroma_height = static_cast<uint32_t>(ch);
  // A step has the opposite sign to the walk through the input: starting at the first row goes
  // with -w, starting at the last row with +w. Start and step must change together or the reads
  // leave the buffer. Flipping a 4 by 4 picture starts y at byte 12 and u and v at byte 2 of their
  // planes.
  if (!flip) {
    pic.y = in;
    pic.y_step = static_cast<int32_t>(-w);
    pic.chroma_step = static_cast<int32_t>(-cw);
  } else {
    pic.y = in + (h - 1) * w;
    u += (ch - 1) * cw;
    v += (ch - 1) * cw;
    pic.y_step = static_cast<int32_t>(w);
    pic.chroma_step = static_cast<int32_t>(cw);
  }
  pic.u = u;
  pic.v = v;
  const GUID& s = ot.subtype;
  // YV12 is the starting value and has no branch of its own below; every other entry of
  // kPreviewSubtypes has one.
  uint32_t code = YV12_OUT_YV12;
  if (s == MEDIASUBTYPE_RGB24)
    code = YV12_OUT_RGB24;
  else if (s == MEDIASUBTYPE_RGB32)
    code = YV12_OUT_RGB32;
  else if (s == MEDIASUBTYPE_RGB555)
    code = YV12_OUT_RGB555;
  else if (s == MEDIASUBTYPE_RGB565)
    code = YV12_OUT_RGB565;
  else if (s == MEDIASUBTYPE_UYVY)
    code = YV12_OUT_UYVY;
  else if (s == MEDIASUBTYPE_YUY2)
    code = YV12_OUT_YUY2;
  else if (s == MEDIASUBTYPE_YVYU)
    code = YV12_OUT_YVYU;
  else if (s == MEDIASUBTYPE_I420 || s == MEDIASUBTYPE_IYUV)
    code = YV12_OUT_I420;
  int64_t stride;
  if (code == YV12_OUT_YV12 || code == YV12_OUT_I420) {
    const int64_t b = bitmap_info_header(&ot)->biWidth;
    if (b < w) return VFW_E_BUFFER_OVERFLOW;
    stride = b;
    // The distance from the second to the third output plane, with half sizes rounded up. The last
    // chroma row need only hold cw bytes, not a full stride: for b = 736 and a 720 by 576 picture
    // the need is 423936 + 105984 + 368 * 287 + 360 = 635896 bytes.
    const int64_t off3 = ((b + 1) / 2) * ((h + 1) / 2);
    if (!fits(b * h + off3 + (b / 2) * (ch - 1) + cw, out_size)) return VFW_E_BUFFER_OVERFLOW;
    pic.out_plane2 = out + b * h;
    pic.out_plane3_offset = static_cast<uint32_t>(off3);
  } else {
    stride = media_type_row_bytes(&ot);
    // The class is used as a count of bytes per pixel; a value of zero or less skips the row test
    // and leaves just the total size to be checked.
    const int32_t cls = converter_pixel_class(code);
    if (cls > 0 && stride < w * cls) return VFW_E_BUFFER_OVERFLOW;
    if (!fits(stride * h, out_size)) return VFW_E_BUFFER_OVERFLOW;
  }
  Yv12OutputConverter fn = find_yv12_converter(code);
  if (!fn) {
    // No converter for this output: the frame keeps what the buffer held and is still delivered.
    ++unconverted_;
    OutputDebugStringA("Exception caught. [void FilterYUV12Conversion::transform_()]");
    return S_OK;
  }
  fn(out, static_cast<int32_t>(stride), &pic);
  return S_OK;
}

}  // namespace vtl::filterkit

using namespace vtl::filterkit;

HRESULT CreateInstance_Crop(IUnknown* outer, REFIID riid, void** ppv) {
  // Cleared up front, so a failure later on cannot leave the caller with an old pointer.
  if (ppv) *ppv = nullptr;
  return create_filter_instance<FilterCrop>(nullptr, outer, riid, ppv);
}
HRESULT CreateInstance_YUV12Conversion(IUnknown* outer, REFIID riid, void** ppv) {
  return create_filter_instance<FilterYUV12Conversion>(nullptr, outer, riid, ppv);
}
HRESULT CreateInstance_Resize(IUnknown* outer, REFIID riid, void** ppv) {
  return create_filter_instance<FilterResize>(nullptr, outer, riid, ppv);
}
HRESULT CreateInstance_YUV12(IUnknown* outer, REFIID riid, void** ppv) {
  return create_filter_instance<FilterYUV12>(nullptr, outer, riid, ppv);
}
HRESULT CreateInstance_Deinterlace(IUnknown* outer, REFIID riid, void** ppv) {
  return create_filter_instance<FilterDeinterlace>(nullptr, outer, riid, ppv);
}
