/*
 * Puts encoding on a worker thread, with a limited set of sample buffers between it and the thread
 * that delivers frames. A received frame is queued while the worker runs and is otherwise encoded
 * on the caller's thread. The worker takes entries in order and passes each to the encode
 * callback, or reports it as lost if it carries no sample. One mutex guards the list and counters,
 * but copying and encoding happen outside it. Depth and the silence setting take effect at the
 * next start.
 */
#include "filterkit/frame_queue.h"

#include <algorithm>
#include <cstring>

#include "filterkit/allocator.h"

namespace vtl::filterkit {

void FrameQueue::set_depth(LONG frames) {
  std::lock_guard<std::mutex> l(m_);
  depth_ = frames < 0 ? 0 : frames;
}

void FrameQueue::set_silence_for_lost(bool on) {
  std::lock_guard<std::mutex> l(m_);
  silence_for_lost_ = on;
}

LONG FrameQueue::depth() {
  std::lock_guard<std::mutex> l(m_);
  return depth_;
}

bool FrameQueue::running() {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

// Lost entries count as well; the frame being encoded has already left the list.
LONG FrameQueue::queued() {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<LONG>(entries_.size());
}

LONG FrameQueue::lost() {
  std::lock_guard<std::mutex> l(m_);
  return lost_;
}

// With a depth of 0 this succeeds without a thread, and receive() goes on encoding directly.
HRESULT FrameQueue::start(LONG bytes, REFERENCE_TIME frame_interval, Encode encode, Lost lost,
                          IMemAllocator* upstream) {
  std::lock_guard<std::mutex> l(m_);
  if (running_ || depth_ <= 0) return S_OK;
  if (bytes <= 0) return E_INVALIDARG;
  // Two of the upstream's buffers stay free: the source fills one while another is on its way
  // through the graph, so it never waits for the queue.
  ALLOCATOR_PROPERTIES theirs{};
  // With 10 upstream buffers up to 8 samples may be kept by reference; with 2 or fewer, every
  // frame is copied.
  may_borrow_ = upstream && SUCCEEDED(upstream->GetProperties(&theirs)) ? std::max<LONG>(0, theirs.cBuffers - 2) : 0;
  borrowed_ = 0;
  // The frames waiting and the one being encoded.
  ComPtr<IMemAllocator> pool(new (std::nothrow) vtl::dshow::PoolAllocator<KelvoZktSDK::KitSamples>(), false);
  if (!pool) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES want{depth_ + 1, bytes, 16, 0}, got{};
  HRESULT hr = pool->SetProperties(&want, &got);
  if (SUCCEEDED(hr)) hr = pool->Commit();
  if (FAILED(hr)) return hr;
  // Silence gets a buffer of its own, so a lost frame can be replaced even while the frame pool is
  // used up.
  if (silence_for_lost_) {
    ComPtr<IMemAllocator> one(new (std::nothrow) vtl::dshow::PoolAllocator<KelvoZktSDK::KitSamples>(), false);
    if (!one) return E_OUTOFMEMORY;
    ALLOCATOR_PROPERTIES w1{1, bytes, 16, 0}, g1{};
    hr = one->SetProperties(&w1, &g1);
    if (SUCCEEDED(hr)) hr = one->Commit();
    if (FAILED(hr)) return hr;
    silence_ = std::move(one);
  }
  buffers_ = std::move(pool);
  bytes_ = bytes;
  encode_ = std::move(encode);
  lost_hook_ = std::move(lost);
  entries_.clear();
  lost_ = 0;
  interval_ = frame_interval > 0 ? frame_interval : 0;
  have_last_ = false;
  failure_ = S_OK;
  quit_ = false;
  busy_ = false;
  running_ = true;
  // run() begins by taking m_, still held here, so the worker waits until the setup is complete.
  thread_ = std::thread([this] { run(); });
  return S_OK;
}

// Entries still waiting are dropped unencoded, so drain() has to come first if they matter. The
// callbacks must not call this, as the worker would then join itself.
void FrameQueue::stop() {
  std::thread t;
  ComPtr<IMemAllocator> pool;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!running_) return;
    quit_ = true;
    running_ = false;
    // Until the worker is joined, receive() refuses frames, since a direct encode could overlap
    // the worker's last one.
    ending_ = true;
    entries_.clear();
    // The join happens outside the lock, which the worker needs in order to finish.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  ComPtr<IMemAllocator> silence;
  {
    std::lock_guard<std::mutex> l(m_);
    ending_ = false;
    // Taken down only after the join, because run() uses the callbacks and silence_ without the
    // lock.
    pool = std::move(buffers_);
    silence = std::move(silence_);
    encode_ = nullptr;
    lost_hook_ = nullptr;
  }
  if (pool) pool->Decommit();
  if (silence) silence->Decommit();
}

// A frame that finds no buffer still returns S_OK: it is queued without a sample, so its loss is
// reported in its proper place. An earlier encode failure is returned here, to the next caller.
HRESULT FrameQueue::push(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  Entry e;
  if (FAILED(sample->GetTime(&e.start, &e.stop))) e.start = e.stop = 0;
  ComPtr<IMemAllocator> pool;
  LONG bytes = 0;
  bool borrow = false;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!running_) return VFW_E_WRONG_STATE;
    if (FAILED(failure_)) return failure_;
    pool = buffers_;
    bytes = bytes_;
    // The place is reserved before the lock is dropped, so that parallel pushes cannot exceed the
    // limit, and is given back below if the sample was not kept.
    if (borrowed_ < may_borrow_) {
      ++borrowed_;
      borrow = true;
    }
  }
  const LONG length = sample->GetActualDataLength();
  // This length sizes the silence for a lost frame, so it is capped at the buffer size: 5000 bytes
  // against buffers of 4096 gives a lost entry of length 4096.
  e.length = length > 0 ? std::min(length, bytes) : 0;
  BYTE* from = nullptr;
  ComPtr<IMediaSample> copy;
  // Never a wait: with every buffer taken this frame is the one lost. A kept upstream sample
  // holds one of the queue's buffers too, unfilled, so the queue's room is the same either way.
  if (length >= 0 && length <= bytes && SUCCEEDED(sample->GetPointer(&from)) && from &&
      SUCCEEDED(pool->GetBuffer(copy.put(), nullptr, nullptr, AM_GBF_NOWAIT)) && copy) {
    BYTE* to = nullptr;
    if (borrow) {
      e.sample = ComPtr<IMediaSample>(sample);
      e.slot = std::move(copy);
      e.borrowed = true;
    } else if (SUCCEEDED(copy->GetPointer(&to)) && to) {
      std::memcpy(to, from, static_cast<size_t>(length));
      copy->SetActualDataLength(length);
      copy->SetTime(&e.start, &e.stop);
      copy->SetSyncPoint(sample->IsSyncPoint() == S_OK);
      copy->SetDiscontinuity(sample->IsDiscontinuity() == S_OK);
      copy->SetPreroll(sample->IsPreroll() == S_OK);
      e.sample = std::move(copy);
    }
  }
  {
    std::lock_guard<std::mutex> l(m_);
    // The queue may have been stopped while the frame was copied without the lock.
    if (!running_) return VFW_E_WRONG_STATE;
    // Half an interval of jitter is tolerated. With an interval of 400000 and starts of 0 and
    // 1200000, missing is 1400000 / 400000 - 1 = 2, and lost entries are added at 400000 and
    // 800000.
    if (interval_ > 0 && have_last_ && e.start - last_start_ >= interval_ + interval_ / 2) {
      // Frames the source never delivered; a jump of more than ten seconds is a new timeline,
      // not a gap.
      const REFERENCE_TIME missing = (e.start - last_start_ + interval_ / 2) / interval_ - 1;
      if (missing <= 10 * 10000000LL / interval_)
        for (REFERENCE_TIME k = 1; k <= missing; ++k) {
          const REFERENCE_TIME t = last_start_ + k * interval_;
          entries_.push_back(Entry{nullptr, nullptr, t, t + interval_});
          ++lost_;
        }
    }
    last_start_ = e.start;
    have_last_ = true;
    if (borrow && !e.borrowed) --borrowed_;
    if (!e.sample) ++lost_;
    entries_.push_back(std::move(e));
  }
  cv_.notify_all();
  return S_OK;
}

