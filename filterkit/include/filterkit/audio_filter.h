// The audio filter family: a transform filter with one audio input pin and one audio
// output pin carrying WAVEFORMATEX audio. One Win32 mutex per filter guards every state
// change; samples travel synchronously on the thread that calls Receive, without the mutex.
// Filters built on the family (the sample-rate fixer, the audio encoders, plug-in filters)
// derive from these classes and supply the hooks; every hook has a sound default so that a
// filter of another kind (another pin count, other formats) overrides only what differs.
// Where the families answer differently in a corner of the protocol (a preroll sample, a
// refused allocator, the lock around the calls passed downstream) the filter's
// `Conventions` say which answer it gives.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "dshow/method_lists.h"
#include "dshow/enumerator.h"
#include "dshow/filter_root.h"
#include "dshow/scoped_lock.h"
#include "dshow/seeking.h"
#include "filterkit/allocator.h"
#include "filterkit/frame_queue.h"
#include "filterkit/interfaces.h"
#include "filterkit/media_type.h"
#include "win/check.h"
#include "win/sync.h"

namespace vtl::filterkit::AudioTemplate {

class Filter;
class Pin;
class Inpin;
class Outpin;

// The answers that differ between the families built on the template.
struct Conventions {
  // EndOfStream, BeginFlush, EndFlush and NewSegment reach the downstream pin with the
  // filter mutex held.
  bool stream_calls_locked = true;
  // A preroll sample is dropped with S_OK (it is not for output) rather than refused.
  bool drop_preroll = false;
  // The output's allocator must take the properties and the downstream pin the allocator,
  // else the connection is undone and the failure returned (otherwise only checked).
  bool allocator_must_succeed = false;
  // A type that Connect chose from the caller's proposal is forgotten again when the
  // receiving pin refuses it.
  bool forget_refused_offer = false;
  // SetFormat refuses a format only when the connected peer's QueryAccept fails (S_FALSE
  // lets it pass); otherwise anything but S_OK refuses it.
  bool peer_may_decline_format = false;
};

// The filter's Win32 mutex through the root's scoped lock; a failed wait or release is a
// failed check like any other (counted, reported, never an abort).
struct CheckedMutex {
  using Ref = HANDLE;
  static void lock(HANDLE mutex);
  static void unlock(HANDLE mutex);
};

// Holds the filter mutex for one scope.
class MutexLock : public vtl::dshow::ScopedLock<HANDLE, CheckedMutex> {
 public:
  explicit MutexLock(HANDLE mutex) : ScopedLock(mutex) {}
  explicit MutexLock(Filter* filter);
};

// The family's enumerators are the root's walking the filter's pins and a pin's types live,
// under the filter mutex. Next checks the sync first and answers S_FALSE at the end before
// it looks at its arguments; Next(0) is E_INVALIDARG; without a counter it hands out one
// item and nulls only that entry when it has none; Skip answers S_FALSE once the position
// reaches the end. A pin's type enumerator is out of sync when the pin's number of types
// changes.
inline constexpr vtl::dshow::EnumAnswers kEnumAnswers{vtl::dshow::ZeroCount::kInvalidFirst, true,
                                                      vtl::dshow::Unfilled::kNulledInBatch,
                                                      vtl::dshow::SkipFalse::kAtEnd, true};

// What the family's filters answer on the root: the Win32 mutex taken with checks, the pin
// walk under it, not versioned (a filter's pins are fixed).
struct Family : vtl::dshow::FamilyDefaults {
  using Mutex = HANDLE;
  using LockPolicy = CheckedMutex;
  static constexpr vtl::dshow::EnumAnswers kPinAnswers = kEnumAnswers;
  static constexpr bool kLockedPinWalk = true;
};

// Per-connection sample processor of an input pin.
struct processor_t {
  virtual ~processor_t() = default;
  virtual HRESULT process(IMediaSample* sample) = 0;
  virtual void reset() {}
  // End of stream: delivers whatever is still buffered so that nothing is lost.
  virtual HRESULT flush() { return S_OK; }
};

// True for a GUID of the FOURCC form (last fields 0000-0010-8000-00AA00389B71).
using ::is_fourcc_guid;

class Pin : public vtl::dshow::PinConnection<Family>, public KelvoZktSDK::Allocator::pin_t {
 public:
  // The pin's format block: a wave format on the audio pins, at most the size of a video
  // header with its 40-byte bitmap header on a pin that carries video.
  static constexpr ULONG kBlockRoom = 88;
  union FormatBlock {
    WAVEFORMATEXTENSIBLE wfx;
    BYTE bytes[kBlockRoom];
  };

