// The VP6 encoder filter "VP62_ZK8 Compressor": "Input" takes planar or packed frames, the
// codec (reached through its driver entry point) turns them into VP6 frames on "Output"
// (ZKT4, or ZKT5 with an alpha stream), and "Preview" carries the decoded picture of the
// frame just encoded, delivered on a thread of its own so a slow renderer never holds up
// the encoder. Settings come in through IVP62Zekt8E2, IVP62Zekt8State, IPersistStream,
// IAMVideoCompression and IAMStreamConfig.
#pragma once

#include <cstdint>
#include <string>

#include "driver/vp6_driver.h"
#include "filterkit/diagnostics.h"
#include "filterkit/encoder_filter.h"
#include "filterkit/factories.h"
#include "vp6/vp6_interfaces.h"

VTL_DEFINE_GUID(IID_IVP62Zekt8State, 0xC2D334EA, 0x05CC, 0x4989, 0xAF, 0x4F, 0x4E, 0x95, 0xF6, 0x54, 0x95, 0x33);

// Whole-record access to the filter's settings.
struct IVP62Zekt8State : public IUnknown {
  virtual HRESULT SetState(const vtl::vp6::VP6EncoderSettings* record) = 0;
  virtual HRESULT GetState(vtl::vp6::VP6EncoderSettings** record) = 0;
  virtual HRESULT SetDirty(int32_t dirty) = 0;
  virtual HRESULT GetDirty(int32_t* dirty) = 0;
};

namespace vtl::vp6filter {

using vtl::vp6::VP6EncoderSettings;

// The codec's driver entry point (replaceable for tests).
using DriverProcFn = intptr_t (*)(intptr_t instance, void* driver, uint32_t message, intptr_t l1, intptr_t l2);

constexpr size_t kPersistSize = 2066;

// The statistics intervals read from "custom.ini" ([vp6_settings] LOGDURATION, SESSION).
// A key that is absent leaves its value; a key of 0 (or no number) gives the default.
void read_custom_ini(const std::wstring& folder, double* log_duration, double* session);
// A private-profile read: the value of key in [section] of an INI file; false when the file,
// the section or the key is missing.
bool ReadProfileString(const std::wstring& path, const std::string& section, const std::string& key,
                       std::string* value);

class FilterZktEncVP6;

class PinInputZktEncVP6 : public vtl::filterkit::EncoderInputPin {
 public:
  explicit PinInputZktEncVP6(FilterZktEncVP6* f);
  HRESULT encode(IMediaSample* sample) override;

  // Statistics (touched by the streaming thread only).
  struct Counters {
    uint32_t frames = 0, in_bytes = 0, out_frames = 0, out_bytes = 0, dropped = 0;
  };
  const Counters& totals() const { return totals_; }
  double log_duration() const { return log_duration_; }
  double session() const { return session_; }
  bool log_opened() const { return log_opened_; }
  // Folder searched for "custom.ini" (the program's folder unless a test sets another).
  void set_ini_folder(const std::wstring& folder) { ini_folder_ = folder; }

 private:
  void open_statistics();
  FilterZktEncVP6* owner_;
  TextLog stats_log_, encoder_log_;
  PerformanceMonitor cpu_;
  Counters interval_, totals_;
  double log_duration_ = 60.0, session_ = 600.0;
  REFERENCE_TIME last_line_time_ = 0;
  bool log_opened_ = false, summary_written_ = false;
  std::wstring ini_folder_;
  friend class FilterZktEncVP6;
};

class PinOutputZktEncVP6 : public vtl::filterkit::EncoderOutputPin {
 public:
  explicit PinOutputZktEncVP6(FilterZktEncVP6* f);
};

class PinPreviewZktEncVP6 : public vtl::filterkit::PreviewPin {
 public:
  explicit PinPreviewZktEncVP6(FilterZktEncVP6* f);
};

class FilterZktEncVP6 : public vtl::filterkit::EncoderFilter {
 public:
  FilterZktEncVP6(LONG* module_lock, IUnknown* outer, DriverProcFn driver = &vtl::vp6::VP6DriverProc);
  ~FilterZktEncVP6() override;

  HRESULT nondelegating_query_interface(REFIID riid, void** ppv) override;

  // IPersistStream and ISpecifyPropertyPages.
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT GetPages(CAUUID* pages) override;

