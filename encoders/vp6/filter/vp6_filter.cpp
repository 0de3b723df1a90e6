/*
 * Wraps a VP6 codec, driven by Video for Windows style driver messages, in a DirectShow encoder
 * filter. When streaming begins, format_setup turns the connected pins' media types into bitmap
 * headers and codec settings, begin_streaming starts the compressor, and Transform then codes one
 * sample at a time until end_streaming. The COM parts handed out by nondelegating_query_interface
 * act on the filter's own state under its mutex. Their setters mostly store a value and raise a
 * pending flag, which Transform consumes between frames, so a change made during a run takes
 * effect at a frame boundary.
 */
#include "filter/vp6_filter.h"
#include "dshow/pin_info.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "decoder/registry.h"
#include "win/clock.h"

using vtl::filterkit::coded_video_type;
using vtl::filterkit::MutexGuard;
using namespace vtl::vp6;

namespace vtl::vp6filter {

namespace {

constexpr uint32_t kVP62 = Fourcc('V', 'P', '6', '2');

// Of these raw formats only RGB32 can carry alpha: alpha_check tests for that subtype, and
// format_setup tests again for 32-bit BI_RGB.
const GUID* const kInputSubtypes[] = {&MEDIASUBTYPE_YV12,  &MEDIASUBTYPE_I420,  &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY,
                                      &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_YVU9};

MediaType generic_video(const GUID& sub) {
  // An 88-byte format block without a frame size.
  MediaType t(MEDIATYPE_Video, sub, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true);
  return t;
}

// Returns -1 on failure, which Transform recognises by testing for a negative value.
int64_t perf_counter() {
  LARGE_INTEGER c{};
  return QueryPerformanceCounter(&c) ? c.QuadPart : -1;
}

}  // namespace

// ===================================================================== construction

FilterZktEncVP6::FilterZktEncVP6(LONG* module_lock, IUnknown* outer, DriverProcFn driver)
    : EncoderFilter(module_lock, outer),
      driver_(driver ? driver : &VP6DriverProc),
      e2_(this),
      state_part_(this),
      compression_(this),
      stream_config_(this),
      input_pin_(this),
      output_pin_(this),
      preview_pin_(this) {
  // Opening the codec needs driver_, which the initializer list has already set. The defaults are
  // only stored here; format_setup sends them once the frame size is known.
  codec_ = open_codec();
  default_settings(&settings_, &alpha_percent_);
  init_encoder_pins();
}

FilterZktEncVP6::~FilterZktEncVP6() {
  // The preview thread is stopped before the codec is closed, because TransformPreview sends
  // messages to the same codec handle.
  preview_pin_.stop_delivery_thread();
  if (codec_) driver_(codec_, nullptr, DRV_CLOSE, 0, 0);
  codec_ = 0;
}

// Opens a compressor instance and returns its handle. Zero means there is no codec: the
// destructor, reopen_codec, output_buffer_size and get_EncoderValue all test for it.
intptr_t FilterZktEncVP6::open_codec() {
  ICOPEN op{};
  // The size is a fixed 36 rather than sizeof op, so it does not change with the pointer width.
  op.dwSize = 36;
  op.fccType = Fourcc('v', 'i', 'd', 'c');
  op.fccHandler = kVP62;
  op.dwFlags = ICMODE_COMPRESS;
  return driver_(0, nullptr, DRV_OPEN, 0, reinterpret_cast<intptr_t>(&op));
}

// Clears the whole record first, so a field not named below starts at zero. The frame rate is 30/1
// here; format_setup later replaces it with thousandths over a base of 1000, for example
// 29970/1000.
void FilterZktEncVP6::default_settings(VP6EncoderSettings* s, int32_t* alpha_percent) {
  std::memset(s, 0, sizeof *s);
  s->Fourcc = kVP62;
  s->Kind = 1;
  s->TargetBitRate = vtl::vp6::kDefaultTargetBitRate;
  s->Quality = 45;
  s->FrameRate = 30;
  s->FrameRateBase = 1;
  s->KeyFrameFrequency = 360;
  s->KeyFrameDataTarget = 112;
  s->AutoKeyFrameEnabled = 1;
  s->AutoKeyFrameThreshold = 70;
  s->MinimumDistanceToKeyFrame = 8;
  s->ForceKeyFrameEvery = 360;
  s->HScale = s->HRatio = s->VScale = s->VRatio = 1;
  s->QuickCompress = -999;
  s->Speed = 7;
  s->StartingBufferLevel = 200;
  s->OptimalBufferLevel = 200;
  s->DropFramesWaterMark = 20;
  s->OutputFrameRate = 30;
  s->BestAllowedQ = 4;
  s->UnderShootPct = 95;
  s->MaxAllowedDatarate = 100;
  s->MaximumBufferSize = 200;
  s->TwoPassVBREnabled = 1;
  s->TwoPassVBRBias = 70;
  s->TwoPassVBRMaxSection = 200;
  s->TwoPassVBRMinSection = 10;
  s->Mode = 1;
  s->EndUsage = 1;
  s->Sharpness = 7;
  std::strcpy(s->FirstPassFile, "vp6.fpf");
  s->DeleteFirstPassFiles = 1;
  s->AlphaQuality = 54;
  s->AlphaSharpness = 5;
  s->AlphaBestAllowedQ = 4;
  s->BufferLevelUnits = 1000;
  *alpha_percent = 10;
  // Uses the same percentage rule as format_setup, with the default of 10 percent written out, and
  // must follow the assignment of TargetBitRate.
  s->AlphaTargetBitRate = s->TargetBitRate * 10 / 100;
}

// Interfaces the filter class inherits are reached by a cast that picks one base, while those
// implemented by member parts are reached by the member's address. Only IID_IUnknown gets the
// nondelegating object, which is how an aggregating owner holds the inner filter.
HRESULT FilterZktEncVP6::nondelegating_query_interface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  IUnknown* p = nullptr;
  if (riid == IID_IUnknown) {
    p = nondelegating();
  } else if (riid == IID_IBaseFilter || riid == IID_IMediaFilter) {
    p = static_cast<IBaseFilter*>(this);
  } else if (riid == IID_IPersist || riid == IID_IPersistStream) {
    p = static_cast<IPersistStream*>(this);
  } else if (riid == IID_ISpecifyPropertyPages) {
    p = static_cast<ISpecifyPropertyPages*>(this);
  } else if (riid == IID_IAMVideoCompression) {
    p = &compression_;
  } else if (riid == IID_IAMStreamConfig) {
    p = &stream_config_;
  } else if (riid == IID_IVP62Zekt8E2 || riid == IID_IVP62Zekt8E2_Alias) {
    p = &e2_;
  } else if (riid == IID_IVP62Zekt8State) {
    p = &state_part_;
  } else if (riid == IID_IEncoderQueue) {
    p = queue_interface();
  }
  // Reached for an unknown id and equally when queue_interface() gives null; both clear the
  // caller's pointer, as COM requires.
  if (!p) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The reference is taken through the pointer being returned, so it is counted on the object that
  // the caller will release.
  p->AddRef();
  *ppv = p;
  return S_OK;
}