  Pin(Filter* filter, const wchar_t* id, PIN_DIRECTION dir);
  ~Pin() override;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  // The lock-free check of the major type and block, then the pin's type rule under the mutex.
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;

  // pin_t
  ULONG add_ref() override;
  ULONG release() override;
  HANDLE lock_handle() override;

  // Types the pin offers: the agreed one while there is one, else the preferred types.
  virtual int32_t media_type_count();
  // Fills `out` (raw storage, overwritten) with a task-memory deep copy; false on failure.
  virtual bool get_media_type(int32_t index, AM_MEDIA_TYPE* out);
  // The types offered while nothing is agreed (default: the filter's answer, none).
  virtual int32_t preferred_type_count();
  virtual void preferred_type(int32_t index, MediaType* out);
  // QueryAccept's rule once the type passed the lock-free check, under the mutex (default:
  // the filter's answer, any wave format).
  virtual bool accepts_type(const AM_MEDIA_TYPE* mt);
  // Property page of the pins (default: the filter's, none).
  virtual const GUID* property_page() const;
  HRESULT get_pages(CAUUID* pages);

  // The agreed type, kept in m_connection_mt with its block in m_connection_wfx.
  bool has_agreed_type() const { return m_connection_mt.pbFormat != nullptr; }
  // Copies a type and its format block (at most the block's room; a shorter block is
  // completed with zeros, never read past its end).
  void set_agreed_type(const AM_MEDIA_TYPE& mt);
  // Takes a complete type, keeping the block's own size up to the pin's room (the rest is
  // cut off), and the name that goes with it.
  void take_type(const AM_MEDIA_TYPE& mt, const wchar_t* name);
  void clear_agreed_type();
  // Clears the agreed type and gives the pin its id back as its name.
  void forget_type();
  // The other pin decides this pin's format: for the output pin a connected input, for the
  // input pin a connected output or a format set on it.
  bool other_side_fixed() const;
  const WAVEFORMATEX& wfx() const { return m_connection_wfx.wfx.Format; }
  const WAVEFORMATEXTENSIBLE& block() const { return m_connection_wfx.wfx; }
  const BYTE* block_bytes() const { return m_connection_wfx.bytes; }
  const AM_MEDIA_TYPE& agreed_type() const { return m_connection_mt; }
  ULONG wfx_size() const { return wfx_size_; }
  IPin* connected_pin() const { return peer(); }
  const std::wstring& name() const { return name_; }
  void set_name(const std::wstring& n) { name_ = n; }
  KelvoZktSDK::Allocator& own_allocator() { return m_allocator; }
  Filter* filter() const { return m_filter; }

 protected:
  // The root's connection hooks: the pin's name, and the agreed type in the pin's block.
  const std::wstring& pin_name() const override { return name_; }
  bool has_connection_type() override;
  HRESULT copy_connection_type(AM_MEDIA_TYPE* mt) override;

  Filter* m_filter;
  std::wstring name_;
  // A pin of another kind of format (a pass-through filter carrying video) raises the room
  // of its block up to kBlockRoom and keeps whole blocks with take_type.
  void set_block_room(ULONG room) { block_room_ = room < kBlockRoom ? room : kBlockRoom; }

  AM_MEDIA_TYPE m_connection_mt{};
  FormatBlock m_connection_wfx{};
  ULONG block_room_ = sizeof(WAVEFORMATEXTENSIBLE);
  ULONG wfx_size_ = sizeof(WAVEFORMATEXTENSIBLE);
  // The size of the agreed block: wfx_size_, or the size of a type taken whole.
  ULONG block_size_ = sizeof(WAVEFORMATEXTENSIBLE);
  ComPtr<IMemAllocator> m_memalloc;
  KelvoZktSDK::Allocator m_allocator;

