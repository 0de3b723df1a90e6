// Small source, pass-through and sink filters for the runtime tests, built on dshow/base.h.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/base.h"
#include "dshow/dshow.h"
#include "vtl_testing/wait.h"

namespace dshow_test {

using namespace vtl::dshow;

// Records state changes of several filters in order.
struct StateLog {
  // Guards entries, so filters can log from different threads while a test takes the list.
  std::mutex m;
  std::vector<std::wstring> entries;
  void Add(const std::wstring& s) {
    std::lock_guard<std::mutex> l(m);
    entries.push_back(s);
  }
  // Hands over the entries and leaves the log empty, so each check sees only what was added since
  // the last one.
  std::vector<std::wstring> Take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(entries, {});
  }
};

// A type with a small opaque format block, distinguished by its subtype.
inline AM_MEDIA_TYPE MakeType(const GUID& major, const GUID& sub, BYTE tag = 0) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = major;
  mt.subtype = sub;
  mt.formattype = FORMAT_None;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = 1;
  // With tag 0 the type has no format block. Otherwise it gets four bytes of that value, so two
  // types with equal GUIDs can still differ. The block belongs to whoever receives the type and is
  // released with FreeMediaType.
  if (tag) {
    mt.cbFormat = 4;
    mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(4));
    std::memset(mt.pbFormat, tag, 4);
  }
  return mt;
}

// Derives the dependent fields from the three arguments. For 48000 Hz, 2 channels and 16 bits, a
// sample frame is 2 * 16 / 8 = 4 bytes and the byte rate is 192000.
inline AM_MEDIA_TYPE MakePcm(DWORD rate, WORD channels, WORD bits = 16) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = channels * bits / 8;
  // The block comes from the task allocator because FreeMediaType releases it there.
  auto* wf = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  *wf = WAVEFORMATEX{
      WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
  mt.cbFormat = sizeof(WAVEFORMATEX);
  mt.pbFormat = reinterpret_cast<BYTE*>(wf);
  return mt;
}

// Logs a transition before passing it to BaseFilter. The state has to be compared first, since the
// base call changes it; a repeated call for the current state adds no entry.
class TestFilterBase : public BaseFilter {
 public:
  TestFilterBase(std::wstring tag, StateLog* log) : BaseFilter(GUID_NULL), tag_(std::move(tag)), log_(log) {}
  HRESULT Stop() override {
    if (log_ && state() != State_Stopped) log_->Add(tag_ + L":stop");
    return BaseFilter::Stop();
  }
  HRESULT Pause() override {
    if (log_ && state() != State_Paused) log_->Add(tag_ + L":pause");
    // The entry is already written at this point, so a refused pause still appears in the log.
    if (fail_pause) return E_FAIL;
    return BaseFilter::Pause();
  }
  HRESULT Run(REFERENCE_TIME t) override {
    if (log_ && state() != State_Running) log_->Add(tag_ + L":run");
    return BaseFilter::Run(t);
  }
  bool fail_pause = false;

 protected:
  std::wstring tag_;
  // Optional and not owned; when set, it must outlive the filter.
  StateLog* log_;
};