// ===================================================================== media types

MediaType FilterZktEncVP6::unsized_type(const GUID& sub) { return generic_video(sub); }

std::span<const GUID* const> FilterZktEncVP6::input_subtypes() { return kInputSubtypes; }

std::span<const GUID* const> FilterZktEncVP6::preview_subtypes() {
  // Static, because the returned span refers to this array after the call ends.
  static const GUID* const kPreview[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24,
                                         &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_UYVY,  &MEDIASUBTYPE_I420};
  return kPreview;
}

// Offers ZKT4 before ZKT5. With a connected input both carry its width, rows and frame time;
// without one there is no size to give, so an unsized type is marked as variable-size, temporally
// compressed data instead.
void FilterZktEncVP6::coded_types(MediaTypeList* out) {
  for (const GUID* sub : {&MEDIASUBTYPE_ZKT4, &MEDIASUBTYPE_ZKT5}) {
    if (input_pin_.is_connected()) {
      const AM_MEDIA_TYPE& t = input_pin_.connection_type();
      MediaType c = coded_video_type(*sub, video_width(&t), BitmapRows(video_height(&t)), avg_time_per_frame(&t));
      out->push_back(c);
    } else {
      MediaType c = generic_video(*sub);
      c.bFixedSizeSamples = FALSE;
      c.bTemporalCompression = TRUE;
      out->push_back(c);
    }
  }
}

void FilterZktEncVP6::output_proposal(MediaType* out) {
  // The alpha switch selects the coded subtype here, which is why alpha_check refuses changes once
  // the output is connected. The input must be connected, since its type supplies the size and
  // frame time.
  const GUID& sub = alpha_enabled_ ? MEDIASUBTYPE_ZKT5 : MEDIASUBTYPE_ZKT4;
  const AM_MEDIA_TYPE& t = input_pin_.connection_type();
  *out = coded_video_type(sub, video_width(&t), BitmapRows(video_height(&t)), avg_time_per_frame(&t));
}

// Alpha can be changed only while the input is connected as RGB32 and the output is still
// unconnected. The answer is worked out afresh on each call and also stored in alpha_available_.
bool FilterZktEncVP6::alpha_check() {
  bool ok = !output_pin_.is_connected() && input_pin_.is_connected() &&
            input_pin_.connection_type().subtype == MEDIASUBTYPE_RGB32;
  alpha_available_ = ok;
  return ok;
}

// ===================================================================== streaming

LONG FilterZktEncVP6::output_buffer_size() {
  // Asks the codec for its largest coded frame. Zero stands for no header, no codec or an answer
  // outside the LONG range, and Transform refuses frames while output_needed_ is zero.
  const BITMAPINFOHEADER* ih = bitmap_info_header(&input_pin_.connection_type());
  if (!ih || !codec_) return 0;
  intptr_t n = send(ICM_COMPRESS_GET_SIZE, ih, 0);
  return n > 0 && n <= INT32_MAX ? static_cast<LONG>(n) : 0;
}

// Only ever enlarges the buffers. The result of SetProperties is not relied on, because Transform
// compares every output sample's size with output_needed_.
void FilterZktEncVP6::size_output_allocator() {
  IMemAllocator* a = output_pin_.allocator_in_use();
  if (!a || output_needed_ <= 0) return;
  ALLOCATOR_PROPERTIES p{};
  if (FAILED(a->GetProperties(&p)) || p.cbBuffer >= output_needed_) return;
  p.cbBuffer = output_needed_;
  // An allocator may still report zero buffers or zero alignment, so both are raised to usable
  // minimums before the request.
  if (p.cBuffers < 2) p.cBuffers = 2;
  if (p.cbAlign < 1) p.cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  (void)a->SetProperties(&p, &actual);
}

void FilterZktEncVP6::apply_top_down() {
  // Makes the sign of the height follow top_down_: 480 becomes -480 when it is set and goes back
  // when it is cleared. Repeating the call changes nothing, so it can be used at every start and
  // on every change.
  if (top_down_ && in_header_.biHeight > 0) in_header_.biHeight = -in_header_.biHeight;
  if (!top_down_ && in_header_.biHeight < 0) in_header_.biHeight = -in_header_.biHeight;
}

