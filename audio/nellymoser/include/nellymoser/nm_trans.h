// The Nellymoser encoder filter: 16-bit mono PCM in, 64-byte Nellymoser frames out (or the
// reverse, when the input connection is Nellymoser). A thin layer on the kit's audio filter
// template; the input pin's per-connection processor does the coding inside Receive.
#pragma once

#include "audio/audio_encoder_interfaces.h"
#include "filterkit/audio_filter.h"
#include "filterkit/diagnostics.h"
#include "nellymoser/nci.h"

namespace vtl::nelly::NMTrans {

class Filter;
class Inpin;
class Outpin;

using vtl::filterkit::AudioTemplate::processor_t;

// The rates both pins of the filter take.
struct Pin {
  static bool bad_samplerate(DWORD rate);
};

class Inpin : public vtl::filterkit::AudioTemplate::Inpin {
 public:
  explicit Inpin(Filter* filter);

  HRESULT negotiate(const AM_MEDIA_TYPE* mt) override;
  // No connection yet means no processor: nothing can be coded.
  bool ready_to_receive() override { return processor() != nullptr; }
  LONG buffer_size() override { return 1024; }

  Filter* filter() const { return owner_; }

 private:
  Filter* owner_;
};

class Outpin : public vtl::filterkit::AudioTemplate::Outpin {
 public:
  explicit Outpin(Filter* filter);

  // PCM, then Nellymoser, at 44100 Hz.
  int32_t capability_count() override { return 2; }
  void capability(int32_t index, MediaType* type, AUDIO_STREAM_CONFIG_CAPS* caps) override;
  HRESULT connect_type(const AM_MEDIA_TYPE* given) override;
  LONG min_buffer_size() override { return 1024; }
  void on_connected() override;
  bool set_format_accepts(const AM_MEDIA_TYPE* mt) override;
  void apply_format(const AM_MEDIA_TYPE& mt) override;

 private:
  Filter* owner_;
};

class Filter final : public vtl::filterkit::AudioTemplate::coded::EncoderFilter {
 public:
  static HRESULT Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv);
  Filter(LONG* module_lock, IUnknown* outer);

  vtl::filterkit::AudioTemplate::Inpin* input_pin() override { return &m_inpin; }
  vtl::filterkit::AudioTemplate::Outpin* output_pin() override { return &m_outpin; }

  Inpin& inpin() { return m_inpin; }
  Outpin& outpin() { return m_outpin; }

 private:
  Inpin m_inpin;
  Outpin m_outpin;
};

// PCM in, Nellymoser out: cuts the input into 256-sample frames and stamps each frame with
// times taken from the input samples.
class EncodeProcessor : public processor_t {
 public:
  EncodeProcessor(Inpin* pin, DWORD rate);
  ~EncodeProcessor() override;
  HRESULT process(IMediaSample* sample) override;
  void reset() override;
  HRESULT flush() override;

  int buffered() const { return m_len; }
  REFERENCE_TIME buffered_start() const { return m_start_time; }
  REFERENCE_TIME buffered_stop() const { return m_stop_time; }
  REFERENCE_TIME frame_duration() const { return m_frame_duration; }
  // The coder's text log and the sample-time log; both stay disabled.
  const TextLog& log() const { return m_log; }
  const TextLog& times_log() const { return m_times_log; }

 private:
  HRESULT deliver(const int16_t* pcm, REFERENCE_TIME start, REFERENCE_TIME stop, bool* discontinuity, bool* got_buffer);

  Inpin* m_pin;
  vtl::nelly::nciHandle m_enc = nullptr;
  int16_t m_buf[256] = {};
  int m_len = 0;
  REFERENCE_TIME m_start_time = kNoTime;
  REFERENCE_TIME m_stop_time = kNoTime;
  REFERENCE_TIME m_frame_duration;
  double m_rate;
  TextLog m_log;
  TextLog m_times_log;
};

// Nellymoser in, PCM out.
class DecodeProcessor : public processor_t {
 public:
  explicit DecodeProcessor(Inpin* pin);
  ~DecodeProcessor() override;
  HRESULT process(IMediaSample* sample) override;

 private:
  Inpin* m_pin;
  vtl::nelly::nciHandle m_dec = nullptr;
};

}  // namespace vtl::nelly::NMTrans
