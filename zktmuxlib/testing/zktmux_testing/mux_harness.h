// Test doubles around the multiplexer filter: an upstream pin that pushes encoded samples
// through the input pins' own allocators, a downstream pin that takes the stream in memory
// (with an optional write budget to stand for a full disk), and an event sink that records
// the session events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/com_object.h"
#include "dshow/dshow.h"
#include "dshow_testing/stream_stub.h"
#include "filterkit/media_type.h"
#include "zktmux/zkt_reader.h"
#include "zktmux/zktmux_interfaces.h"
#include "zktmux_testing/file_stream.h"

namespace muxtest {

template <class... I>
using Counted = vtl::dshow::RefCounted<I...>;

// The IPin members both test pins answer alike; each says its direction and how it takes a
// connection, the end of the stream and a flush.
class PinMembers : public IPin {
 public:
  HRESULT Disconnect() override { return S_OK; }
  HRESULT ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

 protected:
  virtual ~PinMembers() = default;
};

// An upstream output pin: only what the input pins call on it.
class SourcePin final : public Counted<PinMembers> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = static_cast<IPin*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = PINDIR_OUTPUT;
    return S_OK;
  }
  HRESULT EndOfStream() override { return E_UNEXPECTED; }
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }
};

// A downstream pin with IMemInputPin and IStream over memory. `budget` bytes may be written
// in total; a write beyond it fails with STG_E_MEDIUMFULL and writes nothing.
class MemorySinkPin final : public Counted<PinMembers, IMemInputPin, MemoryStreamOf<vtl::dshow::StreamMembers>> {
 public:
  int end_of_stream = 0;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *ppv = static_cast<IPin*>(this);
    } else if (riid == IID_IMemInputPin) {
      *ppv = static_cast<IMemInputPin*>(this);
    } else if (riid == IID_IStream || riid == IID_ISequentialStream) {
      *ppv = static_cast<IStream*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return RefCounted::AddRef(); }
  ULONG Release() override { return RefCounted::Release(); }
  // IPin
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE* mt) override {
    return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT QueryDirection(PIN_DIRECTION* d) override {
    *d = PINDIR_INPUT;
    return S_OK;
  }
  HRESULT EndOfStream() override {
    ++end_of_stream;
    return S_OK;
  }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  // IMemInputPin
  HRESULT GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
  HRESULT NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT Receive(IMediaSample*) override { return E_UNEXPECTED; }
  HRESULT ReceiveMultiple(IMediaSample**, LONG, LONG*) override { return E_UNEXPECTED; }
  HRESULT ReceiveCanBlock() override { return S_FALSE; }
};

