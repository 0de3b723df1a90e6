// Small scripted pins for driving filters in tests: a source that connects to an input pin
// and delivers frames, and a sink that accepts a connection and records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "dshow/dshow.h"
#include "dshow_testing/stream_stub.h"
#include "filterkit/allocator.h"
#include "filterkit/media_type.h"
#include "filterkit/video_filter.h"
#include "win/sync.h"

namespace fktest {

// IPin members every test pin answers the same way.
class TestPinBase : public IPin {
 public:
  std::atomic<LONG> refs{1};
  IPin* peer = nullptr;
  MediaType mt;
  PIN_DIRECTION dir;
  explicit TestPinBase(PIN_DIRECTION d) : dir(d) {}
  virtual ~TestPinBase() {
    if (peer) peer->Release();
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // owned by the test
  HRESULT Disconnect() override {
    if (!peer) return S_FALSE;
    peer->Release();
    peer = nullptr;
    return S_OK;
  }
  HRESULT ConnectedTo(IPin** p) override {
    if (!peer) return VFW_E_NOT_CONNECTED;
    *p = peer;
    peer->AddRef();
    return S_OK;
  }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* m) override {
    copy_media_type(&mt, m, false);
    return S_OK;
  }
  HRESULT QueryPinInfo(PIN_INFO* info) override {
    info->pFilter = nullptr;
    info->dir = dir;
    info->achName[0] = 0;
    return S_OK;
  }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = dir;
    return S_OK;
  }
  HRESULT QueryId(LPWSTR* id) override {
    *id = nullptr;
    return E_NOTIMPL;
  }
  HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
};

// Upstream end: connects to a filter's input pin with a given type and delivers frames
// through the allocator the input pin offers.
class TestSource : public TestPinBase, public vtl::filterkit::KelvoZktSDK::Allocator::pin_t {
 public:
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  vtl::filterkit::KelvoZktSDK::Allocator own{*this};
  IMemInputPin* mem = nullptr;
  IMemAllocator* alloc = nullptr;
  TestSource() : TestPinBase(PINDIR_OUTPUT) {}
  ~TestSource() override {
    release_input();
    CloseHandle(mutex);
  }
  // Gives back what connect() holds of the input pin (its allocator, decommitted, and its
  // IMemInputPin), as a graph does before it releases the filter.
  void release_input() {
    if (alloc) {
      alloc->Decommit();
      alloc->Release();
      alloc = nullptr;
    }
    if (mem) {
      mem->Release();
      mem = nullptr;
    }
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = static_cast<IPin*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG add_ref() override { return AddRef(); }
  ULONG release() override { return Release(); }
  HANDLE lock_handle() override { return mutex; }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override { return E_UNEXPECTED; }

  // Connects to the input pin and sizes the allocator for frames of `bytes`.
  HRESULT connect(IPin* input, const AM_MEDIA_TYPE& type, LONG bytes) {
    HRESULT hr = input->ReceiveConnection(this, &type);
    if (FAILED(hr)) return hr;
    peer = input;
    peer->AddRef();
    mt = type;
    input->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem));
    if (FAILED(mem->GetAllocator(&alloc))) {
      alloc = &own;
      alloc->AddRef();
    }
    ALLOCATOR_PROPERTIES p{2, bytes, 1, 0}, actual{};
    alloc->SetProperties(&p, &actual);
    mem->NotifyAllocator(alloc, FALSE);
    return alloc->Commit();
  }
  // Delivers one frame; returns the input pin's result.
  HRESULT deliver(const std::vector<uint8_t>& data, REFERENCE_TIME start = 0, REFERENCE_TIME stop = 400000,
                  bool discontinuity = false, bool preroll = false, bool sync = true, bool timed = true) {
    IMediaSample* s = nullptr;
    HRESULT hr = alloc->GetBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    if (static_cast<LONG>(data.size()) > s->GetSize()) {
      s->Release();
      return E_INVALIDARG;
    }
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    s->SetActualDataLength(static_cast<LONG>(data.size()));
    if (timed) s->SetTime(&start, &stop);
    s->SetDiscontinuity(discontinuity);
    s->SetPreroll(preroll);
    s->SetSyncPoint(sync);
    hr = mem->Receive(s);
    s->Release();
    return hr;
  }
};

struct ReceivedSample {
  std::vector<uint8_t> data;
  HRESULT time_result;
  REFERENCE_TIME start, stop;
  bool media_time_set, discontinuity, preroll, sync;
};