// Derives everything the codec needs from the two connected types. It edits the output pin's type
// in place through ob, copies both headers, fills the size-dependent settings, and finishes by
// sending the alpha switch and then the settings. It must run before ICM_COMPRESS_BEGIN, which is
// given the copied headers.
HRESULT FilterZktEncVP6::format_setup() {
  const AM_MEDIA_TYPE& I = input_pin_.connection_type();
  MediaType& O = output_pin_.connection_type_mut();
  const BITMAPINFOHEADER* ib = bitmap_info_header(&I);
  BITMAPINFOHEADER* ob = bitmap_info_header(&O);
  if (!ib || !ob) return E_FAIL;
  const REFERENCE_TIME avg = avg_time_per_frame(&I);
  if (avg > 0) {
    // Frame time is in 100 ns units and the rate is kept in thousandths of a frame per second:
    // 333667 gives 10000000000 / 333667 = 29970. The lower clamp of 1 matters because the rate is
    // a divisor in the alpha calculation below.
    int64_t milli = 10000000000LL / avg;
    frame_rate_milli_ = static_cast<int32_t>(std::clamp<int64_t>(milli, 1, INT32_MAX));
  } else {
    frame_rate_milli_ = 30000;
  }
  frame_width_ = ob->biWidth;
  frame_height_ = BitmapRows(ob->biHeight);
  ob->biCompression = kVP62;
  // Twelve bits per pixel: 640x480 gives 460800 bytes. The product is formed in 64 bits so that
  // large frames do not overflow before the division.
  ob->biSizeImage = static_cast<DWORD>(static_cast<int64_t>(frame_width_) * frame_height_ * 12 / 8);
  if (VIDEOINFOHEADER2* v2 = video_info_header2(&O))
    v2->AvgTimePerFrame = avg;
  else if (VIDEOINFOHEADER* v = video_info_header(&O))
    v->AvgTimePerFrame = avg;
  // Copied only after the edits above, so out_header_ carries the VP62 code and the image size.
  // in_header_ takes the connection's own height sign again, which is why callers run
  // apply_top_down afterwards.
  in_header_ = *ib;
  out_header_ = *ob;

  VP6EncoderSettings& s = settings_;
  s.Height = frame_height_;
  s.Width = frame_width_;
  s.FrameRate = frame_rate_milli_;
  s.FrameRateBase = 1000;
  // Recomputed from the frame size at each setup, so it replaces a value stored earlier through
  // set_KeyFrameDataTarget. For 640x480 it is 1120 * 2 / 10 = 224.
  s.KeyFrameDataTarget = (frame_width_ + frame_height_) * 2 / 10;
  s.BufferLevelUnits = 1000;
  // The switch alone is not enough: the input really has to be 32-bit uncompressed RGB, otherwise
  // the codec is told to work without alpha.
  const bool alpha = alpha_enabled_ && in_header_.biCompression == BI_RGB && in_header_.biBitCount == 32;
  if (alpha && frame_width_ > 0 && frame_height_ > 0) {
    s.AlphaTargetBitRate = static_cast<int32_t>(static_cast<int64_t>(alpha_percent_) * s.TargetBitRate / 100);
    // Alpha bits available per pixel. The factor 1024000 is 1024 bits per kilobit times 1000 for
    // the rate in thousandths. With 100 kilobits at 30 frames per second and 640x480 this is
    // 102400000 / 30000 / 640 / 480, about 0.011, which selects the first row: quality 62, noise
    // 3, sharpness 1, best 25.
    const double x = static_cast<double>(s.AlphaTargetBitRate) * 1024000.0 / frame_rate_milli_ / frame_width_ /
                     frame_height_;
    s.AlphaAllowDF = 0;
    struct Row {
      double below;
      int32_t q, noise, sharp, best;
    };
    // Rows must stay in rising order of their limit, because the first limit above x wins. A value
    // of exactly 0.12 is not below 0.12 and so takes the 0.2 row; the huge last limit catches
    // everything else.
    static const Row kRows[] = {
        {0.03, 62, 3, 1, 25}, {0.07, 56, 0, 1, 15}, {0.12, 50, 0, 5, 15}, {0.2, 40, 0, 7, 5}, {1e300, 32, 0, 7, 5}};
    for (const Row& r : kRows) {
      if (x < r.below) {
        s.AlphaQuality = r.q;
        s.AlphaNoiseSensitivity = r.noise;
        s.AlphaSharpness = r.sharp;
        s.AlphaBestAllowedQ = r.best;
        break;
      }
    }
  }
  // Sent even when it is 0, so that alpha left on by an earlier run is switched off.
  int32_t flag = alpha ? 1 : 0;
  if (send(ICM_VP6_SET_ALPHA, &flag, 0) != 0) return E_FAIL;
  alpha_available_ = false;
  // A bit rate given in the output type takes precedence over the stored one. It is in bits per
  // second, so 1024000 becomes 1000; zero means not stated and keeps the setting.
  if (DWORD br = video_bit_rate(&O)) s.TargetBitRate = static_cast<int32_t>(br / 1024);
  send_settings();
  return S_OK;
}

// The order matters: format_setup fills the headers that ICM_COMPRESS_BEGIN receives, and the
// coded-frame size is asked for after the codec has started. The caller's start time becomes the
// origin for the first bit-rate average in Transform.
HRESULT FilterZktEncVP6::begin_streaming(REFERENCE_TIME start) {
  if (!output_pin_.is_connected()) return VFW_E_NOT_CONNECTED;
  // While alpha is being coded set_TopDown is refused; end_streaming lifts the ban.
  if (alpha_enabled_) top_down_allowed_ = false;
  (void)format_setup();
  // format_setup ends by sending the settings, so earlier setter calls need no second send on the
  // first frame.
  settings_pending_ = false;
  if (send(ICM_COMPRESS_BEGIN, &in_header_, reinterpret_cast<intptr_t>(&out_header_)) != 0) return E_FAIL;
  apply_top_down();
  streaming_start_ = start;
  frame_index_ = 0;
  // A rerun graph starts its times again: frames are judged against this run only.
  last_input_start = kNoTime;
  // The codec says how much one coded frame may take (with alpha, both frames and the
  // size prefix); the output buffers must hold that, not just the nominal image size.
  output_needed_ = output_buffer_size();
  size_output_allocator();
  return S_OK;
}

void FilterZktEncVP6::delete_first_pass_files() {
  const VP6EncoderSettings& s = settings_;
  // First-pass files are removed only for modes 4 and 5, and only if the setting asks for it.
  if (!s.DeleteFirstPassFiles || (s.Mode != 4 && s.Mode != 5)) return;
  // The length is bounded by the field, because a record copied in whole by SetState or Load need
  // not contain a terminator.
  std::string name(s.FirstPassFile, strnlen(s.FirstPassFile, sizeof s.FirstPassFile));
  if (name.empty()) return;
  // Two files go, for example vp6.fpf and vp6.fpf.sst. The results are ignored, so a file that
  // does not exist is no error.
  std::remove(name.c_str());
  std::remove((name + ".sst").c_str());
}

void FilterZktEncVP6::end_streaming() {
  if (!output_pin_.is_connected()) return;
  top_down_allowed_ = true;
  // The codec finishes its session before the first-pass files are deleted.
  send(ICM_COMPRESS_END, nullptr, 0);
  delete_first_pass_files();
}

bool FilterZktEncVP6::drop_frame() {
  // Drops the last frame of every drop_period_: with a period of 4 the counter lets frames through
  // at 0, 1 and 2, then drops one at 3 and starts again.
  if (!frame_dropping_) return false;
  if (drop_counter_ == drop_period_ - 1) {
    drop_counter_ = 0;
    return true;
  }
  ++drop_counter_;
  return false;
}

