// The Nellymoser encoder filter: 16-bit mono PCM in, 64-byte Nellymoser frames out (or the
// reverse, when the input connection is Nellymoser). A self-contained COM object with two
// pins; the input pin's per-connection processor does the coding inside Receive.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "audio/audio_encoder_interfaces.h"
#include "dshow/dshow.h"
#include "dshow/seeking.h"
#include "filterkit/allocator.h"
#include "nellymoser/nci.h"

namespace NMTrans {

class Filter;
class Inpin;
class Outpin;

// Per-connection sample processor owned by the input pin.
struct processor_t {
  virtual ~processor_t() = default;
  virtual HRESULT process(IMediaSample* sample) = 0;
  virtual void reset() {}
  // End of stream: code whatever is still buffered so that nothing is lost.
  virtual HRESULT flush() { return S_OK; }
};

class Pin : public IPin, public KelvoZktSDK::Allocator::pin_t {
 public:
  static bool bad_samplerate(DWORD rate);

  Pin(Filter* filter, const wchar_t* id, PIN_DIRECTION dir);
  virtual ~Pin();

  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;

  // pin_t
  ULONG add_ref() override { return AddRef(); }
  ULONG release() override { return Release(); }
  HANDLE lock_handle() override;

  // Media types: the connection type when connected, else the 10 preferred types.
  int type_count() const;
  bool type_at(int i, AM_MEDIA_TYPE* out) const;  // task-memory format copy

  Filter* filter() const { return m_filter; }
  bool has_format() const { return m_connection_mt.pbFormat != nullptr; }
  const WAVEFORMATEXTENSIBLE& format() const { return m_connection_wfx; }
  bool connected() const { return m_connected != nullptr; }
  void set_pcm(DWORD rate);
  void set_nelly(DWORD rate);
  void clear_type();
  bool is_pcm() const { return has_format() && m_connection_wfx.Format.wFormatTag == WAVE_FORMAT_PCM; }

 protected:
  friend class Filter;
  friend class Inpin;
  friend class Outpin;
  Filter* m_filter;
  std::wstring m_id;
  PIN_DIRECTION m_dir;
  std::wstring m_name;
  IPin* m_connected = nullptr;
  AM_MEDIA_TYPE m_connection_mt{};
  WAVEFORMATEXTENSIBLE m_connection_wfx{};
  IMemAllocator* m_memalloc = nullptr;
  KelvoZktSDK::Allocator m_allocator;
};

class Inpin : public Pin, public IMemInputPin, public ISpecifyPropertyPages {
 public:
  explicit Inpin(Filter* filter);
  ~Inpin() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return Pin::AddRef(); }
  ULONG Release() override { return Pin::Release(); }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT ReceiveCanBlock() override;
  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;

  processor_t* processor() { return m_processor.get(); }
  void set_processor(processor_t* p);

 private:
  friend class Filter;
  friend class Outpin;
  IMediaSeeking* m_seek = nullptr;
  std::unique_ptr<processor_t> m_processor;
};

class Outpin : public Pin, public vtl::dshow::UpstreamSeeking, public ISpecifyPropertyPages, public IAMStreamConfig {
 public:
  explicit Outpin(Filter* filter);
  ~Outpin() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return Pin::AddRef(); }
  ULONG Release() override { return Pin::Release(); }
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT Disconnect() override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_UNEXPECTED; }
  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;
  // IAMStreamConfig
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override;
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  IMemInputPin* meminput() const { return m_meminput; }
  IMemAllocator* allocator() const { return m_memalloc; }

 private:
  friend class Filter;
  friend class Inpin;
  friend class Pin;
  // IMediaSeeking goes to the seeking interface of the pin feeding "Input".
  IMediaSeeking* upstream_seeking() override;
  IMemInputPin* m_meminput = nullptr;
  bool m_format_set = false;
};

class Filter final : public IBaseFilter {
 public:
  static HRESULT Create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD timeout_ms, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  HRESULT EnumPins(IEnumPins** out) override;
  HRESULT FindPin(LPCWSTR id, IPin** out) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

  HANDLE mutex() const { return m_hMutex; }
  FILTER_STATE state() const { return m_state; }
  Inpin& inpin() { return m_inpin; }
  Outpin& outpin() { return m_outpin; }
  IPin* pin_at(int i) { return i == 0 ? static_cast<IPin*>(&m_inpin) : static_cast<IPin*>(&m_outpin); }
  IFilterGraph* graph() const { return m_graph; }

 private:
  struct Nondelegating : public IUnknown {
    Filter* owner;
    std::atomic<ULONG> m_refcount{1};
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
  };

  Filter(LONG* module_lock, IUnknown* outer);
  ~Filter();
  HRESULT start_streaming();

  Inpin m_inpin;
  Outpin m_outpin;
  LONG* m_pLock;
  Nondelegating m_nondelegating;
  IUnknown* m_outer;
  FILTER_STATE m_state = State_Stopped;
  REFERENCE_TIME m_start = 0;
  IReferenceClock* m_clock = nullptr;
  IFilterGraph* m_graph = nullptr;
  std::wstring m_name;
  HANDLE m_hMutex;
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

 private:
  HRESULT deliver(const int16_t* pcm, REFERENCE_TIME start, REFERENCE_TIME stop, bool* discontinuity, bool* got_buffer);

  Inpin* m_pin;
  vtl::nelly::nciHandle m_enc = nullptr;
  int16_t m_buf[256] = {};
  int m_len = 0;
  REFERENCE_TIME m_start_time = -1;
  REFERENCE_TIME m_stop_time = -1;
  REFERENCE_TIME m_frame_duration;
  double m_rate;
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

}  // namespace NMTrans