// Downstream end: accepts a connection (subject to `accept`), records samples. A filter may
// deliver from a thread of its own (a preview pin, a capture graph): wait for its samples
// with WaitForSamples(), and read `samples` once that thread has stopped.
class TestSink : public TestPinBase, public IMemInputPin {
 public:
  std::function<bool(const AM_MEDIA_TYPE*)> accept = [](const AM_MEDIA_TYPE*) { return true; };
  MediaTypeList offered;                     // what EnumMediaTypes lists
  bool enumerates = false;                   // EnumMediaTypes answers at all
  IMemAllocator* offer_allocator = nullptr;  // GetAllocator result (null: fail)
  ALLOCATOR_PROPERTIES requirements{-1, -1, -1, -1};
  bool has_requirements = false;
  HRESULT receive_result = S_OK;
  HRESULT eos_result = S_OK;
  std::atomic<int> end_of_stream{0};  // EndOfStream calls
  IMemAllocator* notified = nullptr;
  std::vector<ReceivedSample> samples;
  std::vector<MediaType> proposals;
  // False: a sample's times and flags are recorded, its payload is not (a preview of large
  // pictures that a test only counts; copying each was much of such a test's time).
  bool keep_data = true;

  TestSink() : TestPinBase(PINDIR_INPUT) {}
  ~TestSink() override {
    if (notified) notified->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
      *ppv = static_cast<IMemInputPin*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return TestPinBase::AddRef(); }
  ULONG Release() override { return TestPinBase::Release(); }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin* from, const AM_MEDIA_TYPE* m) override {
    proposals.emplace_back(*m);
    if (!accept(m)) return VFW_E_TYPE_NOT_ACCEPTED;
    peer = from;
    peer->AddRef();
    mt = *m;
    return S_OK;
  }
  HRESULT EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT EndOfStream() override {
    ++end_of_stream;
    return eos_result;
  }

  HRESULT GetAllocator(IMemAllocator** a) override {
    if (!offer_allocator) return VFW_E_NO_ALLOCATOR;
    *a = offer_allocator;
    offer_allocator->AddRef();
    return S_OK;
  }
  HRESULT NotifyAllocator(IMemAllocator* a, BOOL) override {
    a->AddRef();
    if (notified) notified->Release();
    notified = a;
    return S_OK;
  }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* p) override {
    if (!has_requirements) return E_NOTIMPL;
    *p = requirements;
    return S_OK;
  }
  HRESULT Receive(IMediaSample* s) override {
    ReceivedSample r{};
    BYTE* p = nullptr;
    s->GetPointer(&p);
    if (keep_data) r.data.assign(p, p + s->GetActualDataLength());
    r.time_result = s->GetTime(&r.start, &r.stop);
    LONGLONG a, b;
    r.media_time_set = s->GetMediaTime(&a, &b) == S_OK;
    r.discontinuity = s->IsDiscontinuity() == S_OK;
    r.preroll = s->IsPreroll() == S_OK;
    r.sync = s->IsSyncPoint() == S_OK;
    {
      // Notified under the lock: a test may destroy the sink as soon as its wait ends.
      std::lock_guard<std::mutex> l(samples_m_);
      samples.push_back(std::move(r));
      samples_cv_.notify_all();
    }
    return receive_result;
  }
  // Waits until `n` samples arrived (the time-out only catches hangs); returns how many did.
  size_t WaitForSamples(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(samples_m_);
    samples_cv_.wait_for(l, timeout, [&] { return samples.size() >= n; });
    return samples.size();
  }
  HRESULT ReceiveMultiple(IMediaSample** s, LONG n, LONG* done) override {
    *done = 0;
    for (LONG i = 0; i < n; ++i, ++*done) Receive(s[i]);
    return S_OK;
  }
  HRESULT ReceiveCanBlock() override { return S_FALSE; }

 private:
  std::mutex samples_m_;
  std::condition_variable samples_cv_;
};

// A fixed list of media types for the sink's EnumMediaTypes.
class ListEnum : public IEnumMediaTypes {
 public:
  std::atomic<LONG> refs{1};
  MediaTypeList list;
  size_t pos = 0;
  explicit ListEnum(MediaTypeList l) : list(std::move(l)) {}
  virtual ~ListEnum() = default;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override {
    LONG n = --refs;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT Next(ULONG n, AM_MEDIA_TYPE** out, ULONG* fetched) override {
    ULONG got = 0;
    while (got < n && pos < list.size()) list[pos++].clone(&out[got++]);
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG n) override {
    pos += n;
    return pos <= list.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumMediaTypes**) override { return E_NOTIMPL; }
};

inline HRESULT TestSink::EnumMediaTypes(IEnumMediaTypes** out) {
  if (!enumerates) return E_NOTIMPL;
  *out = new ListEnum(offered);
  return S_OK;
}

// A memory stream for IPersistStream tests.
class MemStream : public vtl::dshow_testing::StreamStub {
 public:
  std::vector<uint8_t> data;
  size_t pos = 0;
  HRESULT fail_write = S_OK;
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    ULONG n = static_cast<ULONG>(std::min<size_t>(cb, data.size() - pos));
    if (n) std::memcpy(pv, data.data() + pos, n);
    pos += n;
    if (read) *read = n;
    return n == cb ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (FAILED(fail_write)) return fail_write;
    data.insert(data.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + cb);
    if (written) *written = cb;
    return S_OK;
  }
};

}  // namespace fktest
