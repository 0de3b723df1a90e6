// The audio level meter filter: one PCM input pin and, while that pin is connected, one
// video output pin per channel. Each channel pin delivers bar images of its channel's level,
// drawn and delivered on a worker thread of its own, to whatever renderer is connected.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "dshow/method_lists.h"
#include "dshow/seeking.h"
#include "filterkit/allocator.h"
#include "filterkit/audio_level.h"
#include "filterkit/interfaces.h"
#include "filterkit/media_type.h"
#include "filterkit/os.h"
#include "filterkit/video_filter.h"

namespace vtl::filterkit {

class FilterAudioLevel;

// The meter answers as the kit's filters do, except that it reads its state and a pin's name
// without the filter lock, which Stop holds while the channel workers finish.
struct MeterFamily : KitFamily {
  static constexpr bool kLockedState = false;
  static constexpr bool kLockedPinInfo = false;
};

// What both kinds of pin of the meter share: identity, connection type, type list and
// an allocator of their own.
class PinAudioLevel : public KitPin<MeterFamily> {
 public:
  PinAudioLevel(FilterAudioLevel* filter, const std::wstring& id, PIN_DIRECTION dir);

  // True when an entry of the type list matches the candidate partially.
  bool check_media_type(const AM_MEDIA_TYPE* candidate) override { return candidate && listed(*candidate); }

 protected:
  FilterAudioLevel* filter_;
};

class PinInputAudioLevel : public KitInputPin<PinAudioLevel> {
 public:
  explicit PinInputAudioLevel(FilterAudioLevel* filter);
  ~PinInputAudioLevel() override;

  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveCanBlock() override;

  bool check_media_type(const AM_MEDIA_TYPE* candidate) override;
  IMediaSeeking* upstream_seeking() const { return seeking_.get(); }
  // Forgets the last metered start, so that the next sample is metered whatever its time.
  void reset_metered_start() { last_metered_.store(kUnset); }

  // The "unset" value of the last metered start.
  static constexpr int64_t kUnset = 0x00000000FFFFFFFFll;

 protected:
  // A connection builds the channel pins (refused while any exist); a failure to build them
  // leaves no half-built connection behind. A disconnection drops them.
  HRESULT accept_connection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT connection_made(IPin* connector) override;
  void connection_undone() override;
  void disconnected() override;
  // Every connected channel pin's peer, in channel order, under the filter lock; the answer is
  // the last call's (VFW_E_NOT_CONNECTED while the input is unconnected).
  HRESULT pass_downstream(const std::function<HRESULT(IPin*)>& call) override;
  // Under the filter lock.
  void adopt_allocator(IMemAllocator* allocator) override;

 private:
  void build_media_types();
  ComPtr<IMediaSeeking> seeking_;
  std::atomic<int64_t> last_metered_{kUnset};
};

// One channel's output pin. Its reference count is its own, so that it can outlive the
// filter's hold on it; every reference other than the filter's own hold (renderers,
// enumerators, outstanding samples of its allocator) also keeps the filter alive.
// IMediaSeeking is forwarded to the upstream pin's seeking interface; without one each call
// answers E_NOINTERFACE.
class PinOutputAudioLevel : public PinAudioLevel, public vtl::dshow::UpstreamSeeking, private OS::Thread {
 public:
  PinOutputAudioLevel(FilterAudioLevel* filter, const std::wstring& id, const MeterSettings& settings);
  ~PinOutputAudioLevel() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_OUTPUT_PIN_STREAM_CONTROL;

  bool check_media_type(const AM_MEDIA_TYPE* candidate) override;
  HANDLE lock_handle() override { return alloc_mutex_; }

  void set_settings(const MeterSettings& s);
  MeterSettings settings();
  // Measures one channel of interleaved PCM and keeps the level and the times for the
  // next image.
  void measure(int64_t frames, int bits, const uint8_t* first, int64_t stride, REFERENCE_TIME start,
               REFERENCE_TIME stop);
  float level() const { return level_.load(); }
  // Asks the worker for an image of the current level; returns once the worker took it.
  void request_image();
  IMemInputPin* downstream() const { return downstream_.get(); }
  bool worker_running() { return running(); }

  // Called by the filter's Pause (still stopped) and Stop, under the filter lock.
  HRESULT start();
  HRESULT stop();

  // The filter's own hold on the pin, which does not count on the filter.
  void hold() { refs_.fetch_add(1); }
  void unhold();