// NOLINTNEXTLINE(bugprone-virtual-near-miss): an encoder's input pin never reaches transform
HRESULT FilterZktEncVP6::Transform(IMediaSample* in, IMediaSample* out) {
  // Held for the whole frame, so settings, headers and pending flags cannot change under the
  // codec. The sequence is to validate the buffers, apply pending changes, choose the key flag,
  // compress, and then update statistics and sample properties.
  MutexGuard g(mutex());
  if (stopped()) return VFW_E_WRONG_STATE;
  AM_MEDIA_TYPE* carried = nullptr;
  // An output sample can carry a new media type. It is taken over as the connection type, and the
  // caller-owned copy is then freed.
  if (out->GetMediaType(&carried) == S_OK && carried) {
    output_pin_.connection_type_mut() = *carried;
    destroy_media_type(&carried);
  }
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  if (FAILED(in->GetPointer(&src)) || !src || FAILED(out->GetPointer(&dst)) || !dst) return E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
  (void)in->GetTime(&start, &stop);
  // A frame shorter than its format says, or an output buffer smaller than a coded frame
  // may be, never reaches the codec.
  const size_t need_in = Vp6InputFrameBytes(&in_header_);
  if (need_in == 0 || static_cast<size_t>(std::max<LONG>(0, in->GetActualDataLength())) < need_in) return E_FAIL;
  if (output_needed_ <= 0 || out->GetSize() < output_needed_) return E_FAIL;

  // Setters only raise the flag; this is where their values reach the codec, ahead of the frame
  // about to be coded.
  if (settings_pending_) {
    send_settings();
    settings_pending_ = false;
  }
  uint32_t key = 0;
  // A non-negative interval means periodic key frames and is in milliseconds: 2000 becomes
  // 20000000 units of 100 ns. The first frame after a reset has no last key time and is always
  // due. An explicit request made in this mode waits for, and is satisfied by, the next periodic
  // key frame.
  if (key_frame_interval_ >= 0) {
    if (last_key_time_ == kNoTime || start - last_key_time_ >= static_cast<int64_t>(key_frame_interval_) * 10000) {
      key = 1;
      key_request_pending_ = false;
    }
  } else if (key_request_pending_) {
    // The requested value itself becomes the compress flags, so a request of 0 asks for no key
    // frame but is still used up.
    key = static_cast<uint32_t>(key_request_value_);
    key_request_pending_ = false;
  }
  if (top_down_change_pending_) {
    apply_top_down();
    top_down_change_pending_ = false;
  }
  // A bit-rate change normally waits for a key frame. With rate_change_now_ set it goes out at
  // once and makes this frame a key frame.
  if ((key != 0 || rate_change_now_) && rate_change_pending_) {
    send_settings();
    rate_change_pending_ = false;
    if (rate_change_now_) {
      key = 1;
      rate_change_now_ = false;
    }
  }
  // The codec is given the frame's start time by address, with 8 as the size of the value, before
  // the frame itself.
  int64_t frame_time = start;
  send(ICM_VP6_SET_FRAME_TIME, &frame_time, 8);
  const int64_t t0 = perf_counter();
  uint32_t flags = 0;
  ICCOMPRESS ic{};
  ic.dwFlags = key;
  ic.lpbiOutput = &out_header_;
  ic.lpOutput = dst;
  ic.lpbiInput = &in_header_;
  ic.lpInput = src;
  ic.lpckid = nullptr;
  ic.lpdwFlags = &flags;
  ic.lFrameNum = frame_index_;
  // The codec returns its results through the structure: the frame flags in flags and the coded
  // length in out_header_.biSizeImage.
  if (send(ICM_COMPRESS, &ic, 0) != 0) return E_FAIL;
  const int64_t t1 = perf_counter();
  LARGE_INTEGER freq{};
  if (t0 < 0 || t1 < 0) input_pin_.encoder_log_.print("Error getting end time");
  if (!QueryPerformanceFrequency(&freq)) input_pin_.encoder_log_.print("Error getting frequency");

  // What the codec actually produced, not what was asked for. It sets the sync point, and it
  // restarts the key-frame interval even when the codec chose the key frame itself.
  const bool codec_key = flags == AVIIF_KEYFRAME;
  if (codec_key && key_frame_interval_ >= 0) last_key_time_ = start;
  // A bit-rate change waiting for a key frame also takes the codec's own key frames, so it
  // reaches the codec when periodic key frames are off and no key frame is requested.
  if (codec_key && rate_change_pending_) {
    send_settings();
    rate_change_pending_ = false;
  }
  // The reported length is capped at the buffer's size, since a sample's data length may not
  // exceed it.
  const LONG size =
      static_cast<LONG>(std::min<uint32_t>(out_header_.biSizeImage, static_cast<uint32_t>(out->GetSize())));
  bytes_encoded_ += size;
  ++frames_encoded_;
  ++frame_index_;

  // Sample times are in 100 ns units, so 1e-7 converts them to seconds.
  const double elapsed = static_cast<double>(start - streaming_start_) * 1e-7;
  const double interval = static_cast<double>(start - previous_frame_start_) * 1e-7;
  // Moved forward even for frames that skip the averages below; get_LastFrameTime returns this
  // value.
  previous_frame_start_ = start;
  // Equal start times would make the instantaneous rate infinite: such a frame does not move
  // the averages.
  if (elapsed > 0 && interval > 0) {
    // Running averages in which a new frame weighs one sixteenth. With an average of 30 frames per
    // second and a frame arriving at a rate of 20, the result is (15 * 30 + 20) / 16 = 29.375. A
    // zero average means not yet started and is seeded directly. Bit rate is in thousands of bits
    // per second.
    const double rate = 1.0 / interval;
    if (average_bit_rate_ == 0.0)
      average_bit_rate_ = size * 8 / elapsed * 0.001;
    else
      average_bit_rate_ = (size * 8 * rate * 0.001 + 15 * average_bit_rate_) * 0.0625;
    if (average_frame_rate_ == 0.0)
      average_frame_rate_ = rate;
    else
      average_frame_rate_ = (15 * average_frame_rate_ + rate) * 0.0625;
  }
  out->SetTime(&start, &stop);
  out->SetActualDataLength(size);
  out->SetDiscontinuity(FALSE);
  out->SetPreroll(in->IsPreroll() == S_OK);
  out->SetSyncPoint(codec_key);
  return S_OK;
}

// The picture comes from the codec, not from the input sample, which supplies only the
// discontinuity flag. The message goes to the same codec handle as Transform's, hence the shared
// lock.
HRESULT FilterZktEncVP6::TransformPreview(IMediaSample* in, IMediaSample* preview) {
  MutexGuard g(mutex());
  AM_MEDIA_TYPE* carried = nullptr;
  if (preview->GetMediaType(&carried) == S_OK && carried) {
    preview_pin_.connection_type_mut() = *carried;
    destroy_media_type(&carried);
  }
  MediaType& pt = preview_pin_.connection_type_mut();
  const BITMAPINFOHEADER* ph = bitmap_info_header(&pt);
  if (!ph) return E_FAIL;
  LONG size = static_cast<LONG>(ph->biSizeImage);
  // Uncompressed types may leave biSizeImage at zero, so the size is then worked out from the
  // format.
  if (size <= 0) size = video_sample_size(&pt);
  BYTE* bits = nullptr;
  // The codec writes straight into this buffer, so it must hold a complete picture before the
  // message is sent.
  if (size <= 0 || FAILED(preview->GetPointer(&bits)) || !bits || preview->GetSize() < size) return E_FAIL;
  // The header with room for colour masks, which the codec reads for bit-field formats.
  struct {
    BITMAPINFOHEADER h;
    uint32_t masks[3];
  } dest{};
  dest.h = *ph;
  // The sign of the height sets the row order: YV12 is requested with a positive height and the
  // other formats with a negative one, so 480 becomes -480, the DIB convention for top-down rows.
  if (pt.subtype == MEDIASUBTYPE_YV12)
    dest.h.biHeight = BitmapRows(dest.h.biHeight);
  else
    dest.h.biHeight = -BitmapRows(dest.h.biHeight);
  if (send(ICM_VP6_DECODE_PREVIEW, &dest, reinterpret_cast<intptr_t>(bits)) != 0) return E_FAIL;
  // Without time stamps a renderer shows the picture as soon as it arrives instead of waiting for
  // a stream time.
  preview->SetTime(nullptr, nullptr);
  preview->SetMediaTime(nullptr, nullptr);
  preview->SetActualDataLength(size);
  preview->SetDiscontinuity(in->IsDiscontinuity() == S_OK);
  preview->SetPreroll(FALSE);
  preview->SetSyncPoint(TRUE);
  return S_OK;
}