// Source: one output pin "Out" in a pin category, offering its types; sends `frames`
// samples (-1: until stopped) of `bytes` bytes every `interval_ms`, then end of stream.
class TestSource : public TestFilterBase {
 public:
  class Pin : public PushSourcePin, public IKsPropertySet {
   public:
    // Binds the pin to the filter's own type list and category by address, so types added after
    // construction are offered too.
    explicit Pin(TestSource* f) : Pin(f, L"Out", &f->types, &f->category) {}
    // Takes the name, types and category separately, so a pin can offer a list other than the
    // filter's. The pointers are kept, so what they refer to must outlive the pin.
    Pin(TestSource* f, std::wstring name, std::vector<AM_MEDIA_TYPE>* types, const GUID* category)
        : PushSourcePin(f, std::move(name)), src_(f), types_(types), category_(category) {}
    // Both bases bring their own IUnknown methods. These overrides send the two sets to BasePin,
    // giving the pin one identity and one reference count.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return BasePin::QueryInterface(riid, ppv); }
    ULONG AddRef() override { return BasePin::AddRef(); }
    ULONG Release() override { return BasePin::Release(); }
    HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
      return PushSourcePin::QueryPinInterface(riid, ppv);
    }
    HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override {
      // The set is checked before the id, so each kind of unknown request gets its own error code.
      // The data buffer is examined only for the one supported property.
      if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
      if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
      if (!data || size < sizeof(GUID)) return E_INVALIDARG;
      std::memcpy(data, category_, sizeof(GUID));
      if (returned) *returned = sizeof(GUID);
      return S_OK;
    }
    HRESULT QuerySupported(REFGUID, DWORD, DWORD* support) override {
      if (support) *support = KSPROPERTY_SUPPORT_GET;
      return S_OK;
    }

    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      for (auto& t : *types_)
        if (MediaTypesEqual(t, *mt)) return S_OK;
      return S_FALSE;
    }
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* mt) override {
      if (i < 0 || i >= static_cast<int>(types_->size())) return VFW_S_NO_MORE_ITEMS;
      return CopyMediaType(mt, &(*types_)[i]);
    }
    // Like many real filters: without a type, propose only the first one.
    HRESULT Connect(IPin* receiver, const AM_MEDIA_TYPE* mt) override {
      // Turns a connection without a type into a request for the first type alone, so the
      // remaining types are not proposed by this call.
      if (!mt && src_->propose_first_only && !types_->empty()) return PushSourcePin::Connect(receiver, &(*types_)[0]);
      return PushSourcePin::Connect(receiver, mt);
    }
    void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
      // Only raises the values, so a larger request already present in the properties is kept.
      p->cBuffers = std::max<LONG>(p->cBuffers, 4);
      p->cbBuffer = std::max<LONG>(p->cbBuffer, src_->bytes);
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      // S_FALSE ends the stream. With frames = 3, samples 0, 1 and 2 are sent and the fourth call
      // stops here; a negative count never stops.
      if (src_->frames >= 0 && sent_ >= src_->frames) return S_FALSE;
      // The first sample goes out without delay. The wait can be cut short by stopping, which also
      // ends the stream.
      if (src_->interval_ms && sent_ > 0 && !SleepUntilStopped(src_->interval_ms)) return S_FALSE;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      LONG len = src_->bytes;
      if (src_->fill)
        src_->fill(sent_, p, &len);
      else
        std::memset(p, static_cast<int>(sent_ & 0xFF), len);
      s->SetActualDataLength(len);
      // Times follow from the index alone, without gaps: at a duration of 10000, sample 2 runs
      // from 20000 to 30000.
      REFERENCE_TIME t0 = sent_ * src_->duration, t1 = t0 + src_->duration;
      s->SetTime(&t0, &t1);
      s->SetSyncPoint(TRUE);
      // Runs last so that the callback can override the times, length or sync flag set above.
      if (src_->decorate) src_->decorate(sent_, s);
      ++sent_;
      return S_OK;
    }
    void OnThreadStart() override {
      // Every streaming thread starts again at index 0, so a source that is stopped and run again
      // repeats its samples and times.
      sent_ = 0;
      src_->thread_ended = false;
    }
    void OnThreadEnd() override { src_->thread_ended = true; }
    int sent_ = 0;

   private:
    TestSource* src_;
    std::vector<AM_MEDIA_TYPE>* types_;
    const GUID* category_;
  };

  TestSource(std::wstring tag, StateLog* log = nullptr) : TestFilterBase(std::move(tag), log), pin(this) {}
  ~TestSource() override {
    // The thread reads the filter's members while it fills samples, so it has to end before the
    // types are freed and the members are destroyed.
    pin.StopStreaming();
    for (auto& t : types) FreeMediaType(t);
  }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &pin : nullptr; }
  // The thread starts on run, not on pause, so a paused graph gets no samples from this source.
  HRESULT OnRun(REFERENCE_TIME) override { return pin.StartStreaming(); }
  void OnInactive() override { pin.StopStreaming(); }

  std::vector<AM_MEDIA_TYPE> types;
  GUID category = PIN_CATEGORY_CAPTURE;
  bool propose_first_only = false;
  int frames = 3;
  LONG bytes = 16;
  int interval_ms = 0;
  REFERENCE_TIME duration = 10000;
  // Receives the buffer and its planned length, which starts at bytes; it may change the length to
  // set how much of the buffer counts as data.
  std::function<void(int index, BYTE* data, LONG* len)> fill;
  std::function<void(int index, IMediaSample* sample)> decorate;  // after times and data are set
  // Cleared when the streaming thread starts and set when it ends; atomic because tests read it
  // from another thread.
  std::atomic<bool> thread_ended{false};
  Pin pin;
};