HRESULT FrameQueue::receive(IMediaSample* sample, const Encode& direct) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> l(m_);
    if (!running_ && ending_) return VFW_E_WRONG_STATE;
    queued = running_;
  }
  // A queue that stops meanwhile refuses the push.
  return queued ? push(sample) : direct(sample);
}

// Returns once the last frame is encoded, not merely taken from the list, or when the queue stops.
void FrameQueue::drain() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return !running_ || (entries_.empty() && !busy_); });
}

void FrameQueue::discard() {
  std::unique_lock<std::mutex> l(m_);
  // Dropped entries never reach run(), which otherwise gives their borrowed places back.
  for (const Entry& e : entries_) borrowed_ -= e.borrowed ? 1 : 0;
  entries_.clear();
  // The frame being encoded finishes first: a flush returns with the encoder idle.
  cv_.wait(l, [&] { return !running_ || !busy_; });
}

void FrameQueue::run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [&] { return quit_ || !entries_.empty(); });
    if (quit_) break;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    // Set under the same lock as the removal, so drain() cannot see an empty list while this frame
    // is still to be encoded.
    busy_ = true;
    l.unlock();
    HRESULT hr = S_OK;
    if (e.sample) {
      hr = encode_(e.sample.get());
      // The buffers go back before the next frame is copied in.
      e.sample = nullptr;
      e.slot = nullptr;
    } else {
      if (silence_ && e.length > 0) hr = encode_silence(e);
      if (lost_hook_) lost_hook_(e.start, e.stop);
    }
    l.lock();
    busy_ = false;
    if (e.borrowed) --borrowed_;
    // The first failure is kept for push() to return; entries already queued are still tried.
    if (FAILED(hr) && SUCCEEDED(failure_)) failure_ = hr;
    cv_.notify_all();
  }
  busy_ = false;
  cv_.notify_all();
}

