// Scaffolding for graph tests of any module: a sink filter that keeps every sample it is
// given, pin lookup by name, and a device fault description that holds for one test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dshow/base.h"
#include "vtl_testing/wait.h"

namespace vtl::dshow_testing {

using vtl::dshow::BaseFilter;
using vtl::dshow::BaseInputPin;
using vtl::dshow::BasePin;

struct Received {
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false;
  bool discontinuity = false;
  std::vector<BYTE> data;
};

// One input pin "In" that accepts the types the predicate accepts (any by default) and
// keeps a copy of every sample. At the end of the stream it reports EC_COMPLETE to the graph,
// as a renderer does. Created with one reference, like the platform's filters.
class RecordingSink : public BaseFilter {
 public:
  using Accepts = std::function<bool(const AM_MEDIA_TYPE&)>;

  class In : public BaseInputPin {
   public:
    explicit In(RecordingSink* f) : BaseInputPin(f, L"In"), sink_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      return !sink_->accepts_ || sink_->accepts_(*mt) ? S_OK : S_FALSE;
    }
    HRESULT OnReceive(IMediaSample* s) override {
      if (sink_->before_each_) sink_->before_each_(received_++);
      Received r;
      s->GetTime(&r.start, &r.stop);
      r.sync = s->IsSyncPoint() == S_OK;
      r.discontinuity = s->IsDiscontinuity() == S_OK;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      r.data.assign(p, p + s->GetActualDataLength());
      {
        std::lock_guard<std::mutex> l(sink_->m_);
        sink_->samples_.push_back(std::move(r));
      }
      sink_->changed_.notify_all();
      return S_OK;
    }
    HRESULT OnEndOfStream() override {
      {
        std::lock_guard<std::mutex> l(sink_->m_);
        sink_->ended_ = true;
      }
      sink_->changed_.notify_all();
      filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
      return S_OK;
    }

   private:
    RecordingSink* sink_;
    size_t received_ = 0;
  };

  explicit RecordingSink(Accepts accepts = nullptr) : BaseFilter(GUID_NULL), accepts_(std::move(accepts)), in_(this) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int) override { return &in_; }

  // Runs before each sample is kept, on the delivering thread, with the sample's index (a slow
  // receiver: a multiplexer writing to a stalled disk). Set before the graph runs.
  void BeforeEachSample(std::function<void(size_t)> hook) { before_each_ = std::move(hook); }

  // Everything received so far.
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> l(m_);
    return samples_;
  }
  // Everything received since the last Drain (or the start), handed over.
  std::vector<Received> Drain() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<Received> out;
    out.swap(samples_);
    return out;
  }
  // Waits until `done(samples)` holds for the samples kept so far (checked whenever one
  // arrives); false when `timeout` passed first.
  template <class Done>
  bool WaitFor(Done done, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> l(m_);
    return changed_.wait_for(l, timeout, [&] { return done(static_cast<const std::vector<Received>&>(samples_)); });
  }
  // Waits until at least `count` samples are kept.
  bool WaitForSamples(size_t count, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    return WaitFor([count](const std::vector<Received>& got) { return got.size() >= count; }, timeout);
  }
  // Waits until `count` samples are kept or the stream ended; true when `count` were kept.
  bool WaitForSamplesOrEnd(size_t count, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> l(m_);
    changed_.wait_for(l, timeout, [&] { return samples_.size() >= count || ended_; });
    return samples_.size() >= count;
  }
  // Waits for the end of the stream.
  bool WaitForEnd(std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> l(m_);
    return changed_.wait_for(l, timeout, [&] { return ended_; });
  }

 private:
  Accepts accepts_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Received> samples_;
  bool ended_ = false;
  std::function<void(size_t)> before_each_;

 public:
  In in_;
};

inline ComPtr<IPin> PinNamed(IBaseFilter* f, const wchar_t* name) {
  ComPtr<IPin> p;
  f->FindPin(name, p.put());
  return p;
}

// Points the built-in devices at a fault description for the lifetime of the object.
class FaultFile {
 public:
  explicit FaultFile(const std::string& text) {
    path_ = ::testing::TempDir() + "vtl_faults_" + std::to_string(::getpid()) + ".txt";
    std::ofstream(path_) << text;
    setenv("VTL_DEVICE_FAULTS", path_.c_str(), 1);
  }
  ~FaultFile() {
    unsetenv("VTL_DEVICE_FAULTS");
    std::remove(path_.c_str());
  }
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

 private:
  std::string path_;
};

}  // namespace vtl::dshow_testing