// Sink: input pin "In" accepting types whose subtype is `accept` (GUID_NULL: any);
// records the bytes and times it receives; may block in Receive.
class TestSink : public TestFilterBase {
 public:
  class Pin : public BaseInputPin {
   public:
    explicit Pin(TestSink* f) : BaseInputPin(f, L"In"), sink_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      // An empty major type is refused even when accept is GUID_NULL and any subtype would do.
      if (mt->majortype == GUID_NULL) return S_FALSE;
      return sink_->accept == GUID_NULL || mt->subtype == sink_->accept ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* mt) override {
      if (i < 0 || i >= static_cast<int>(sink_->types.size())) return VFW_S_NO_MORE_ITEMS;
      return CopyMediaType(mt, &sink_->types[i]);
    }
    HRESULT OnReceive(IMediaSample* s) override {
      // A refused sample leaves no trace: neither the data nor the counters change.
      if (FAILED(sink_->receive_result)) return sink_->receive_result;
      // Lets a test wait until a sample is being held inside Receive, for example to stop the
      // graph while block_ms is running.
      sink_->in_receive = true;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      {
        // The lock covers only the recording and is released before the sleep, so a test can read
        // the vectors while Receive is blocked.
        std::lock_guard<std::mutex> l(sink_->m);
        sink_->data.insert(sink_->data.end(), p, p + s->GetActualDataLength());
        REFERENCE_TIME a = 0, b = 0;
        // Samples without a time add nothing here, so times can be shorter than lengths and the
        // indexes then no longer match.
        if (SUCCEEDED(s->GetTime(&a, &b))) sink_->times.push_back({a, b});
        sink_->lengths.push_back(s->GetActualDataLength());
      }
      if (sink_->block_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sink_->block_ms));
      // Counted after the data is stored, so once received reaches n, the bytes of n samples are
      // already in the vectors.
      ++sink_->received;
      sink_->in_receive = false;
      return S_OK;
    }
    HRESULT OnEndOfStream() override {
      ++sink_->eos;
      // Reports completion to the graph with this filter as the sender. The cast to IBaseFilter
      // comes first because the pointer value must be that of the interface.
      filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
      return S_OK;
    }

   private:
    TestSink* sink_;
  };

  TestSink(std::wstring tag, StateLog* log = nullptr) : TestFilterBase(std::move(tag), log), pin(this) {}
  ~TestSink() override {
    for (auto& t : types) FreeMediaType(t);
  }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &pin : nullptr; }

  GUID accept = GUID_NULL;
  std::vector<AM_MEDIA_TYPE> types;
  int block_ms = 0;
  std::atomic<HRESULT> receive_result{S_OK};  // a failure: every sample is refused with it
  std::atomic<bool> in_receive{false};
  std::atomic<int> received{0};
  std::atomic<int> eos{0};
  // Guards data, times and lengths; the atomics around it are read without it.
  std::mutex m;
  std::vector<BYTE> data;
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;
  std::vector<LONG> lengths;
  Pin pin;
};

// Pass-through: "In" -> "Out", the same sample object goes downstream.
class TestPass : public TestFilterBase {
 public:
  class In : public BaseInputPin {
   public:
    explicit In(TestPass* f) : BaseInputPin(f, L"In"), f_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return mt->majortype != GUID_NULL ? S_OK : S_FALSE; }
    // Runs on the caller's thread and returns the downstream result, so a refusal by the sink
    // reaches the source.
    HRESULT OnReceive(IMediaSample* s) override { return f_->out.Deliver(s); }
    HRESULT OnEndOfStream() override { return f_->out.DeliverEndOfStream(); }

   private:
    TestPass* f_;
  };
  class Out : public BaseOutputPin {
   public:
    explicit Out(TestPass* f) : BaseOutputPin(f, L"Out"), f_(f) {}
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
      // The output accepts only the exact type of the input connection, because the samples pass
      // through unchanged. The input therefore has to be connected first.
      return f_->in.IsConnected() && MediaTypesEqual(*mt, f_->in.media_type()) ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int i, AM_MEDIA_TYPE* mt) override {
      // Offers one type, the input's current one, and none at all until the input is connected.
      if (i != 0 || !f_->in.IsConnected()) return VFW_S_NO_MORE_ITEMS;
      return CopyMediaType(mt, &f_->in.media_type());
    }
    void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override { p->cbBuffer = std::max<LONG>(p->cbBuffer, 1); }

   private:
    TestPass* f_;
  };
  TestPass(std::wstring tag, StateLog* log = nullptr) : TestFilterBase(std::move(tag), log), in(this), out(this) {}
  int GetPinCount() override { return 2; }
  // The cast gives the conditional a common pointer type, as In* and Out* do not convert to each
  // other.
  BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&in) : i == 1 ? &out : nullptr; }
  In in;
  Out out;
};

// Owning pointer for test filters (they start with one reference).
template <class T>
ComPtr<T> Make(T* p) {
  // attach takes over the reference the object was created with; adding another one here would
  // keep the filter alive forever.
  ComPtr<T> c;
  c.attach(p);
  return c;
}

// A failed creation is recorded as a test failure but does not end the test.
inline ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, g.put_void()), S_OK);
  return g;
}

inline ComPtr<IPin> PinOf(IBaseFilter* f, const wchar_t* name) {
  ComPtr<IPin> p;
  f->FindPin(name, p.put());
  return p;
}

// Drains the graph's queue; returns the event codes.
inline std::vector<LONG> DrainEvents(IGraphBuilder* g, LONG first_timeout_ms = 0) {
  ComPtr<IMediaEvent> ev;
  g->QueryInterface(IID_IMediaEvent, ev.put_void());
  std::vector<LONG> codes;
  LONG code;
  LONG_PTR p1, p2;
  LONG timeout = first_timeout_ms;
  // Only the first wait uses the caller's timeout. Later rounds use 0, so the loop takes what is
  // already queued and ends when the queue is empty.
  while (ev->GetEvent(&code, &p1, &p2, timeout) == S_OK) {
    codes.push_back(code);
    // Event parameters may hold references or strings, so each fetched event has to be released,
    // even though only its code is kept.
    ev->FreeEventParams(code, p1, p2);
    timeout = 0;
  }
  return codes;
}

}  // namespace dshow_test