// Having no buffer is not an encode failure, so it returns S_OK and the queue keeps accepting
// frames.
HRESULT FrameQueue::encode_silence(const Entry& e) {
  ComPtr<IMediaSample> s;
  BYTE* to = nullptr;
  if (FAILED(silence_->GetBuffer(s.put(), nullptr, nullptr, 0)) || !s || FAILED(s->GetPointer(&to)) || !to) return S_OK;
  std::memset(to, 0, static_cast<size_t>(e.length));
  s->SetActualDataLength(e.length);
  REFERENCE_TIME start = e.start, stop = e.stop;
  s->SetTime(&start, &stop);
  s->SetSyncPoint(TRUE);
  return encode_(s.get());
}

// Passes on a time span with no data in it; the call may wait for a free buffer, as it sets no
// flag against that.
void DeliverEmptySample(IMemAllocator* allocator, IMemInputPin* downstream, REFERENCE_TIME start, REFERENCE_TIME stop) {
  if (!allocator || !downstream) return;
  ComPtr<IMediaSample> s;
  if (FAILED(allocator->GetBuffer(s.put(), nullptr, nullptr, 0)) || !s) return;
  s->SetActualDataLength(0);
  s->SetTime(&start, &stop);
  s->SetSyncPoint(FALSE);
  (void)downstream->Receive(s.get());
}

}  // namespace vtl::filterkit
