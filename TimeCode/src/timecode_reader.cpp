#include "timecode/timecode_reader.h"

#include <atomic>
#include <cstring>
#include <new>

#include "timecode/timecode_filter.h"

namespace quillet {
namespace {

// The library's one host callback, shared by every reader it makes: written by SetCallback
// on the host's setup thread, read for every sample on a capture streaming thread.
std::atomic<TimecodeReadCallback> g_callback{nullptr};

template <class I>
I* Query(IUnknown* object, REFIID iid) {
  I* p = nullptr;
  if (!object || FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&p)))) return nullptr;
  return p;
}

class TimecodeReader final : public ITimecodeReader {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_ITimecodeReader) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<ITimecodeReader*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
  ULONG Release() override {
    LONG n = refs_.load();
    do {
      if (n <= 0) return 0;  // already released: nothing to do
    } while (!refs_.compare_exchange_weak(n, n - 1));
    if (n - 1 > 0) return static_cast<ULONG>(n - 1);
    if (source_) source_->Release();
    delete this;
    return 0;
  }

  HRESULT SetSource(IUnknown* source) override {
    IAMTimecodeReader* reader = Query<IAMTimecodeReader>(source, IID_IAMTimecodeReader);
    if (!reader) return E_FAIL;
    reader->Release();
    source->AddRef();
    if (source_) source_->Release();
    source_ = source;
    return S_OK;
  }

  HRESULT GetCapability(int32_t query, int32_t* value) override {
    if (!value) return E_POINTER;
    *value = 0;
    if (!source_) return E_FAIL;
    switch (query) {
      case kTimecodeLine: {
        IAMTimecodeReader* reader = Query<IAMTimecodeReader>(source_, IID_IAMTimecodeReader);
        if (!reader) return E_FAIL;
        LONG line = 0;
        if (SUCCEEDED(reader->get_VITCLine(&line))) *value = line;
        reader->Release();
        return S_OK;
      }
      case kTimecodeDisplay: {
        IAMTimecodeDisplay* display = Query<IAMTimecodeDisplay>(source_, IID_IAMTimecodeDisplay);
        if (!display) return E_FAIL;
        display->Release();
        *value = 1;
        return S_OK;
      }
      case kTimecodePosition: {
        IAMTimecodeDisplay* display = Query<IAMTimecodeDisplay>(source_, IID_IAMTimecodeDisplay);
        if (!display) return E_FAIL;
        LONG where = 0;
        if (SUCCEEDED(display->GetTCDisplay(kDisplayPositionParam, &where))) *value = PositionCode(where);
        display->Release();
        return S_OK;
      }
      default:
        return E_FAIL;
    }
  }

  HRESULT SetParameter(int32_t which, int32_t value) override {
    if (!source_) return E_FAIL;
    switch (which) {
      case kTimecodeLine:
        line_ = value;
        return S_OK;
      case kTimecodeDisplay:
        display_ = value;
        return S_OK;
      case kTimecodePosition:
        row_bits_ = value & kTimecodeRowBits;
        column_bits_ = value & kTimecodeColumnBits;
        return S_OK;
      default:
        return E_FAIL;
    }
  }

  HRESULT InsertFilter(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter** out) override {
    if (!graph || !source || !out || !source_) return E_FAIL;
    *out = nullptr;
    graph->AddRef();
    source->AddRef();
    const HRESULT hr = Insert(graph, source, out);
    source->Release();
    graph->Release();
    return hr;
  }

  HRESULT SetCallback(TimecodeReadCallback callback) override {
    if (!callback) return E_FAIL;
    g_callback.store(callback);
    return S_OK;
  }

 private:
  // IAMTimecodeDisplay::GetTCDisplay: the display position.
  static constexpr LONG kDisplayPositionParam = 4525;

  ~TimecodeReader() = default;

  static HRESULT Insert(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter** out) {
    IAMTimecodeReader* reader = nullptr;
    HRESULT hr = source->QueryInterface(IID_IAMTimecodeReader, reinterpret_cast<void**>(&reader));
    if (FAILED(hr)) return hr;
    IBaseFilter* filter = nullptr;
    hr = CreateTimecodeReaderFilter(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    if (FAILED(hr)) {
      reader->Release();
      return hr;
    }
    ITimecodeReaderFilter* control = nullptr;
    hr = filter->QueryInterface(IID_ITimecodeReaderFilter, reinterpret_cast<void**>(&control));
    if (SUCCEEDED(hr)) {
      hr = control->SetTimecodeSource(reader);  // takes over the reference
      if (FAILED(hr)) reader->Release();
      reader = nullptr;
      if (SUCCEEDED(hr)) hr = control->SetTimecodeCallback(&FormatTimecode);
      control->Release();
    }
    if (reader) reader->Release();
    if (FAILED(hr)) {
      filter->Release();
      return hr;
    }
    graph->AddFilter(filter, L"Timecode Reader");
    IPin* from = nullptr;
    IPin* to = nullptr;
    hr = source->FindPin(L"1", &from);
    if (SUCCEEDED(hr)) hr = filter->FindPin(L"Input2", &to);
    if (SUCCEEDED(hr)) hr = graph->Connect(from, to);
    if (from) from->Release();
    if (to) to->Release();
    if (FAILED(hr)) {
      graph->RemoveFilter(filter);
      filter->Release();
      return hr;
    }
    *out = filter;
    return S_OK;
  }

  std::atomic<LONG> refs_{1};
  IUnknown* source_ = nullptr;
  int32_t line_ = 0;
  int32_t display_ = 0;
  int32_t row_bits_ = 0;
  int32_t column_bits_ = 0;
};

}  // namespace