  friend class Filter;
  friend class Inpin;
  friend class Outpin;
};

class Inpin : public Pin, public ISpecifyPropertyPages, public IMemInputPin {
 public:
  explicit Inpin(Filter* filter, const wchar_t* id = L"Input");
  ~Inpin() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return Pin::AddRef(); }
  ULONG Release() override { return Pin::Release(); }
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_DECLARE_IPIN_STREAM_CONTROL;
  HRESULT GetPages(CAUUID* pages) override { return get_pages(pages); }

  VTL_DECLARE_IMEMINPUTPIN;
  HRESULT ReceiveCanBlock() override;

  // ----- hooks
  // ReceiveConnection's part between the common checks and keeping the connector, under the
  // mutex: checks the type, stores it and runs on_connected; a failure refuses the
  // connection (default: accepts_connection_type, VFW_E_TYPE_NOT_ACCEPTED).
  virtual HRESULT negotiate(const AM_MEDIA_TYPE* mt);
  // The type check of ReceiveConnection (default: audio with a WAVEFORMATEX block).
  virtual bool accepts_connection_type(const AM_MEDIA_TYPE* mt);
  // After the type is stored (under the mutex): processor, name, output derivation.
  virtual void on_connected() {}
  // Receive refuses samples with VFW_E_NOT_CONNECTED while this is false (default: true).
  virtual bool ready_to_receive() { return true; }
  // What Receive does with a sample that passed the common checks (default: the processor,
  // else S_FALSE).
  virtual HRESULT receive(IMediaSample* sample);
  // End of stream, before it is passed on and without the mutex (default: the processor's
  // flush).
  virtual void drain();
  // The single buffer GetAllocatorRequirements asks for (default 0: E_NOTIMPL).
  virtual LONG buffer_size() { return 0; }

  void set_processor(processor_t* p);
  processor_t* processor() const { return processor_; }
  IMediaSeeking* upstream_seeking() const { return m_seek.get(); }
  IMemAllocator* upstream_allocator() const { return m_memalloc.get(); }

 protected:
  // The root's connection hooks: negotiate on a connection, then the upstream seeking taken;
  // a disconnection forgets the types the other side does not fix.
  HRESULT accept_connection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT connection_made(IPin* connector) override;
  void disconnecting() override;
  void disconnected() override;

  ComPtr<IMediaSeeking> m_seek;
  processor_t* processor_ = nullptr;
};

// IMediaSeeking is forwarded to the upstream pin's seeking interface.
class Outpin : public Pin, public vtl::dshow::UpstreamSeeking, public ISpecifyPropertyPages, public IAMStreamConfig {
 public:
  explicit Outpin(Filter* filter, const wchar_t* id = L"Output");
  ~Outpin() override;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return Pin::AddRef(); }
  ULONG Release() override { return Pin::Release(); }
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  VTL_OUTPUT_PIN_STREAM_CONTROL;
  HRESULT GetPages(CAUUID* pages) override { return get_pages(pages); }

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override;
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  // ----- hooks
  // Fills the agreed type to offer downstream and checks the caller's type (null: none
  // given); a failure refuses the connection (default: offer the agreed type, accept any).
  virtual HRESULT connect_type(const AM_MEDIA_TYPE* given);
  // The smallest buffer it asks of an allocator.
  virtual LONG min_buffer_size() { return 1; }
  // After a successful connection, under the mutex.
  virtual void on_connected() {}
  // The capabilities IAMStreamConfig lists (default: none): their number, and capability
  // `index` as a media type and a capability record.
  virtual int32_t capability_count() { return 0; }
  virtual void capability(int32_t /*index*/, MediaType* /*type*/, AUDIO_STREAM_CONFIG_CAPS* /*caps*/) {}
  // When SetFormat may fix a format, as a failure to return (default: only before the
  // input connects, else VFW_E_ALREADY_CONNECTED).
  virtual HRESULT set_format_allowed();
  // SetFormat's check and mapping (default: refuse).
  virtual bool set_format_accepts(const AM_MEDIA_TYPE*) { return false; }
  virtual void apply_format(const AM_MEDIA_TYPE&) {}

  // Connect chooses the type from the caller's proposal: nothing else fixes it yet.
  bool chooses_type() const { return !other_side_fixed() && !m_format_set; }
  IMemInputPin* downstream() const { return m_meminput.get(); }
  IMemAllocator* allocator_in_use() const { return m_memalloc.get(); }
  bool format_set() const { return m_format_set; }

 protected:
  IMediaSeeking* upstream_seeking() override;
  // A disconnection drops the downstream pin and allocator and forgets the types nothing
  // else fixes, connected or not.
  void disconnecting() override;
  ComPtr<IMemInputPin> m_meminput;
  bool m_format_set = false;
};