  // Hooks of the template.
  const CLSID& class_id() const override { return CLSID_FilterZktEncVP6; }
  const GUID& property_page() const override { return CLSID_ZktEncVP6PropertyPage1; }
  const IID& control_iid() const override { return IID_IVP62Zekt8E2; }
  IUnknown* control_interface() override { return &e2_; }
  void output_proposal(MediaType* out) override;
  void* persist_block() override { return &settings_; }
  ULONG persist_size() const override { return static_cast<ULONG>(kPersistSize); }
  PinInputZktEncVP6& in_pin() override { return input_pin_; }
  PinOutputZktEncVP6& out_pin() override { return output_pin_; }
  PinPreviewZktEncVP6& preview_pin() override { return preview_pin_; }
  MediaType unsized_type(const GUID& sub) override;
  std::span<const GUID* const> input_subtypes() override;
  std::span<const GUID* const> preview_subtypes() override;
  void coded_types(MediaTypeList* out) override;
  // The output buffer size the codec needs for one frame of the input connection.
  LONG output_buffer_size() override;
  HRESULT begin_streaming(REFERENCE_TIME start) override;
  void end_streaming() override;

  IVP62Zekt8E2* settings_interface() { return &e2_; }

  // One frame through the codec (under the filter mutex), called by the input pin's encode.
  // NOLINTNEXTLINE(bugprone-virtual-near-miss): an encoder's input pin never reaches transform
  HRESULT Transform(IMediaSample* in, IMediaSample* out);
  // The decoded picture of the last encoded frame into a preview sample.
  HRESULT TransformPreview(IMediaSample* in, IMediaSample* preview);
  // Reopens the codec after a fault, keeping the session's settings.
  HRESULT reopen_codec();
  // Frame-rate reduction step of the input pin: true when this frame is dropped.
  bool drop_frame();
  // Raises the output allocator's buffer size to what the codec needs (before a commit).
  void size_output_allocator();
  // The alpha check: output unconnected and an RGB32 input; stored in alpha available.
  bool alpha_check();

  static void default_settings(VP6EncoderSettings* s, int32_t* alpha_percent);

  // Inspection for tests.
  intptr_t codec() const { return codec_; }
  const VP6EncoderSettings& settings() const { return settings_; }
  VP6EncoderSettings& settings_mut() { return settings_; }
  int32_t frame_rate_milli() const { return frame_rate_milli_; }
  int32_t frame_rate_percent() const { return frame_rate_percent_; }
  int32_t drop_period() const { return drop_period_; }
  bool frame_dropping() const { return frame_dropping_; }
  int64_t frames_encoded() const { return frames_encoded_; }
  int64_t bytes_encoded() const { return bytes_encoded_; }
  int64_t last_key_time() const { return last_key_time_; }
  bool rate_change_pending() const { return rate_change_pending_; }
  int32_t frame_width() const { return frame_width_; }
  int32_t frame_height() const { return frame_height_; }
  REFERENCE_TIME last_input_start = kNoTime;

 private:
  friend class PinInputZktEncVP6;

  intptr_t send(uint32_t msg, const void* l1, intptr_t l2) {
    return driver_(codec_, nullptr, msg, reinterpret_cast<intptr_t>(l1), l2);
  }
  intptr_t send_settings() { return send(vtl::vp6::ICM_SETSTATE, &settings_, sizeof settings_); }
  intptr_t open_codec();
  HRESULT format_setup();
  HRESULT compress_begin();
  void apply_top_down();
  void delete_first_pass_files();
  void force_persisted_fields(bool fourcc);

