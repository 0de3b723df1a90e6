/*
 * Answers a host's questions about a capture device's timecode and puts the timecode filter behind
 * a source filter in the host's graph. SetSource has to succeed first: GetCapability, SetParameter
 * and InsertFilter fail until a source is held. Once inserted, the filter works without the reader
 * object: for a sample whose timecode and start time could be read it calls FormatTimecode, which
 * turns the digits into text and hands it to the host callback. That callback sits in one
 * library-wide slot, so it outlives the reader that set it.
 */
#include "timecode/timecode_reader.h"

#include <atomic>
#include <cstring>
#include <new>

#include "timecode/timecode_filter.h"

namespace vtl::timecode {
namespace {

// The library's one host callback, shared by every reader it makes: written by SetCallback
// on the host's setup thread, read for every sample on a capture streaming thread.
std::atomic<TimecodeReadCallback> g_callback{nullptr};

// Null for a null object or a refused interface, so callers need only one test. On success the
// returned pointer owns the reference that QueryInterface added.
template <class I>
ComPtr<I> Query(IUnknown* object, REFIID iid) {
  ComPtr<I> p;
  if (!object || FAILED(object->QueryInterface(iid, p.put_void()))) return nullptr;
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
    // The count is lowered by compare-and-swap so that it never goes below zero. A failed exchange
    // reloads n and the check for zero runs again; only the call that takes the count from 1 to 0
    // reaches the delete.
    LONG n = refs_.load();
    do {
      if (n <= 0) return 0;  // already released: nothing to do
    } while (!refs_.compare_exchange_weak(n, n - 1));
    if (n - 1 > 0) return static_cast<ULONG>(n - 1);
    delete this;
    return 0;
  }

  HRESULT SetSource(IUnknown* source) override {
    // The query is only a probe, and its reference is dropped at once. What is kept is the plain
    // IUnknown, because GetCapability later asks it for two different interfaces. A refused source
    // leaves the earlier one in place.
    if (!Query<IAMTimecodeReader>(source, IID_IAMTimecodeReader)) return E_FAIL;
    source_ = ComPtr<IUnknown>(source);
    return S_OK;
  }

  HRESULT GetCapability(int32_t query, int32_t* value) override {
    if (!value) return E_POINTER;
    *value = 0;
    if (!source_) return E_FAIL;
    switch (query) {
      case kTimecodeLine: {
        const auto reader = Query<IAMTimecodeReader>(source_.get(), IID_IAMTimecodeReader);
        if (!reader) return E_FAIL;
        LONG line = 0;
        // A device that has the interface but fails the call still gives S_OK, with the 0 written
        // above; E_FAIL is kept for a missing source, a missing interface or an unknown query.
        if (SUCCEEDED(reader->get_VITCLine(&line))) *value = line;
        return S_OK;
      }
      case kTimecodeDisplay: {
        if (!Query<IAMTimecodeDisplay>(source_.get(), IID_IAMTimecodeDisplay)) return E_FAIL;
        *value = 1;
        return S_OK;
      }
      case kTimecodePosition: {
        const auto display = Query<IAMTimecodeDisplay>(source_.get(), IID_IAMTimecodeDisplay);
        if (!display) return E_FAIL;
        LONG where = 0;
        if (SUCCEEDED(display->GetTCDisplay(kDisplayPositionParam, &where))) *value = PositionCode(where);
        return S_OK;
      }
      default: return E_FAIL;
    }
  }

  HRESULT SetParameter(int32_t which, int32_t value) override {
    if (!source_) return E_FAIL;
    switch (which) {
      case kTimecodeLine: line_ = value; return S_OK;
      case kTimecodeDisplay: display_ = value; return S_OK;
      case kTimecodePosition:
        row_bits_ = value & kTimecodeRowBits;
        column_bits_ = value & kTimecodeColumnBits;
        return S_OK;
      default: return E_FAIL;
    }
  }

