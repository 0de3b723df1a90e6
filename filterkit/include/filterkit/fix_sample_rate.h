// The sample-rate fixer and gap filler: a PCM pass-through on the audio filter family that
// keeps the audio time line without holes, sending silence over every gap of at least the
// gap threshold before passing the sample on unchanged.
#pragma once

#include <atomic>

#include "filterkit/audio_filter.h"
#include "filterkit/interfaces.h"

namespace vtl::filterkit::FixSampleRate {

using AudioTemplate::MutexLock;
using AudioTemplate::Pin;
using AudioTemplate::processor_t;

class Filter;

// Both pins offer one preferred type while nothing is agreed: PCM without a format block.
inline constexpr int32_t kPreferredMediaTypeCount = 1;

class Inpin : public AudioTemplate::Inpin {
 public:
  explicit Inpin(Filter* filter);
  bool accepts_type(const AM_MEDIA_TYPE* mt) override;
  LONG buffer_size() override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  int32_t preferred_type_count() override { return kPreferredMediaTypeCount; }
  void preferred_type(int32_t index, MediaType* out) override;
  const GUID* property_page() const override { return &CLSID_FixSampleRatePinPage; }
  bool accepts_connection_type(const AM_MEDIA_TYPE* mt) override;
  void on_connected() override;
  HRESULT receive(IMediaSample* sample) override;

  // Derives the agreed input type from the output's (while this pin is unconnected).
  void derive_from_output();
  // Two seconds of the agreed input format, in bytes.
  LONG two_seconds() const;

  std::atomic<double> gap_threshold{0.05};
  REFERENCE_TIME expected_start = 0;

  // The most silence one gap is filled with (in buffers of the allocator's size, delivered one
  // by one): a microphone away for a minute keeps the time line whole, while a jump of the time
  // stamps by hours does not turn into hours of silence; the sample after such a jump passes on
  // marked as a discontinuity.
  static constexpr REFERENCE_TIME kMaxFill = 60 * 10000000LL;

 private:
  Filter* owner_;
};

class Outpin : public AudioTemplate::Outpin {
 public:
  explicit Outpin(Filter* filter);
  bool accepts_type(const AM_MEDIA_TYPE* mt) override;
  int32_t capability_count() override { return 2; }
  void capability(int32_t index, MediaType* type, AUDIO_STREAM_CONFIG_CAPS* caps) override;
  int32_t preferred_type_count() override { return kPreferredMediaTypeCount; }
  void preferred_type(int32_t index, MediaType* out) override;
  const GUID* property_page() const override { return &CLSID_FixSampleRatePinPage; }
  HRESULT connect_type(const AM_MEDIA_TYPE* given) override;
  LONG min_buffer_size() override;
  void on_connected() override;
  bool set_format_accepts(const AM_MEDIA_TYPE* mt) override;
  void apply_format(const AM_MEDIA_TYPE& mt) override;

  // Derives the agreed output type from the input's (while this pin is unconnected).
  void derive_from_input();

 private:
  Filter* owner_;
};

class Filter : public AudioTemplate::Filter, public IFixSampleRate {
 public:
  Filter(LONG* module_lock, IUnknown* outer);
  ~Filter() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return AudioTemplate::Filter::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return AudioTemplate::Filter::AddRef(); }
  ULONG Release() override { return AudioTemplate::Filter::Release(); }
  HRESULT set_gap_duration(double seconds) override;
  HRESULT query_control_interface(REFIID riid, void** ppv) override;

  const CLSID& class_id() const override { return CLSID_FixSampleRate; }
  AudioTemplate::Inpin* input_pin() override { return &m_inpin; }
  AudioTemplate::Outpin* output_pin() override { return &m_outpin; }
  void on_run_start() override;

  Inpin& inpin() { return m_inpin; }
  Outpin& outpin() { return m_outpin; }

 private:
  Inpin m_inpin;
  Outpin m_outpin;
};

}  // namespace vtl::filterkit::FixSampleRate