// Replaces the codec instance in the middle of a session. It ends and closes the old one, opens a
// new one and, if the output is connected, repeats the setup steps of begin_streaming. Frame
// number, start time and averages are left alone, so the run continues. The allocator is not
// resized either; Transform checks each buffer against the new output_needed_.
HRESULT FilterZktEncVP6::reopen_codec() {
  MutexGuard g(mutex());
  const bool connected = output_pin_.is_connected();
  if (connected) {
    top_down_allowed_ = true;
    send(ICM_COMPRESS_END, nullptr, 0);
    delete_first_pass_files();
  }
  if (codec_) driver_(codec_, nullptr, DRV_CLOSE, 0, 0);
  codec_ = open_codec();
  // The session's settings stay: a fault must not drop the stream back to the defaults.
  if (!connected) return S_OK;
  if (alpha_enabled_) top_down_allowed_ = false;
  (void)format_setup();
  settings_pending_ = false;
  if (send(ICM_COMPRESS_BEGIN, &in_header_, reinterpret_cast<intptr_t>(&out_header_)) != 0) return E_FAIL;
  apply_top_down();
  output_needed_ = output_buffer_size();
  return S_OK;
}

// ===================================================================== IPersistStream

void FilterZktEncVP6::force_persisted_fields(bool fourcc) {
  // Keeps spatial resampling off and scaling at 1:1 in the live settings as well as in the stored
  // ones. Load also forces the Fourcc, since it has just overwritten that field from the stream;
  // Save leaves it as it is.
  VP6EncoderSettings& s = settings_;
  s.AllowSpatialResampling = 0;
  s.HScale = s.HRatio = s.VScale = s.VRatio = 1;
  s.ScalingMode = 0;
  s.ResampleDownWaterMark = 0;
  s.ResampleUpWaterMark = 0;
  s.Reserved100 = 0;
  if (fourcc) s.Fourcc = kVP62;
}

HRESULT FilterZktEncVP6::IsDirty() { return dirty() ? S_OK : S_FALSE; }

// Reads in the order Save writes: the settings record, one byte for top-down, one byte for alpha,
// then a four-byte percentage. A changed order here must be changed in Save too.
HRESULT FilterZktEncVP6::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex());
  ULONG got = 0;
  HRESULT hr = stream->Read(&settings_, sizeof settings_, &got);
  if (FAILED(hr)) return hr;
  uint8_t b = 0;
  hr = stream->Read(&b, 1, &got);
  if (FAILED(hr)) return hr;
  // A stream that ends early can succeed with zero bytes read; the current flag is then kept. The
  // alpha flag and percentage below follow the same rule.
  if (got == 1) top_down_ = b != 0;
  hr = stream->Read(&b, 1, &got);
  if (FAILED(hr)) return hr;
  if (got == 1) alpha_enabled_ = b != 0;
  int32_t percent = 0;
  hr = stream->Read(&percent, 4, &got);
  if (FAILED(hr)) return hr;
  if (got == 4) alpha_percent_ = percent;
  force_persisted_fields(true);
  send_settings();
  set_dirty(true);
  return hr;
}

HRESULT FilterZktEncVP6::Save(IStream* stream, BOOL clear_dirty) {
  if (!stream) return E_POINTER;
  MutexGuard g(mutex());
  force_persisted_fields(false);
  ULONG done = 0;
  HRESULT hr = stream->Write(&settings_, sizeof settings_, &done);
  if (FAILED(hr)) return hr;
  const uint8_t td = top_down_ ? 1 : 0;
  hr = stream->Write(&td, 1, &done);
  if (FAILED(hr)) return hr;
  (void)e2_.set_TopDown(td);
  const uint8_t ae = alpha_enabled_ ? 1 : 0;
  hr = stream->Write(&ae, 1, &done);
  if (FAILED(hr)) return hr;
  const int32_t percent = alpha_percent_;
  hr = stream->Write(&percent, 4, &done);
  if (FAILED(hr)) return hr;
  // Cleared only after the last write has succeeded, so a failed save still counts as unsaved.
  if (clear_dirty) set_dirty(false);
  return S_OK;
}

HRESULT FilterZktEncVP6::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  // Save writes the settings record plus six bytes (1 + 1 + 4), so this constant has to be kept in
  // step when a field is added there.
  size->QuadPart = kPersistSize;
  return S_OK;
}

HRESULT FilterZktEncVP6::GetPages(CAUUID* pages) {
  return vtl::dshow::FillPages(pages, {CLSID_ZktEncVP6PropertyPage1, CLSID_ZktEncVP6PropertyPage2});
}

// ===================================================================== IVP62Zekt8E2

HRESULT FilterZktEncVP6::store(int32_t* field, int32_t v, bool ok) {
  // Common path of the range-checked setters: a rejected value leaves the field and the pending
  // flag untouched. Some callers already hold the mutex, so it has to allow the same thread to
  // lock it again.
  MutexGuard g(mutex());
  if (!ok) return E_INVALIDARG;
  *field = v;
  settings_pending_ = true;
  return S_OK;
}

using E2 = FilterZktEncVP6::E2Part;

// The condition is an expression over the parameter v, evaluated inside the generated method
// before store is called.
#define VP6E2_RANGE(method, field, cond) \
  HRESULT E2::method(int32_t v) { return f_->store(&f_->settings_.field, v, (cond)); }
// Also sets a companion field, but only when the value was accepted. The lock spans both writes,
// so no other thread sees one without the other.
#define VP6E2_RANGE_AND(method, field, cond, other, value)   \
  HRESULT E2::method(int32_t v) {                            \
    MutexGuard g(f_->mutex());                               \
    HRESULT hr = f_->store(&f_->settings_.field, v, (cond)); \
    if (SUCCEEDED(hr)) f_->settings_.other = (value);        \
    return hr;                                               \
  }

