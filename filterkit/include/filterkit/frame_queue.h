// The encoders' input queue: the thread that delivers frames (a capture device's) copies each
// into one of the queue's own buffers and goes on; a thread of the queue's own hands the frames
// to the encoder in order. Where the upstream allocator has buffers to spare, the queue keeps
// the delivered sample itself instead of a copy (the encoder only reads it), but never so many
// that the source would wait for one of its own buffers. A frame that finds every buffer taken is lost there and then, and
// goes to the encoder's `lost` hook in its place in the order, so what follows it knows of it
// (the encoders send an empty sample that the multiplexer counts as a dropped frame). An audio
// encoder's queue first encodes silence of the lost block's length in its place, so the stream
// keeps its timeline.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "dshow/dshow.h"
#include "filterkit/interfaces.h"
#include "win/com.h"

namespace vtl::filterkit {

class FrameQueue {
 public:
  using Encode = std::function<HRESULT(IMediaSample*)>;
  using Lost = std::function<void(REFERENCE_TIME start, REFERENCE_TIME stop)>;

  FrameQueue() = default;
  ~FrameQueue() { stop(); }
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Frames the queue holds besides the one being encoded; 0 keeps the encoding on the
  // delivering thread. Takes effect at the next start.
  void set_depth(LONG frames);
  LONG depth();
  // A lost frame is encoded as silence (zero bytes) of its length before the `lost` hook
  // (audio). Takes effect at the next start.
  void set_silence_for_lost(bool on);
  // Starts the thread with buffers of `bytes` (when the depth is above 0 and none runs). With a
  // frame interval, a frame that comes later than one interval after the last (the source
  // skipped frames it was late for) brings the frames missing before it as lost ones. With the
  // allocator the frames come from, the queue keeps up to all but two of its buffers in place
  // of copies.
  HRESULT start(LONG bytes, REFERENCE_TIME frame_interval, Encode encode, Lost lost, IMemAllocator* upstream = nullptr);
  // Ends the thread; frames still queued are given up uncounted (the stream has stopped).
  void stop();
  bool running();

  // Copies the frame in, or records it lost when no buffer is free. Answers the first failure
  // the encoder gave since the start (the upstream then stops delivering), else S_OK.
  HRESULT push(IMediaSample* sample);
  // The encoder's input: pushed while the queue runs; else encoded on the calling thread by
  // `direct`, but refused while the queue's thread is still ending (the encoder is stopping and
  // that thread may still be in it).
  HRESULT receive(IMediaSample* sample, const Encode& direct);
  // Waits until every frame pushed before has been encoded or given to `lost`.
  void drain();
  // Gives up the frames not yet encoded (a flush), uncounted.
  void discard();

  // Frames waiting now, and frames lost since the start.
  LONG queued();
  LONG lost();

 private:
  struct Entry {
    ComPtr<IMediaSample> sample;  // null: lost
    ComPtr<IMediaSample> slot;    // the queue's buffer a kept upstream sample holds
    REFERENCE_TIME start = 0, stop = 0;
    LONG length = 0;        // of a lost frame that was delivered
    bool borrowed = false;  // `sample` is the upstream's own, not a copy
  };
  void run();
  // Encodes silence of a lost frame's length (the queue's thread).
  HRESULT encode_silence(const Entry& e);

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  std::thread thread_;
  ComPtr<IMemAllocator> buffers_;
  ComPtr<IMemAllocator> silence_;  // one buffer, the queue's thread's alone
  bool silence_for_lost_ = false;
  LONG bytes_ = 0;
  LONG depth_ = 0;
  LONG lost_ = 0;
  LONG may_borrow_ = 0, borrowed_ = 0;  // upstream samples the queue may keep, and keeps
  REFERENCE_TIME interval_ = 0, last_start_ = 0;
  bool have_last_ = false;
  bool quit_ = false, running_ = false, busy_ = false;
  bool ending_ = false;  // stop() is joining the thread
  HRESULT failure_ = S_OK;
  Encode encode_;
  Lost lost_hook_;
};

// IEncoderQueue over a filter's FrameQueue, a part of the filter (its identity and reference
// count are the filter's). The filter answers `queue_may_change()`: true while it is stopped.
template <class Owner>
class EncoderQueuePart : public IEncoderQueue {
 public:
  EncoderQueuePart(Owner* owner, FrameQueue* queue) : owner_(owner), queue_(queue) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT set_queue_depth(LONG frames) override {
    if (frames < 0 || frames > 64) return E_INVALIDARG;
    if (!owner_->queue_may_change()) return VFW_E_NOT_STOPPED;
    queue_->set_depth(frames);
    return S_OK;
  }
  HRESULT get_queue_depth(LONG* frames) override {
    if (!frames) return E_POINTER;
    *frames = queue_->depth();
    return S_OK;
  }
  HRESULT get_queue_state(LONG* queued, LONG* lost) override {
    if (!queued || !lost) return E_POINTER;
    *queued = queue_->queued();
    *lost = queue_->lost();
    return S_OK;
  }

 private:
  Owner* owner_;
  FrameQueue* queue_;
};

// Delivers an empty sample with these times (a lost frame's place) through an output pin's
// allocator to the pin downstream; nothing when either is missing or no buffer comes.
void DeliverEmptySample(IMemAllocator* allocator, IMemInputPin* downstream, REFERENCE_TIME start, REFERENCE_TIME stop);

}  // namespace vtl::filterkit