 public:
  // The interface parts; their IUnknown methods go to the outer unknown.
  class E2Part : public IVP62Zekt8E2 {
   public:
    explicit E2Part(FilterZktEncVP6* f) : f_(f) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return f_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return f_->AddRef(); }
    ULONG Release() override { return f_->Release(); }
#define VP6E2_SET(name) HRESULT name(int32_t v) override;
#define VP6E2_GET(name) HRESULT name(int32_t* v) override;
    HRESULT set_Reserved(int32_t, int32_t) override { return E_INVALIDARG; }
    VP6E2_SET(set_ForceKeyFrame)
    HRESULT set_TopDown(uint8_t flag) override;
    HRESULT set_AlphaEnabled(uint8_t flag) override;
    VP6E2_SET(set_AlphaPercent)
    VP6E2_SET(set_TargetBitRate)
    VP6E2_SET(set_Quality)
    VP6E2_SET(set_KeyFrameDataTarget)
    VP6E2_SET(set_AutoKeyFrameEnabled)
    VP6E2_SET(set_AutoKeyFrameThreshold)
    VP6E2_SET(set_MinimumDistanceToKeyFrame)
    VP6E2_SET(set_ForceKeyFrameEvery)
    VP6E2_SET(set_NoiseSensitivity)
    VP6E2_SET(set_AllowDF)
    VP6E2_SET(set_Speed)
    VP6E2_SET(set_FixedQ)
    VP6E2_SET(set_StartingBufferLevel)
    VP6E2_SET(set_OptimalBufferLevel)
    VP6E2_SET(set_DropFramesWaterMark)
    VP6E2_SET(set_ErrorResilientMode)
    VP6E2_SET(set_BestAllowedQ)
    VP6E2_SET(set_UnderShootPct)
    VP6E2_SET(set_MaxAllowedDatarate)
    VP6E2_SET(set_MaximumBufferSize)
    VP6E2_SET(set_TwoPassVBREnabled)
    VP6E2_SET(set_TwoPassVBRBias)
    VP6E2_SET(set_TwoPassVBRMaxSection)
    VP6E2_SET(set_TwoPassVBRMinSection)
    VP6E2_SET(set_Mode)
    VP6E2_SET(set_EndUsage)
    VP6E2_SET(set_Sharpness)
    HRESULT set_FirstPassFile(const char* name) override;
    VP6E2_SET(set_DeleteFirstPassFiles)
    HRESULT get_AlphaAvailable(uint8_t* out) override;
    HRESULT get_AlphaEnabled(uint8_t* out) override;
    HRESULT get_TopDown(uint8_t* out) override;
    HRESULT get_TopDownAllowed(uint8_t* out) override;
    VP6E2_GET(get_FrameCount)
    HRESULT get_AverageBitRate(double* out) override;
    HRESULT get_AverageFrameRate(double* out) override;
    VP6E2_GET(get_AlphaPercent)
    VP6E2_GET(get_TargetBitRate)
    VP6E2_GET(get_Quality)
    VP6E2_GET(get_KeyFrameDataTarget)
    VP6E2_GET(get_AutoKeyFrameEnabled)
    VP6E2_GET(get_AutoKeyFrameThreshold)
    VP6E2_GET(get_MinimumDistanceToKeyFrame)
    VP6E2_GET(get_ForceKeyFrameEvery)
    VP6E2_GET(get_NoiseSensitivity)
    VP6E2_GET(get_AllowDF)
    VP6E2_GET(get_Speed)
    VP6E2_GET(get_FixedQ)
    VP6E2_GET(get_StartingBufferLevel)
    VP6E2_GET(get_OptimalBufferLevel)
    VP6E2_GET(get_DropFramesWaterMark)
    VP6E2_GET(get_ErrorResilientMode)
    VP6E2_GET(get_BestAllowedQ)
    VP6E2_GET(get_UnderShootPct)
    VP6E2_GET(get_MaxAllowedDatarate)
    VP6E2_GET(get_MaximumBufferSize)
    VP6E2_GET(get_TwoPassVBREnabled)
    VP6E2_GET(get_TwoPassVBRBias)
    VP6E2_GET(get_TwoPassVBRMaxSection)
    VP6E2_GET(get_TwoPassVBRMinSection)
    VP6E2_GET(get_Mode)
    VP6E2_GET(get_EndUsage)
    VP6E2_GET(get_Sharpness)
    HRESULT get_FirstPassFile(char* buffer) override;
    VP6E2_GET(get_DeleteFirstPassFiles)
    VP6E2_GET(get_EncoderValue)
    HRESULT get_LastFrameTime(int64_t* out) override;
    VP6E2_SET(set_KeyFrameInterval)
    VP6E2_GET(get_KeyFrameInterval)
    HRESULT change_TargetBitRate(int32_t kbps, uint8_t now) override;
    VP6E2_SET(set_FrameRatePercent)
#undef VP6E2_SET
#undef VP6E2_GET