// Companion fields make the order of calls matter. set_Quality(40) stores 40 and clears FixedQ, so
// a caller wanting FixedQ must set it afterwards; set_Quality(64) fails and changes neither.
// Likewise the key-frame distance setters turn AutoKeyFrameEnabled on, and the two-pass bias and
// section setters turn TwoPassVBREnabled on.
VP6E2_RANGE(set_TargetBitRate, TargetBitRate, v > 0)
VP6E2_RANGE_AND(set_Quality, Quality, v >= 0 && v <= 63, FixedQ, 0)
VP6E2_RANGE(set_KeyFrameDataTarget, KeyFrameDataTarget, v > 0)
VP6E2_RANGE(set_AutoKeyFrameEnabled, AutoKeyFrameEnabled, v >= 0 && v <= 1)
VP6E2_RANGE_AND(set_AutoKeyFrameThreshold, AutoKeyFrameThreshold, v >= 0 && v <= 100, AutoKeyFrameEnabled, 1)
VP6E2_RANGE_AND(set_MinimumDistanceToKeyFrame, MinimumDistanceToKeyFrame, v > 0, AutoKeyFrameEnabled, 1)
VP6E2_RANGE_AND(set_ForceKeyFrameEvery, ForceKeyFrameEvery, v >= 0, AutoKeyFrameEnabled, 1)
VP6E2_RANGE(set_NoiseSensitivity, NoiseSensitivity, v >= 0)
VP6E2_RANGE(set_AllowDF, AllowDF, v >= 0 && v <= 1)
VP6E2_RANGE(set_Speed, Speed, v >= 0 && v <= 16)
VP6E2_RANGE(set_FixedQ, FixedQ, v >= 0 && v <= 1)
VP6E2_RANGE(set_StartingBufferLevel, StartingBufferLevel, v >= 0 && v <= 300000)
VP6E2_RANGE(set_OptimalBufferLevel, OptimalBufferLevel, v >= 0 && v <= 300000)
VP6E2_RANGE(set_DropFramesWaterMark, DropFramesWaterMark, v >= 0 && v <= 100)
VP6E2_RANGE(set_ErrorResilientMode, ErrorResilientMode, v >= 0 && v <= 1)
VP6E2_RANGE_AND(set_BestAllowedQ, BestAllowedQ, v >= 0 && v <= 63, FixedQ, 0)
VP6E2_RANGE(set_UnderShootPct, UnderShootPct, v >= 0 && v <= 100)
VP6E2_RANGE(set_MaxAllowedDatarate, MaxAllowedDatarate, v >= 0)
VP6E2_RANGE(set_MaximumBufferSize, MaximumBufferSize, v >= 0 && v <= 300000)
VP6E2_RANGE(set_TwoPassVBREnabled, TwoPassVBREnabled, v >= 0 && v <= 1)
VP6E2_RANGE_AND(set_TwoPassVBRBias, TwoPassVBRBias, v >= 0 && v <= 100, TwoPassVBREnabled, 1)
VP6E2_RANGE_AND(set_TwoPassVBRMaxSection, TwoPassVBRMaxSection, v >= 0, TwoPassVBREnabled, 1)
VP6E2_RANGE_AND(set_TwoPassVBRMinSection, TwoPassVBRMinSection, v >= 0, TwoPassVBREnabled, 1)
VP6E2_RANGE(set_Mode, Mode, v >= 0 && v <= 5)
VP6E2_RANGE(set_EndUsage, EndUsage, v >= 0 && v <= 100)
VP6E2_RANGE(set_Sharpness, Sharpness, v >= 0 && v <= 10)
VP6E2_RANGE(set_DeleteFirstPassFiles, DeleteFirstPassFiles, v >= 0 && v <= 1)
#undef VP6E2_RANGE
#undef VP6E2_RANGE_AND

#define VP6E2_GET(method, expr)      \
  HRESULT E2::method(int32_t* v) {   \
    if (!v) return E_POINTER;        \
    MutexGuard g(f_->mutex());       \
    *v = static_cast<int32_t>(expr); \
    return S_OK;                     \
  }
VP6E2_GET(get_FrameCount, f_->frame_index_)
VP6E2_GET(get_AlphaPercent, f_->alpha_percent_)
VP6E2_GET(get_TargetBitRate, f_->settings_.TargetBitRate)
VP6E2_GET(get_Quality, f_->settings_.Quality)
VP6E2_GET(get_KeyFrameDataTarget, f_->settings_.KeyFrameDataTarget)
VP6E2_GET(get_AutoKeyFrameEnabled, f_->settings_.AutoKeyFrameEnabled)
VP6E2_GET(get_AutoKeyFrameThreshold, f_->settings_.AutoKeyFrameThreshold)
VP6E2_GET(get_MinimumDistanceToKeyFrame, f_->settings_.MinimumDistanceToKeyFrame)
VP6E2_GET(get_ForceKeyFrameEvery, f_->settings_.ForceKeyFrameEvery)
VP6E2_GET(get_NoiseSensitivity, f_->settings_.NoiseSensitivity)
VP6E2_GET(get_AllowDF, f_->settings_.AllowDF)
VP6E2_GET(get_Speed, f_->settings_.Speed)
VP6E2_GET(get_FixedQ, f_->settings_.FixedQ)
VP6E2_GET(get_StartingBufferLevel, f_->settings_.StartingBufferLevel)
VP6E2_GET(get_OptimalBufferLevel, f_->settings_.OptimalBufferLevel)
VP6E2_GET(get_DropFramesWaterMark, f_->settings_.DropFramesWaterMark)
VP6E2_GET(get_ErrorResilientMode, f_->settings_.ErrorResilientMode)
VP6E2_GET(get_BestAllowedQ, f_->settings_.BestAllowedQ)
VP6E2_GET(get_UnderShootPct, f_->settings_.UnderShootPct)
VP6E2_GET(get_MaxAllowedDatarate, f_->settings_.MaxAllowedDatarate)
VP6E2_GET(get_MaximumBufferSize, f_->settings_.MaximumBufferSize)
VP6E2_GET(get_TwoPassVBREnabled, f_->settings_.TwoPassVBREnabled)
VP6E2_GET(get_TwoPassVBRBias, f_->settings_.TwoPassVBRBias)
VP6E2_GET(get_TwoPassVBRMaxSection, f_->settings_.TwoPassVBRMaxSection)
VP6E2_GET(get_TwoPassVBRMinSection, f_->settings_.TwoPassVBRMinSection)
VP6E2_GET(get_Mode, f_->settings_.Mode)
VP6E2_GET(get_EndUsage, f_->settings_.EndUsage)
VP6E2_GET(get_Sharpness, f_->settings_.Sharpness)
VP6E2_GET(get_DeleteFirstPassFiles, f_->settings_.DeleteFirstPassFiles)
VP6E2_GET(get_KeyFrameInterval, f_->key_frame_interval_)
#undef VP6E2_GET

HRESULT E2::set_ForceKeyFrame(int32_t v) {
  MutexGuard g(f_->mutex());
  // Kept until Transform uses it once; a second call before then replaces the first value.
  f_->key_request_value_ = v;
  f_->key_request_pending_ = true;
  return S_OK;
}

