// The video encoders' input queue: the thread that delivers frames (a capture device's) copies
// each into one of the queue's own buffers and goes on; a thread of the queue's own hands the
// frames to the encoder in order. A frame that finds every buffer taken is lost there and then,
// and goes to the encoder's `lost` hook in its place in the order, so what follows it knows of
// it (the encoders send an empty sample that the multiplexer counts as a dropped frame).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "dshow/dshow.h"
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
  // Starts the thread with buffers of `bytes` (when the depth is above 0 and none runs). With a
  // frame interval, a frame that comes later than one interval after the last (the source
  // skipped frames it was late for) brings the frames missing before it as lost ones.
  HRESULT start(LONG bytes, REFERENCE_TIME frame_interval, Encode encode, Lost lost);
  // Ends the thread; frames still queued are given up uncounted (the stream has stopped).
  void stop();
  bool running();

  // Copies the frame in, or records it lost when no buffer is free. Answers the first failure
  // the encoder gave since the start (the upstream then stops delivering), else S_OK.
  HRESULT push(IMediaSample* sample);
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
    REFERENCE_TIME start = 0, stop = 0;
  };
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  std::thread thread_;
  ComPtr<IMemAllocator> buffers_;
  LONG bytes_ = 0;
  LONG depth_ = 0;
  LONG lost_ = 0;
  REFERENCE_TIME interval_ = 0, last_start_ = 0;
  bool have_last_ = false;
  bool quit_ = false, running_ = false, busy_ = false;
  HRESULT failure_ = S_OK;
  Encode encode_;
  Lost lost_hook_;
};

}  // namespace vtl::filterkit
