// The MP3 encoder filter: 16-bit PCM (one or two channels) in, MPEG Layer III frames out.
// A thin layer on the kit's audio filter template: the input pin hands every sample to the
// filter's Transform, which codes it through the MP3 library and stamps each frame through
// the time-stamp queue.
#pragma once

#include <memory>
#include <vector>

#include "audio/audio_encoder_interfaces.h"
#include "filterkit/audio_filter.h"
#include "filterkit/diagnostics.h"
#include "mp3_transform.h"

#pragma pack(push, 1)
struct MPEGLAYER3WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD wID;
  DWORD fdwFlags;
  WORD nBlockSize;
  WORD nFramesPerBlock;
  WORD nCodecDelay;
};
#pragma pack(pop)
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

namespace vtl::mp3 {

class FilterMP3Trans;

// One entry of the output pin's capability table.
struct Mp3Capability {
  WORD channels;
  DWORD bit_rate;  // bit/s
  DWORD rate;      // Hz
};

// What both MP3 pins code: the rates the pins take and the bit rates the library codes at
// them.
struct PinMP3Trans {
  static bool bad_samplerate(DWORD rate);
  // The bit rates and input rates the filter can code: the library keeps the input rate
  // (no resampling) for that channel count and bit rate.
  static const std::vector<Mp3Capability>& capabilities();
  static bool codable(WORD channels, DWORD rate, DWORD bit_rate);
  static bool codable_rate(WORD channels, DWORD rate);
};

class PinInputMP3Trans : public vtl::filterkit::AudioTemplate::Inpin {
 public:
  explicit PinInputMP3Trans(FilterMP3Trans* filter);

  HRESULT negotiate(const AM_MEDIA_TYPE* mt) override;
  bool ready_to_receive() override { return has_agreed_type(); }
  HRESULT receive(IMediaSample* sample) override;
  void drain() override;
  LONG buffer_size() override { return 1024; }

  void set_pcm(WORD channels, DWORD rate);

 private:
  FilterMP3Trans* owner_;
};

class PinOutputMP3Trans : public vtl::filterkit::AudioTemplate::Outpin {
 public:
  explicit PinOutputMP3Trans(FilterMP3Trans* filter);

  int32_t capability_count() override;
  void capability(int32_t index, MediaType* type, AUDIO_STREAM_CONFIG_CAPS* caps) override;
  HRESULT connect_type(const AM_MEDIA_TYPE* given) override;
  LONG min_buffer_size() override { return 2048; }
  void on_connected() override;
  HRESULT set_format_allowed() override;
  bool set_format_accepts(const AM_MEDIA_TYPE* mt) override;
  void apply_format(const AM_MEDIA_TYPE& mt) override;

  void set_mp3(WORD channels, DWORD rate, DWORD bytes_per_second);

 private:
  FilterMP3Trans* owner_;
};

class FilterMP3Trans final : public vtl::filterkit::AudioTemplate::coded::EncoderFilter {
 public:
  static HRESULT Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv);
  FilterMP3Trans(LONG* module_lock, IUnknown* outer);
  ~FilterMP3Trans() override;

  vtl::filterkit::AudioTemplate::Inpin* input_pin() override { return &m_inpin; }
  vtl::filterkit::AudioTemplate::Outpin* output_pin() override { return &m_outpin; }

  // Codes one input sample; called by the input pin's Receive outside the filter mutex.
  HRESULT Transform(IMediaSample* sample);
  // End of stream: codes what the library still holds and delivers it.
  HRESULT Flush();

  PinInputMP3Trans& inpin() { return m_inpin; }
  PinOutputMP3Trans& outpin() { return m_outpin; }
  // Forgets the coding state so that the next sample opens the library with the current formats.
  void reset_coder() { m_coder.reset(); }
  // The coder's text log and the time queue's dump log; both stay disabled.
  const TextLog& log() const { return m_log; }
  const TextLog& queue_log() const { return m_queue_log; }

 private:
  int32_t deliver(const uint8_t* frame, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop, bool discontinuity);

  PinInputMP3Trans m_inpin;
  PinOutputMP3Trans m_outpin;
  std::unique_ptr<vtl::mp3trans::Mp3Transform> m_coder;
  TextLog m_log;
  TextLog m_queue_log;
};

}  // namespace vtl::mp3
