// The pins' sample allocator: the platform's pool allocator (dshow/allocator.h) with the kit's
// samples and answers. It has no reference count and no lock of its own: it reaches its owning
// pin through pin_t (the pool's host), which supplies both (the filter's Win32 mutex, which
// GetBuffer gives up while it waits), plus notifications about waits, peaks and growth.
//
// Where it answers otherwise than the platform's own: it grows instead of waiting unless told
// not to, refuses a second Commit and a Commit with buffers out, answers VFW_E_SIZENOTSET
// before SetProperties and checks no alignment, ignores the times GetBuffer is given, and its
// samples start empty, accept any data length, carry no IMediaSample2 identity and report
// their whole block after the alignment as their size.
#pragma once

#include <atomic>

#include "dshow/allocator.h"
#include "dshow/dshow.h"
#include "dshow/method_lists.h"
#include "filterkit/media_type.h"

// Identifier of the pin_t interface as other subsystems name it.
VTL_DEFINE_GUID(IID_AllocatorPin, 0x080BCA35, 0x41FA, 0x459C, 0x91, 0x74, 0x6E, 0x8F, 0xFB, 0x82, 0x65, 0x6F);

namespace vtl::filterkit::KelvoZktSDK {

class MediaSample;

// The kit's samples on the pool allocator.
struct KitSamples {
  using Sample = MediaSample;
  static constexpr vtl::dshow::AllocatorAnswers kAnswers{
      .strict_commit = true, .size_not_set = true, .checked_layout = false, .auto_grow = true};
  static MediaSample* make(IMemAllocator* pool, const ALLOCATOR_PROPERTIES& p);  // null when memory runs out
  static void destroy(MediaSample* s);
  static MediaSample* own(IMediaSample* sample, IMemAllocator* pool);
  static void hand_out(MediaSample* s, REFERENCE_TIME* start, REFERENCE_TIME* stop);
  static void take_back(MediaSample* s);
};

class Allocator : public vtl::dshow::PoolAllocator<KitSamples> {
 public:
  // Implemented by every pin that embeds an allocator. Notifications run with the lock held.
  using pin_t = vtl::dshow::AllocatorHost;

  explicit Allocator(pin_t& owner) : PoolAllocator(&owner) {}
};

class MediaSample : public IMediaSample2 {
 public:
  static constexpr REFERENCE_TIME kNotSet = 0x7FFFFFFFFFFFFFFFll;

  VTL_DECLARE_IUNKNOWN;
  VTL_DECLARE_IMEDIASAMPLE2;

  // Offset of the data inside the block (prefix and alignment).
  LONG data_offset() const { return offset_; }

 private:
  friend struct KitSamples;
  MediaSample(IMemAllocator* a, BYTE* block, LONG block_size, LONG offset)
      : allocator_(a), block_(block), block_size_(block_size), offset_(offset) {}
  virtual ~MediaSample();
  void reset();
  void drop_media_type();

  IMemAllocator* allocator_;
  std::atomic<LONG> refs_{0};
  bool sync_ = false, preroll_ = false, discontinuity_ = false;
  REFERENCE_TIME start_ = kNotSet, stop_ = kNotSet;
  REFERENCE_TIME media_start_ = kNotSet, media_stop_ = kNotSet;
  LONG actual_ = 0;
  BYTE* block_;
  LONG block_size_;
  LONG offset_;
  MediaType* type_ = nullptr;
};

}  // namespace vtl::filterkit::KelvoZktSDK