 protected:
  IMediaSeeking* upstream_seeking() override;
  void disconnected() override;

 private:
  enum Request : int32_t { kBegin = 1, kStarted = 2, kDraw = 3, kStop = 4, kEnd = 5 };
  int32_t run() override;
  void draw_and_deliver();
  void build_media_types();
  HRESULT attempt(IPin* receiver, const AM_MEDIA_TYPE* mt);
  void negotiate_allocator(IMemInputPin* input);
  void end_worker();

  std::atomic<LONG> refs_{0};
  ComPtr<IMemInputPin> downstream_;
  // The pin's own allocator is guarded by a lock of the pin: the worker's GetBuffer must
  // never wait for the filter lock, which Stop holds while it waits for the worker.
  HANDLE alloc_mutex_;
  std::mutex settings_m_;
  MeterSettings settings_;
  MeterScale scale_{-40.0f};
  std::atomic<float> level_{0.0f};
  std::atomic<REFERENCE_TIME> start_{0}, stop_{0};
};

using MeterRoot = vtl::dshow::FilterRoot<MeterFamily>;

class FilterAudioLevel : public MeterRoot, public ISpecifyPropertyPages, public IPersistStream, public IAudioLevel {
 public:
  FilterAudioLevel(LONG* module_counter, IUnknown* outer);
  ~FilterAudioLevel() override;

  // One IUnknown for every interface of the filter: the root's delegating one.
  VTL_FORWARD_IUNKNOWN(MeterRoot)
  HRESULT GetClassID(CLSID* clsid) override { return MeterRoot::GetClassID(clsid); }
  HRESULT query_filter_interface(REFIID riid, void** ppv) override;
  const CLSID& class_id() const override;
  HANDLE filter_mutex() override { return lock(); }

  // The channel pins' workers start and stop with the filter.
  HRESULT start_streaming() override;
  HRESULT stop_streaming() override;
  HRESULT GetPages(CAUUID* pages) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  HRESULT get_range(LONG channel, float* range) override;
  HRESULT get_option(LONG channel, DWORD* option) override;
  HRESULT get_flags(LONG channel, DWORD* flags) override;
  HRESULT get_thresholds(LONG channel, float* limit1, float* limit2) override;
  HRESULT get_colors(LONG channel, COLORREF* background, COLORREF* color1, COLORREF* color2, COLORREF* color3) override;
  HRESULT get_segments(LONG channel, DWORD* length, COLORREF* gap_color) override;
  HRESULT get_size(LONG channel, DWORD* width, DWORD* height) override;
  HRESULT set_range(LONG channel, float range) override;
  HRESULT set_option(LONG channel, DWORD option) override;
  HRESULT set_flags(LONG channel, DWORD flags) override;
  HRESULT set_thresholds(LONG channel, float limit1, float limit2) override;
  HRESULT set_colors(LONG channel, COLORREF background, COLORREF color1, COLORREF color2, COLORREF color3) override;
  HRESULT set_segments(LONG channel, DWORD length, COLORREF gap_color) override;
  HRESULT set_size(LONG channel, DWORD width, DWORD height) override;

  int32_t pin_count() override;
  PinAudioLevel* get_pin(int32_t index) override;

  PinInputAudioLevel& input() { return input_; }
  // The channel pin of channel i, null outside (no reference added).
  PinOutputAudioLevel* channel_pin(int32_t i);
  int32_t channel_count();
  HANDLE lock() const { return lock_.handle(); }

  // Connection of the input pin (filter lock held).
  HRESULT build_channel_pins();
  void drop_channel_pins();
  // Metering of one input sample (streaming lock held).
  HRESULT meter(IMediaSample* sample);
  OS::Mutex& streaming_lock() { return streaming_; }

 private:
  // Stores a setter's fields and passes the whole entry on to the channel pin.
  template <class Fn>
  HRESULT update_settings(LONG channel, Fn fn);
  template <class Fn>
  HRESULT read_settings(LONG channel, Fn fn);
  HRESULT stop_channel_pins(size_t count);

  OS::Mutex lock_;
  OS::Mutex streaming_;
  std::vector<PinOutputAudioLevel*> channels_;
  std::map<int32_t, MeterSettings> settings_;
  bool dirty_ = false;
  PinInputAudioLevel input_;  // last: its allocator calls back into the filter
};

}  // namespace vtl::filterkit
