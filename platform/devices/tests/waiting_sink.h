// A sink for graph tests that keeps every sample and lets the test wait, on a condition
// variable, until it holds enough of them or the stream ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "dshow/base.h"
#include "dshow_testing/recording_sink.h"

namespace vtl::devices_testing {

using vtl::dshow_testing::Received;

class WaitingSink : public vtl::dshow::BaseFilter {
 public:
  class In : public vtl::dshow::BaseInputPin {
   public:
    explicit In(WaitingSink* f) : BaseInputPin(f, L"In"), sink_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      return mt && (sink_->major_ == GUID_NULL || mt->majortype == sink_->major_) ? S_OK : S_FALSE;
    }
    HRESULT OnReceive(IMediaSample* s) override {
      Received r;
      s->GetTime(&r.start, &r.stop);
      r.sync = s->IsSyncPoint() == S_OK;
      r.discontinuity = s->IsDiscontinuity() == S_OK;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      r.data.assign(p, p + s->GetActualDataLength());
      std::lock_guard<std::mutex> l(sink_->m_);
      sink_->samples_.push_back(std::move(r));
      sink_->cv_.notify_all();
      return S_OK;
    }
    HRESULT OnEndOfStream() override {
      std::lock_guard<std::mutex> l(sink_->m_);
      sink_->ended_ = true;
      sink_->cv_.notify_all();
      return S_OK;
    }

   private:
    WaitingSink* sink_;
  };

  // Accepts every type of the major type (GUID_NULL: any).
  explicit WaitingSink(const GUID& major = GUID_NULL) : BaseFilter(GUID_NULL), major_(major), in_(this) {}
  int GetPinCount() override { return 1; }
  vtl::dshow::BasePin* GetPin(int i) override { return i == 0 ? &in_ : nullptr; }

  // Waits until `count` samples arrived; false when the stream ended or the time-out (which
  // only catches hangs) passed first.
  bool WaitForCount(size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return samples_.size() >= count || ended_; }) && samples_.size() >= count;
  }
  bool WaitForEnd(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return ended_; });
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> l(m_);
    return samples_;
  }

 private:
  GUID major_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> samples_;
  bool ended_ = false;

 public:
  In in_;
};

}  // namespace vtl::devices_testing