  HRESULT InsertFilter(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter** out) override {
    // The reader's own source_ only has to be set here. The timecode interface the filter will use
    // is asked of the source argument, in Insert.
    if (!graph || !source || !out || !source_) return E_FAIL;
    *out = nullptr;
    // Both are held for the whole insertion, whatever the graph does with them meanwhile.
    const ComPtr<IGraphBuilder> held_graph(graph);
    const ComPtr<IBaseFilter> held_source(source);
    return Insert(graph, source, out);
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
    ComPtr<IAMTimecodeReader> reader;
    HRESULT hr = source->QueryInterface(IID_IAMTimecodeReader, reader.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IBaseFilter> filter;
    hr = CreateTimecodeReaderFilter(nullptr, IID_IBaseFilter, filter.put_void());
    if (FAILED(hr)) return hr;
    {
      ComPtr<ITimecodeReaderFilter> control;
      hr = filter->QueryInterface(IID_ITimecodeReaderFilter, control.put_void());
      if (SUCCEEDED(hr)) {
        hr = control->SetTimecodeSource(reader.get());
        // SetTimecodeSource attaches the pointer without adding a reference, so the local one must
        // let go of it; otherwise the same reference would be released twice. After a failure it
        // stays here and is released below.
        if (SUCCEEDED(hr)) (void)reader.detach();  // the filter took over the reference
        if (SUCCEEDED(hr)) hr = control->SetTimecodeCallback(&FormatTimecode);
      }
    }
    reader = nullptr;
    if (FAILED(hr)) return hr;
    // The filter joins the graph before its pins are connected, since a graph connects only pins
    // of filters it holds. If finding or connecting the pins fails, it is taken out again.
    graph->AddFilter(filter.get(), L"Timecode Reader");
    {
      // The inner scope gives both pin references back before the filter may be removed from the
      // graph.
      ComPtr<IPin> from;
      ComPtr<IPin> to;
      hr = source->FindPin(L"1", from.put());
      if (SUCCEEDED(hr)) hr = filter->FindPin(L"Input2", to.put());
      if (SUCCEEDED(hr)) hr = graph->Connect(from.get(), to.get());
    }
    if (FAILED(hr)) {
      graph->RemoveFilter(filter.get());
      return hr;
    }
    *out = filter.detach();
    return S_OK;
  }

  std::atomic<LONG> refs_{1};
  ComPtr<IUnknown> source_;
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
  // The object starts with a count of 1, which this pointer adopts without adding to it.
  // QueryInterface raises it to 2 and leaving the function brings it back to 1, the caller's. If
  // the query fails, the same release destroys the object.
  const ComPtr<TimecodeReader> reader(new (std::nothrow) TimecodeReader, false);  // made with one reference
  if (!reader) return E_OUTOFMEMORY;
  return reader->QueryInterface(iid, out);
}

HRESULT PrepareInstance(const GUID* key, const GUID* iid, void** out) {
  static constexpr BYTE kZero[sizeof(GUID)] = {};
  // The result of the creation is dropped, so the S_OK below does not tell whether a reader was
  // made.
  if (key && iid && std::memcmp(key, kZero, sizeof kZero) == 0) CreateTimecodeReader(*iid, out);
  return S_OK;
}

void TimecodeText(const BYTE* d, char (&text)[kTimecodeTextSize]) {
  // Hours, minutes, seconds and frames, each from its tens digit (masked to the bits the
  // field's tens have) and its units digit.
  static constexpr BYTE kTensMask[4] = {0x3, 0x7, 0x7, 0x3};
  for (int field = 0; field < 4; ++field) {
    // The tens digits are d[7], d[5], d[3] and d[1], each with its units digit one below. The word
    // 0x23595924 gives d[7]=2 and d[6]=3 for the hours, and the whole text is "23:59:59:24".
    const int tens = 7 - 2 * field;
    text[3 * field] = static_cast<char>('0' + (d[tens] & kTensMask[field]));
    text[3 * field + 1] = static_cast<char>('0' + (d[tens - 1] & 0xF));
    if (field < 3) text[3 * field + 2] = ':';
  }
  text[kTimecodeTextLength] = '\0';
}

int32_t FormatTimecode(const int64_t* start, const BYTE* digits) {
  const TimecodeReadCallback callback = g_callback.load();
  if (!callback || !digits) return 0;
  // The text lives on this stack frame, so the host callback may use the pointer only until it
  // returns.
  char text[kTimecodeTextSize];
  TimecodeText(digits, text);
  return callback(start, text);
}

int32_t PositionCode(LONG display) {
  // The first bit set, in table order, gives the row; likewise the column.
  struct Bit {
    LONG display;
    int32_t code;
  };
  // Table order settles a value with several row bits: 0x0005 has the bits for top and bottom and
  // gives bottom, which is listed first. A value of 0x0104 gives bottom combined with left; a
  // group with no bit set adds 0.
  static constexpr Bit kRows[] = {
      {0x0004, kTimecodeRowBottom}, {0x0002, kTimecodeRowMiddle}, {0x0001, kTimecodeRowTop}};
  static constexpr Bit kColumns[] = {
      {0x0100, kTimecodeColumnLeft}, {0x0200, kTimecodeColumnCenter}, {0x0400, kTimecodeColumnRight}};
  auto first = [display](const Bit(&bits)[3]) {
    for (const Bit& b : bits)
      if (display & b.display) return b.code;
    return int32_t{0};
  };
  return first(kRows) | first(kColumns);
}

}  // namespace vtl::timecode