// Records session events by name; `on_event` runs after each is recorded, outside the lock.
// The multiplexer reports from its own threads too (the ZKM file is closed on one), so the
// list is read through snapshots and waited on.
class EventSink final : public Counted<IZktMuxEvents> {
 public:
  std::function<void(const std::string&)> on_event;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IZktMuxEvents) {
      *ppv = static_cast<IZktMuxEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
#define MUXTEST_EVENT(Name) \
  HRESULT Name() override { \
    Add(#Name);             \
    return S_OK;            \
  }
  MUXTEST_EVENT(OnSessionStarted)
  MUXTEST_EVENT(OnSessionStopped)
  MUXTEST_EVENT(OnAudioStarted)
  MUXTEST_EVENT(OnAudioStopped)
  MUXTEST_EVENT(OnVideoStarted)
  MUXTEST_EVENT(OnFrameDropped)
  MUXTEST_EVENT(OnVideoStopped)
  MUXTEST_EVENT(OnVideoQueueOverflow)
  MUXTEST_EVENT(OnAudioQueueOverflow)
#undef MUXTEST_EVENT
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> g(m_);
    return CountLocked(name);
  }
  // Waits until `name` was reported (the time-out only catches hangs); true if it was.
  bool WaitFor(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return CountLocked(name) > 0; });
  }

 private:
  void Add(const char* name) {
    {
      // Notified under the lock: a test may release the sink as soon as its wait ends.
      std::lock_guard<std::mutex> g(m_);
      events_.push_back(name);
      cv_.notify_all();
    }
    if (on_event) on_event(name);
  }
  int CountLocked(const std::string& name) const {
    int n = 0;
    for (auto& e : events_) n += e == name;
    return n;
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Media types the encoders offer.
inline MediaType VideoType(uint32_t fourcc, LONG width, LONG height, REFERENCE_TIME avg = 400000) {
  MediaType mt(MEDIATYPE_Video, FourccGuid(fourcc), FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
  vih->AvgTimePerFrame = avg;
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biCompression = fourcc;
  return mt;
}

inline MediaType AudioType(const GUID& sub, WORD tag, DWORD rate, WORD bits, WORD channels, WORD cb_size = 0,
                           ULONG cb_format = 0, const GUID* sub_format = nullptr) {
  if (cb_format == 0) cb_format = 18u + cb_size;
  MediaType mt(MEDIATYPE_Audio, sub, FORMAT_WaveFormatEx, std::max<ULONG>(cb_format, 18), true);
  WAVEFORMATEXTENSIBLE w{};
  w.Format.wFormatTag = tag;
  w.Format.nChannels = channels;
  w.Format.nSamplesPerSec = rate;
  w.Format.wBitsPerSample = bits;
  w.Format.nBlockAlign = static_cast<WORD>(bits ? channels * bits / 8 : 1);
  w.Format.nAvgBytesPerSec = rate * w.Format.nBlockAlign;
  w.Format.cbSize = cb_size;
  if (sub_format) w.SubFormat = *sub_format;
  std::memcpy(mt.pbFormat, &w, std::min<size_t>(mt.cbFormat, sizeof(w)));
  return mt;
}

// Pushes samples into one input pin through its own allocator.
class Pusher {
 public:
  explicit Pusher(IPin* input, LONG buffer = 1 << 20, LONG prefix = 2) {
    input->QueryInterface(IID_IMemInputPin, mem_.put_void());
    mem_->GetAllocator(alloc_.put());
    ALLOCATOR_PROPERTIES want{4, buffer, 1, prefix}, got{};
    alloc_->SetProperties(&want, &got);
    alloc_->Commit();
  }
  ~Pusher() { alloc_->Decommit(); }
  HRESULT Push(const void* data, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop, bool sync,
               bool preroll = false) {
    ComPtr<IMediaSample> s;
    HRESULT hr = alloc_->GetBuffer(s.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    if (length) std::memcpy(p, data, length);
    s->SetActualDataLength(static_cast<LONG>(length));
    s->SetTime(&start, &stop);
    s->SetSyncPoint(sync);
    s->SetPreroll(preroll);
    return mem_->Receive(s.get());
  }
  IMemInputPin* mem() { return mem_.get(); }

 private:
  ComPtr<IMemInputPin> mem_;
  ComPtr<IMemAllocator> alloc_;
};

struct Tag {
  uint8_t type;
  uint32_t time;
  std::vector<uint8_t> body;
};

inline std::vector<Tag> ReadTags(const std::vector<uint8_t>& file, std::string* error = nullptr) {
  std::vector<Tag> tags;
  vtl::zktmux::zkt::ZktReader r(file.data(), file.size());
  vtl::zktmux::zkt::FileHeaderInfo h;
  std::string err;
  if (!r.ReadHeader(&h, &err)) {
    if (error) *error = err;
    return tags;
  }
  vtl::zktmux::zkt::TagInfo t;
  while (r.Next(&t, &err)) tags.push_back({t.type, t.time_ms, std::vector<uint8_t>(t.body, t.body + t.data_size)});
  if (error) *error = err;
  return tags;
}

}  // namespace muxtest