HRESULT E2::set_TopDown(uint8_t flag) {
  MutexGuard g(f_->mutex());
  // Refused while alpha is being streamed. Otherwise the flag is stored now, and the header's
  // height sign changes just before the next frame is coded.
  if (!f_->top_down_allowed_) return E_FAIL;
  f_->top_down_ = flag != 0;
  f_->top_down_change_pending_ = true;
  return S_OK;
}

HRESULT E2::set_AlphaEnabled(uint8_t flag) {
  MutexGuard g(f_->mutex());
  // Has to be called between connecting an RGB32 input and connecting the output, because the
  // switch decides which subtype output_proposal offers.
  if (!f_->alpha_check()) return E_FAIL;
  f_->alpha_enabled_ = flag != 0;
  return S_OK;
}

HRESULT E2::set_AlphaPercent(int32_t percent) {
  MutexGuard g(f_->mutex());
  if (!f_->alpha_check()) return E_FAIL;
  // Takes effect at the next format_setup, which turns the percentage into the alpha bit rate.
  f_->alpha_percent_ = percent;
  return S_OK;
}

HRESULT E2::set_FirstPassFile(const char* name) {
  MutexGuard g(f_->mutex());
  if (!name) return E_POINTER;
  // A result equal to the field size means no terminator was found within it, so the name would
  // not fit. Accepted names are copied with their terminator, hence n + 1.
  const size_t n = strnlen(name, sizeof f_->settings_.FirstPassFile);
  if (n >= sizeof f_->settings_.FirstPassFile) return E_INVALIDARG;
  std::memcpy(f_->settings_.FirstPassFile, name, n + 1);
  f_->settings_pending_ = true;
  return S_OK;
}

HRESULT E2::get_FirstPassFile(char* buffer) {
  MutexGuard g(f_->mutex());
  if (!buffer) return E_POINTER;
  const char* src = f_->settings_.FirstPassFile;
  // Stops one byte short of the field so that a terminator can be added even if the stored name
  // has none. The caller's buffer must be able to hold as many bytes as FirstPassFile.
  const size_t n = strnlen(src, sizeof f_->settings_.FirstPassFile - 1);
  std::memcpy(buffer, src, n);
  buffer[n] = 0;
  return S_OK;
}

HRESULT E2::get_AlphaAvailable(uint8_t* out) {
  // Runs alpha_check again instead of returning the stored flag, so the answer matches the present
  // connections.
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->alpha_check() ? 1 : 0;
  return S_OK;
}

HRESULT E2::get_AlphaEnabled(uint8_t* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->alpha_enabled_ ? 1 : 0;
  return S_OK;
}

HRESULT E2::get_TopDown(uint8_t* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->top_down_ ? 1 : 0;
  return S_OK;
}

HRESULT E2::get_TopDownAllowed(uint8_t* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->top_down_allowed_ ? 1 : 0;
  return S_OK;
}

HRESULT E2::get_AverageBitRate(double* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->average_bit_rate_;
  return S_OK;
}

HRESULT E2::get_AverageFrameRate(double* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->average_frame_rate_;
  return S_OK;
}

HRESULT E2::get_EncoderValue(int32_t* v) {
  MutexGuard g(f_->mutex());
  if (!v) return E_POINTER;
  // Stays 0 when there is no codec to ask.
  int32_t value = 0;
  if (f_->codec_) f_->send(ICM_VP6_GET_ENCODER_VALUE, &value, 0);
  *v = value;
  return S_OK;
}

HRESULT E2::get_LastFrameTime(int64_t* out) {
  MutexGuard g(f_->mutex());
  if (!out) return E_POINTER;
  *out = f_->previous_frame_start_;
  return S_OK;
}

HRESULT E2::set_KeyFrameInterval(int32_t ms) {
  MutexGuard g(f_->mutex());
  // A negative value turns periodic key frames off. Clearing the last key time makes the next
  // frame a key frame when the interval is zero or more.
  f_->key_frame_interval_ = ms;
  f_->last_key_time_ = kNoTime;
  return S_OK;
}

// Unlike set_TargetBitRate, this does not raise settings_pending_: the new rate waits for a key
// frame, or forces one on the next frame if now is non-zero.
HRESULT E2::change_TargetBitRate(int32_t kbps, uint8_t now) {
  MutexGuard g(f_->mutex());
  if (kbps <= 0) return E_INVALIDARG;
  f_->settings_.TargetBitRate = kbps;
  f_->rate_change_now_ = now != 0;
  f_->rate_change_pending_ = true;
  return S_OK;
}

HRESULT E2::set_FrameRatePercent(int32_t percent) {
  MutexGuard g(f_->mutex());
  // Rounds down to a multiple of ten: 75 becomes 70, while 1 to 9 become 0 and are rejected.
  // Because rounding comes first, 105 is accepted as 100.
  const int32_t p = percent - percent % 10;
  if (p <= 0 || p > 100) return E_INVALIDARG;
  f_->frame_rate_percent_ = p;
  // Full rate needs no dropping, and leaving here also keeps the division below from having a zero
  // divisor.
  if (p == 100) {
    f_->frame_dropping_ = false;
    return S_OK;
  }
  // At most every second frame is dropped, so requests under 50 act as 50 although the percentage
  // is stored as asked. 90 gives 100 / 10, one frame in ten; 70 gives 3.33, rounded to one in
  // three.
  const int32_t kept = std::max(p, 50);
  f_->drop_period_ = static_cast<int32_t>(std::lround(100.0 / (100 - kept)));
  f_->drop_counter_ = 0;
  f_->frame_dropping_ = true;
  return S_OK;
}

// ===================================================================== IVP62Zekt8State

HRESULT FilterZktEncVP6::StatePart::SetState(const VP6EncoderSettings* record) {
  MutexGuard g(f_->mutex());
  if (!record) return E_POINTER;
  // Copies the full size of the structure, so the pointer must refer to a complete record. The
  // codec receives it before the next frame.
  std::memcpy(&f_->settings_, record, sizeof f_->settings_);
  f_->settings_pending_ = true;
  return S_OK;
}

HRESULT FilterZktEncVP6::StatePart::GetState(VP6EncoderSettings** record) {
  MutexGuard g(f_->mutex());
  if (!record) return E_POINTER;
  // The caller gets a pointer to a copy owned by the filter. It must not be freed, lasts no longer
  // than the filter, and is overwritten by the next GetState.
  f_->state_copy_ = f_->settings_;
  *record = &f_->state_copy_;
  return S_OK;
}

HRESULT FilterZktEncVP6::StatePart::SetDirty(int32_t dirty) {
  MutexGuard g(f_->mutex());
  f_->set_dirty(dirty != 0);
  return S_OK;
}

HRESULT FilterZktEncVP6::StatePart::GetDirty(int32_t* dirty) {
  MutexGuard g(f_->mutex());
  if (!dirty) return E_POINTER;
  *dirty = f_->dirty() ? 1 : 0;
  return S_OK;
}

// ===================================================================== IAMVideoCompression