HRESULT CreateTimecodeReader(REFIID iid, void** out) {
  if (iid != IID_IUnknown && iid != IID_ITimecodeReader) {
    if (out) *out = nullptr;
    return E_INVALIDARG;
  }
  auto* reader = new (std::nothrow) TimecodeReader;
  if (!reader) return E_OUTOFMEMORY;
  const HRESULT hr = reader->QueryInterface(iid, out);
  reader->Release();
  return hr;
}

HRESULT PrepareInstance(const GUID* key, const GUID* iid, void** out) {
  static constexpr BYTE kZero[sizeof(GUID)] = {};
  if (key && iid && std::memcmp(key, kZero, sizeof kZero) == 0) CreateTimecodeReader(*iid, out);
  return S_OK;
}

void TimecodeText(const BYTE* d, char (&text)[kTimecodeTextSize]) {
  auto digit = [](BYTE nibble, BYTE mask) { return static_cast<char>('0' + (nibble & mask)); };
  text[0] = digit(d[7], 0x3);
  text[1] = digit(d[6], 0xF);
  text[2] = ':';
  text[3] = digit(d[5], 0x7);
  text[4] = digit(d[4], 0xF);
  text[5] = ':';
  text[6] = digit(d[3], 0x7);
  text[7] = digit(d[2], 0xF);
  text[8] = ':';
  text[9] = digit(d[1], 0x3);
  text[10] = digit(d[0], 0xF);
  text[11] = '\0';
}

int32_t FormatTimecode(const int64_t* start, const BYTE* digits) {
  const TimecodeReadCallback callback = g_callback.load();
  if (!callback || !digits) return 0;
  char text[kTimecodeTextSize];
  TimecodeText(digits, text);
  return callback(start, text);
}

int32_t PositionCode(LONG display) {
  int32_t code = 0;
  if (display & 0x0004)
    code = kTimecodeRowBottom;
  else if (display & 0x0002)
    code = kTimecodeRowMiddle;
  else if (display & 0x0001)
    code = kTimecodeRowTop;
  if (display & 0x0100)
    code |= kTimecodeColumnLeft;
  else if (display & 0x0200)
    code |= kTimecodeColumnCenter;
  else if (display & 0x0400)
    code |= kTimecodeColumnRight;
  return code;
}

}  // namespace quillet