class Filter : public vtl::dshow::FilterRoot<Family> {
 public:
  Filter(LONG* module_lock, IUnknown* outer, Conventions conventions = {});
  ~Filter() override;

  // Control interfaces of the filter (default: none).
  virtual HRESULT query_control_interface(REFIID, void** ppv) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT query_filter_interface(REFIID riid, void** ppv) override { return query_control_interface(riid, ppv); }
  HANDLE filter_mutex() override { return m_hMutex; }
  int32_t pin_count() override { return static_cast<int32_t>(pins_.size()); }
  Pin* get_pin(int32_t index) override {
    return index >= 0 && index < pin_count() ? pins_[static_cast<size_t>(index)] : nullptr;
  }
  // The filter's IEnumPins: the pin table in order, walked live under the filter mutex.
  class PinList;
  HRESULT new_pin_walk(IEnumPins** out) override;

  // ----- hooks (besides the root's class_id)
  virtual Inpin* input_pin() = 0;
  virtual Outpin* output_pin() = 0;
  // Leaving the stopped state: processor reset, output allocator committed.
  HRESULT start_streaming() override;
  HRESULT stop_streaming() override;
  // A stopped->paused/running transition also resets what the filter keeps per run.
  virtual void on_run_start() {}
  // The input's queue while it runs: Receive copies samples into it and its thread runs
  // `receive` (default: none, samples are coded on the delivering thread).
  virtual FrameQueue* input_queue() { return nullptr; }
  // The type rules of families whose two pins share them; a pin's own hook takes
  // precedence (defaults: no preferred types, any wave format, no property page).
  virtual int32_t preferred_type_count(const Pin&) { return 0; }
  virtual void preferred_type(const Pin&, int32_t /*index*/, MediaType* /*out*/) {}
  virtual bool accepts_type(const Pin&, const AM_MEDIA_TYPE*) { return true; }
  virtual const GUID* property_page() const { return nullptr; }

  const Conventions& conventions() const { return conventions_; }
  HANDLE mutex() const { return m_hMutex; }
  const std::vector<Pin*>& pins() const { return pins_; }

 protected:
  // The pin table, in enumeration order; set by the derived constructor.
  void set_pins(std::vector<Pin*> pins) { pins_ = std::move(pins); }

 private:
  const Conventions conventions_;
  std::vector<Pin*> pins_;
  HANDLE m_hMutex;
};

class Filter::PinList final : public PinWalk<Filter::PinList> {
 public:
  explicit PinList(Filter* filter) : Enumerator(filter) {}
};

// The family's static factory: aggregation rule, one reference on the requested
// interface, nothing left behind on failure.
template <class F>
HRESULT create(LONG* module_lock, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return E_INVALIDARG;
  F* f = new (std::nothrow) F(module_lock, outer);
  if (!f) return E_OUTOFMEMORY;
  ComPtr<IUnknown> own(f->nondelegating(), false);  // the new object's first reference
  return own->QueryInterface(riid, ppv);
}

// Lock-free part of the audio pins' QueryAccept: audio, WAVEFORMATEX, a block of 18 bytes.
bool is_wave_format_type(const AM_MEDIA_TYPE* mt);
// Copies the WAVEFORMATEX part of a type's block (zeroed when there is none).
WAVEFORMATEX read_wave_format(const AM_MEDIA_TYPE* mt);
// Sets the fields of a sample about to go downstream: the times, no media times or type,
// no preroll, a sync point, and the discontinuity flag.
void stamp_output_sample(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop, bool discontinuity);

// ----- The audio encoders' common ground (the MP3 and Nellymoser filters): 16-bit PCM on
// one side, a coded format on the other, the same preferred types and type rule.