   private:
    FilterZktEncVP6* f_;
  };

  class StatePart : public IVP62Zekt8State {
   public:
    explicit StatePart(FilterZktEncVP6* f) : f_(f) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return f_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return f_->AddRef(); }
    ULONG Release() override { return f_->Release(); }
    HRESULT SetState(const VP6EncoderSettings* record) override;
    HRESULT GetState(VP6EncoderSettings** record) override;
    HRESULT SetDirty(int32_t dirty) override;
    HRESULT GetDirty(int32_t* dirty) override;

   private:
    FilterZktEncVP6* f_;
  };

  class CompressionPart : public IAMVideoCompression {
   public:
    explicit CompressionPart(FilterZktEncVP6* f) : f_(f) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return f_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return f_->AddRef(); }
    ULONG Release() override { return f_->Release(); }
    HRESULT put_KeyFrameRate(LONG rate) override;
    HRESULT get_KeyFrameRate(LONG* rate) override;
    HRESULT put_PFramesPerKeyFrame(LONG) override { return E_NOTIMPL; }
    HRESULT get_PFramesPerKeyFrame(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Quality(double quality) override;
    HRESULT get_Quality(double* quality) override;
    HRESULT put_WindowSize(DWORDLONG) override { return E_NOTIMPL; }
    HRESULT get_WindowSize(DWORDLONG*) override { return E_NOTIMPL; }
    HRESULT GetInfo(LPWSTR version, int32_t* version_bytes, LPWSTR description, int32_t* description_bytes,
                    LONG* key_frame_rate, LONG* p_frames_per_key, double* quality, LONG* capabilities) override;
    HRESULT OverrideKeyFrame(LONG) override { return E_NOTIMPL; }
    HRESULT OverrideFrameSize(LONG, LONG) override { return E_NOTIMPL; }

   private:
    FilterZktEncVP6* f_;
  };

  class StreamConfigPart : public IAMStreamConfig {
   public:
    explicit StreamConfigPart(FilterZktEncVP6* f) : f_(f) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return f_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return f_->AddRef(); }
    ULONG Release() override { return f_->Release(); }
    HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
    HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
    HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override;
    HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

   private:
    FilterZktEncVP6* f_;
  };

 private:
  // Setter helper of IVP62Zekt8E2: stores the value when ok and marks the record pending.
  HRESULT store(int32_t* field, int32_t v, bool ok);

  DriverProcFn driver_;
  E2Part e2_;
  StatePart state_part_;
  CompressionPart compression_;
  StreamConfigPart stream_config_;
  PinInputZktEncVP6 input_pin_;
  PinOutputZktEncVP6 output_pin_;
  PinPreviewZktEncVP6 preview_pin_;

  intptr_t codec_ = 0;
  BITMAPINFOHEADER out_header_{};
  BITMAPINFOHEADER in_header_{};
  VP6EncoderSettings settings_{};
  VP6EncoderSettings state_copy_{};
  int32_t frame_index_ = 0;
  bool settings_pending_ = false;
  bool rate_change_pending_ = false;
  bool rate_change_now_ = false;
  bool frame_dropping_ = false;
  int32_t frame_rate_percent_ = 100;
  int32_t drop_period_ = 2147483647;
  int32_t drop_counter_ = 0;
  bool key_request_pending_ = false;
  int32_t key_request_value_ = 0;
  int32_t key_frame_interval_ = -1;
  REFERENCE_TIME last_key_time_ = kNoTime;
  bool top_down_allowed_ = true;
  bool top_down_change_pending_ = false;
  bool top_down_ = true;
  bool alpha_available_ = false;
  bool alpha_enabled_ = false;
  int32_t alpha_percent_ = 10;
  int32_t frame_width_ = 0, frame_height_ = 0;
  int32_t frame_rate_milli_ = 0;
  double quality_ = 0.0;
  REFERENCE_TIME streaming_start_ = 0;
  REFERENCE_TIME previous_frame_start_ = 0;
  int64_t frames_encoded_ = 0;
  int64_t bytes_encoded_ = 0;
  double average_frame_rate_ = 0.0;
  double average_bit_rate_ = 0.0;
  LONG output_needed_ = 0;  // bytes one coded frame may take (from the codec)
};

}  // namespace vtl::vp6filter
