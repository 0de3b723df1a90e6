// The MP3 encoder filter: 16-bit PCM (one or two channels) in, MPEG Layer III frames out.
// A self-contained COM object with two pins; the input pin hands every sample to the
// filter's Transform, which codes it through the MP3 library and stamps each frame through
// the time-stamp queue.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_encoder_interfaces.h"
#include "dshow/dshow.h"
#include "dshow/seeking.h"
#include "filterkit/allocator.h"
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

class FilterMP3Trans;
class PinInputMP3Trans;
class PinOutputMP3Trans;

// One entry of the output pin's capability table.
struct Mp3Capability {
  WORD channels;
  DWORD bit_rate;  // bit/s
  DWORD rate;      // Hz
};

class PinMP3Trans : public IPin, public KelvoZktSDK::Allocator::pin_t {
 public:
  static bool bad_samplerate(DWORD rate);
  // The bit rates and input rates the filter can code: the library keeps the input rate
  // (no resampling) for that channel count and bit rate.
  static const std::vector<Mp3Capability>& capabilities();
  static bool codable(WORD channels, DWORD rate, DWORD bit_rate);
  static bool codable_rate(WORD channels, DWORD rate);

  PinMP3Trans(FilterMP3Trans* filter, const wchar_t* id, PIN_DIRECTION dir);
  virtual ~PinMP3Trans();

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

  int type_count() const;
  bool type_at(int i, AM_MEDIA_TYPE* out) const;  // task-memory format copy

  bool has_format() const { return m_connection_mt.pbFormat != nullptr; }
  const WAVEFORMATEX& format() const { return m_connection_wfx.Format; }
  bool connected() const { return m_connected != nullptr; }
  void set_pcm(WORD channels, DWORD rate);
  void set_mp3(WORD channels, DWORD rate, DWORD bytes_per_second);
  void clear_type();

 protected:
  friend class FilterMP3Trans;
  friend class PinInputMP3Trans;
  friend class PinOutputMP3Trans;
  FilterMP3Trans* m_filter;
  std::wstring m_id;
  PIN_DIRECTION m_dir;
  std::wstring m_name;
  IPin* m_connected = nullptr;
  AM_MEDIA_TYPE m_connection_mt{};
  WAVEFORMATEXTENSIBLE m_connection_wfx{};
  IMemAllocator* m_memalloc = nullptr;
  KelvoZktSDK::Allocator m_allocator;
};

class PinInputMP3Trans : public PinMP3Trans, public IMemInputPin, public ISpecifyPropertyPages {
 public:
  explicit PinInputMP3Trans(FilterMP3Trans* filter);
  ~PinInputMP3Trans() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return PinMP3Trans::AddRef(); }
  ULONG Release() override { return PinMP3Trans::Release(); }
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

 private:
  friend class FilterMP3Trans;
  friend class PinOutputMP3Trans;
  IMediaSeeking* m_seek = nullptr;
};

class PinOutputMP3Trans : public PinMP3Trans,
                          public vtl::dshow::UpstreamSeeking,
                          public ISpecifyPropertyPages,
                          public IAMStreamConfig {
 public:
  explicit PinOutputMP3Trans(FilterMP3Trans* filter);
  ~PinOutputMP3Trans() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return PinMP3Trans::AddRef(); }
  ULONG Release() override { return PinMP3Trans::Release(); }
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

 private:
  friend class FilterMP3Trans;
  friend class PinInputMP3Trans;
  friend class PinMP3Trans;
  // IMediaSeeking goes to the seeking interface of the pin feeding "Input".
  IMediaSeeking* upstream_seeking() override;
  IMemInputPin* m_meminput = nullptr;
  bool m_format_set = false;
};

class FilterMP3Trans final : public IBaseFilter {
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

  // Codes one input sample; called by the input pin's Receive outside the filter mutex.
  HRESULT Transform(IMediaSample* sample);
  // End of stream: codes what the library still holds and delivers it.
  HRESULT Flush();

  HANDLE mutex() const { return m_hMutex; }
  FILTER_STATE state() const { return m_state; }
  PinInputMP3Trans& inpin() { return m_inpin; }
  PinOutputMP3Trans& outpin() { return m_outpin; }
  IPin* pin_at(int i) { return i == 0 ? static_cast<IPin*>(&m_inpin) : static_cast<IPin*>(&m_outpin); }
  IFilterGraph* graph() const { return m_graph; }
  // The coding state (null before the first sample of a stream).
  const vtl::mp3trans::Mp3Transform* coder() const { return m_coder.get(); }
  // Forgets the coding state so that the next sample opens the library with the current formats.
  void reset_coder() { m_coder.reset(); }

 private:
  struct Nondelegating : public IUnknown {
    FilterMP3Trans* owner;
    std::atomic<ULONG> m_refcount{1};
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
  };

  FilterMP3Trans(LONG* module_lock, IUnknown* outer);
  ~FilterMP3Trans();
  int32_t deliver(const uint8_t* frame, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop, bool discontinuity);

  PinInputMP3Trans m_inpin;
  PinOutputMP3Trans m_outpin;
  LONG* m_pLock;
  Nondelegating m_nondelegating;
  IUnknown* m_outer;
  FILTER_STATE m_state = State_Stopped;
  REFERENCE_TIME m_start = 0;
  IReferenceClock* m_clock = nullptr;
  IFilterGraph* m_graph = nullptr;
  std::wstring m_name;
  HANDLE m_hMutex;
  std::unique_ptr<vtl::mp3trans::Mp3Transform> m_coder;
};