namespace coded {
// Tag of the extensible block and of the Nellymoser FOURCC form.
constexpr WORD kTagExtensible = 0xFFFE;
constexpr WORD kTagFourccFFFF = 0xFFFF;
// The encoders' pins offer ten preferred types while nothing is agreed: mono PCM, then the
// coded blocks, at five rates each.
inline constexpr int32_t kPreferredMediaTypeCount = 10;

// The encoders' conventions: no lock around the calls passed downstream, preroll dropped,
// a refused allocator undoes the connection.
constexpr Conventions kConventions{.stream_calls_locked = false,
                                   .drop_preroll = true,
                                   .allocator_must_succeed = true,
                                   .forget_refused_offer = true,
                                   .peer_may_decline_format = true};

// 16-bit PCM: tag 1, the channels and rate, cbSize 0, in a block of `cb` bytes.
void pcm_type(MediaType* out, WORD channels, DWORD rate, ULONG cb);
// A 40-byte extensible block of 64-byte mono blocks of 256 samples whose subtype and
// sub-format are `subtype`.
void block_type(MediaType* out, const GUID& subtype, DWORD rate);
// An extensible Nellymoser block: at least 40 bytes, tag 0xFFFE, cbSize `cb` (at least `cb`
// unless `exact`), sub-format NM.
bool is_nelly_extensible(const AM_MEDIA_TYPE* mt, WORD cb = 22, bool exact = true);
// The Nellymoser FOURCC form: subtype and tag 0xFFFF.
bool is_nelly_fourcc(const AM_MEDIA_TYPE* mt);
// Mono or stereo (up to `max_channels`) PCM of 16 bits, block align 2 x channels.
bool is_pcm16(const AM_MEDIA_TYPE* mt, WORD max_channels);
// The capability record of the encoders' IAMStreamConfig: 16 bits, 1 to `max_channels`
// channels in steps of `channel_step`, `min_rate` to `max_rate` Hz in steps of 1.
AUDIO_STREAM_CONFIG_CAPS stream_caps(WORD max_channels, WORD channel_step, DWORD min_rate, DWORD max_rate);

// What tells the encoders apart in the rules their pins share.
struct Codec {
  CLSID clsid;              // what the filter reports (GetClassID)
  GUID subtype;             // of the coded preferred types
  WORD max_channels;        // channels 1 to this many
  bool (*bad_rate)(DWORD);  // a rate the encoder does not code
};

// The encoders' filter: their class identifier and conventions, and the type rules and
// property page that both pins share. Its pins ask for:
// - preferred type i: mono PCM (0-4), then coded blocks (5-9), at 44100, 22050, 11025, 5512
//   and 8000 Hz;
// - QueryAccept: while the other side fixes the format, the pin's own kind of format at its
//   rate; else PCM, MP3 or Nellymoser at a rate the encoder codes.
// The encoders code on a thread of their own: Run starts the input's queue (when it has a
// depth), so the capture thread never waits for the coder. A block lost to a full queue is
// coded as silence and reported downstream as an empty sample (an audio drop).
class EncoderFilter : public Filter {
 public:
  EncoderFilter(LONG* module_lock, IUnknown* outer, const Codec& codec);

  HRESULT Run(REFERENCE_TIME start) override;
  // The queue's thread ends as the filter stops.
  HRESULT Stop() override;
  FrameQueue* input_queue() override { return &queue_; }
  // Answers IEncoderQueue, then the encoder's own control interfaces.
  HRESULT query_filter_interface(REFIID riid, void** ppv) override;
  bool queue_may_change() { return state() == State_Stopped; }

  const CLSID& class_id() const override;
  int32_t preferred_type_count(const Pin&) override { return kPreferredMediaTypeCount; }
  void preferred_type(const Pin&, int32_t index, MediaType* out) override;
  bool accepts_type(const Pin& pin, const AM_MEDIA_TYPE* mt) override;
  const GUID* property_page() const override { return &CLSID_AudioEncoderPropertyPage; }

 private:
  const Codec codec_;
  FrameQueue queue_;
  EncoderQueuePart<EncoderFilter> queue_part_{this, &queue_};
};
}  // namespace coded

}  // namespace vtl::filterkit::AudioTemplate
