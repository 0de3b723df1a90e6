// The pins' sample allocator (IMemAllocator) and its samples (IMediaSample2). The
// allocator has no reference count and no lock of its own: it reaches its owning pin
// through pin_t, which supplies both, plus notifications about waits, peaks and growth.
//
// It is not the platform's MemAllocator, and not a parameter of it: the two answer their
// callers differently almost everywhere. This one is counted and locked by its pin (the
// filter's Win32 mutex, which GetBuffer gives up while it waits), grows or refuses instead of
// waiting when asked, reports waits, peaks and growth, refuses a second Commit and a Commit
// with buffers out, answers VFW_E_SIZENOTSET before SetProperties, ignores
// the times GetBuffer is given, and its samples start empty, accept any data length, carry
// no IMediaSample2 identity and report their whole block after the alignment as their size.
#pragma once

#include <atomic>

#include "dshow/dshow.h"
#include "filterkit/media_type.h"

// Identifier of the pin_t interface as other subsystems name it.
VTL_DEFINE_GUID(IID_AllocatorPin, 0x080BCA35, 0x41FA, 0x459C, 0x91, 0x74, 0x6E, 0x8F, 0xFB, 0x82, 0x65, 0x6F);

namespace KelvoZktSDK {

class MediaSample;

class Allocator : public IMemAllocator {
 public:
  // Implemented by every pin that embeds an allocator. Notifications run with the lock held.
  struct pin_t {
    virtual ULONG add_ref() = 0;
    virtual ULONG release() = 0;
    // The Win32 mutex that guards the allocator (the owning filter's mutex).
    virtual HANDLE lock_handle() = 0;
    virtual void on_wait_begin(LONG /*outstanding*/) {}
    virtual void on_wait_end() {}
    virtual void on_timeout() {}
    virtual void on_peak(LONG /*outstanding*/, LONG /*buffers*/) {}
    virtual void on_grow(LONG /*buffers*/) {}

   protected:
    ~pin_t() = default;
  };

  explicit Allocator(pin_t& owner);
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Commit() override;
  HRESULT Decommit() override;
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) override;
  HRESULT ReleaseBuffer(IMediaSample* sample) override;

  HRESULT set_no_wait(bool flag);
  HRESULT get_no_wait(BOOL* flag);
  HRESULT set_auto_grow(bool flag);
  HRESULT get_auto_grow(BOOL* flag);

  // Inspection (under the lock).
  LONG outstanding();
  LONG peak();
  bool committed();

 private:
  friend class MediaSample;
  void lock();
  void unlock();
  HRESULT write_flag(bool& field, bool value);
  HRESULT read_flag(const bool& field, BOOL* out);
  MediaSample* new_sample();  // null when memory runs out
  void free_sample(MediaSample* s);

  pin_t& owner_;
  HANDLE released_;
  MediaSample* free_ = nullptr;
  bool no_wait_ = false;
  bool auto_grow_ = true;
  ALLOCATOR_PROPERTIES props_{0, 0, 0, 0};
  bool committed_ = false;
  LONG outstanding_ = 0;
  LONG peak_ = 0;
  LONG waiting_ = 0;  // callers blocked in GetBuffer
};

class MediaSample : public IMediaSample2 {
 public:
  static constexpr REFERENCE_TIME kNotSet = 0x7FFFFFFFFFFFFFFFll;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetPointer(BYTE** buffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL sync) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL preroll) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL discontinuity) override;
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT GetProperties(DWORD size, BYTE* properties) override;
  HRESULT SetProperties(DWORD size, const BYTE* properties) override;

  // Offset of the data inside the block (prefix and alignment).
  LONG data_offset() const { return offset_; }

 private:
  friend class Allocator;
  MediaSample(Allocator* a, BYTE* block, LONG block_size, LONG offset)
      : allocator_(a), block_(block), block_size_(block_size), offset_(offset) {}
  virtual ~MediaSample();
  void reset();
  void drop_media_type();

  Allocator* allocator_;
  std::atomic<LONG> refs_{0};
  MediaSample* next_ = nullptr;
  bool sync_ = false, preroll_ = false, discontinuity_ = false;
  REFERENCE_TIME start_ = kNotSet, stop_ = kNotSet;
  REFERENCE_TIME media_start_ = kNotSet, media_stop_ = kNotSet;
  LONG actual_ = 0;
  BYTE* block_;
  LONG block_size_;
  LONG offset_;
  MediaType* type_ = nullptr;
};

}  // namespace KelvoZktSDK