HRESULT FilterZktEncVP6::CompressionPart::put_KeyFrameRate(LONG rate) {
  MutexGuard g(f_->mutex());
  // Stored in thousandths, so 30 becomes 30000; the product is formed in 64 bits and clamped.
  // format_setup replaces it with the input's rate, and reading back drops the fraction, so 29970
  // is reported as 29.
  f_->frame_rate_milli_ =
      static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(rate) * 1000, INT32_MIN, INT32_MAX));
  return S_OK;
}

HRESULT FilterZktEncVP6::CompressionPart::get_KeyFrameRate(LONG* rate) {
  MutexGuard g(f_->mutex());
  if (!rate) return E_POINTER;
  *rate = f_->frame_rate_milli_ / 1000;
  return S_OK;
}

HRESULT FilterZktEncVP6::CompressionPart::put_Quality(double quality) {
  MutexGuard g(f_->mutex());
  f_->quality_ = quality;
  return S_OK;
}

HRESULT FilterZktEncVP6::CompressionPart::get_Quality(double* quality) {
  MutexGuard g(f_->mutex());
  if (!quality) return E_POINTER;
  *quality = f_->quality_;
  return S_OK;
}

namespace {

// A text output of GetInfo: sizes in bytes with the terminator; a buffer too small for the
// whole text receives what fits, terminated.
void put_info_text(const wchar_t* text, LPWSTR buffer, int32_t* bytes) {
  const int32_t required = static_cast<int32_t>((std::wcslen(text) + 1) * sizeof(wchar_t));
  if (!bytes) return;
  if (!buffer) {
    *bytes = required;
    return;
  }
  if (*bytes >= required) {
    std::memcpy(buffer, text, static_cast<size_t>(required));
    *bytes = required;
    return;
  }
  // Whole characters only: a capacity of 10 bytes gives 5, so four characters and a terminator are
  // written and *bytes keeps its value. With room for less than one character nothing is written
  // and the needed size is reported.
  const int32_t chars = *bytes / static_cast<int32_t>(sizeof(wchar_t));
  if (chars < 1) {
    *bytes = required;
    return;
  }
  std::memcpy(buffer, text, static_cast<size_t>(chars - 1) * sizeof(wchar_t));
  buffer[chars - 1] = 0;
}

}  // namespace

HRESULT FilterZktEncVP6::CompressionPart::GetInfo(LPWSTR version, int32_t* version_bytes, LPWSTR description,
                                                  int32_t* description_bytes, LONG* key_frame_rate,
                                                  LONG* p_frames_per_key, double* quality, LONG* capabilities) {
  put_info_text(L"6.2.1.0", version, version_bytes);
  put_info_text(L"VP62 Zekt 8 Encoder", description, description_bytes);
  // Each output is optional, so a caller can pass null for those it does not want.
  if (key_frame_rate) *key_frame_rate = f_->frame_rate_milli_ / 1000;
  if (p_frames_per_key) *p_frames_per_key = 0;
  if (quality) *quality = f_->quality_;
  if (capabilities)
    *capabilities = CompressionCaps_CanQuality | CompressionCaps_CanCrunch | CompressionCaps_CanKeyFrame;
  return S_OK;
}

// ===================================================================== IAMStreamConfig

HRESULT FilterZktEncVP6::StreamConfigPart::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  MutexGuard g(f_->mutex());
  *count = 1;
  *size = static_cast<int32_t>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
  return S_OK;
}

HRESULT FilterZktEncVP6::StreamConfigPart::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  MutexGuard g(f_->mutex());
  PinOutputZktEncVP6& out = f_->output_pin_;
  // Reports the agreed type when connected, otherwise the first type the pin would offer. Either
  // way the caller receives its own copy to free, and a null copy is reported as out of memory.
  if (out.is_connected()) {
    out.connection_type().clone(mt);
  } else {
    const MediaTypeList& list = out.media_types();
    if (list.empty()) {
      *mt = nullptr;
      return E_FAIL;
    }
    list.front().clone(mt);
  }
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT FilterZktEncVP6::StreamConfigPart::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt || !caps) return E_POINTER;
  MutexGuard g(f_->mutex());
  // This is a success code and leaves *mt and caps unwritten, so callers must compare with S_OK
  // rather than test for failure.
  if (index != 0) return VFW_S_NO_MORE_ITEMS;
  HRESULT hr = GetFormat(mt);
  if (FAILED(hr)) return hr;
  // Describes sizes from 32x32 to 1600x1200 in steps of 16. The caller's byte buffer must hold a
  // whole VIDEO_STREAM_CONFIG_CAPS, the size given by GetNumberOfCapabilities.
  VIDEO_STREAM_CONFIG_CAPS c{};
  c.MinOutputSize = {32, 32};
  c.MaxOutputSize = {1600, 1200};
  c.OutputGranularityX = 16;
  c.OutputGranularityY = 16;
  std::memcpy(caps, &c, sizeof c);
  return S_OK;
}

HRESULT FilterZktEncVP6::StreamConfigPart::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  MutexGuard g(f_->mutex());
  if (!f_->stopped()) return VFW_E_NOT_STOPPED;
  if (!f_->input_pin_.is_connected()) return VFW_E_NOT_CONNECTED;
  PinOutputZktEncVP6& out = f_->output_pin_;
  // Asking for the type already in use succeeds without disturbing the connection.
  if (out.is_connected() && out.connection_type() == *mt) return S_OK;
  if (!out.pair_ok(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (out.is_connected()) {
    ComPtr<IPin> peer;
    if (FAILED(out.ConnectedTo(peer.put())) || !peer) return VFW_E_NOT_CONNECTED;
    // The downstream pin is asked before the present connection is touched. QueryAccept can refuse
    // with S_FALSE, which is a success code, hence the exact comparison with S_OK.
    HRESULT accept = peer->QueryAccept(mt);
    // The reference is dropped before the graph is asked to reconnect the pin.
    peer = nullptr;
    if (accept != S_OK) return VFW_E_INVALIDMEDIATYPE;
    if (!f_->graph()) return VFW_E_NOT_IN_GRAPH;
    return f_->graph()->Reconnect(&out);
  }
  return S_OK;
}

}  // namespace vtl::vp6filter

// ===================================================================== creation

namespace {
// Passed by address to each filter created here, which receives it as its module_lock.
LONG g_vp6_module_count = 0;
}

HRESULT ZktEncVP6CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return vtl::filterkit::create_filter_instance<vtl::vp6filter::FilterZktEncVP6>(&g_vp6_module_count, outer, riid, ppv);
}

namespace {
// A namespace-scope object, so its constructor runs at load time and ties the class id and name to
// the creation function.
const FilterFactoryRegistration kVp6EncoderFactory("ZktEncVP6CreateInstance", CLSID_FilterZktEncVP6,
                                                   &ZktEncVP6CreateInstance);
}  // namespace
