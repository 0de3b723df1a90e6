// The answers of a filter's and a pin's identity queries (QueryPinInfo, QueryId,
// QueryFilterInfo, QueryInterface over a table), of their property pages (GetPages) and the
// frame of a memory input pin's calls (GetAllocator, ReceiveMultiple), shared by every
// filter family. Locking stays with the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <initializer_list>
#include <string>

#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "dshow/ole.h"
#include "dshow/types.h"

namespace vtl::dshow {

// Copies a name into a fixed array of cap characters, cut to fit and always terminated.
inline void CopyName(WCHAR* dst, size_t cap, const std::wstring& src) {
  size_t n = std::min(src.size(), cap - 1);
  std::wmemcpy(dst, src.data(), n);
  dst[n] = 0;
}

// The pin's filter (counted), direction and name.
inline HRESULT FillPinInfo(PIN_INFO* info, IBaseFilter* filter, PIN_DIRECTION dir, const std::wstring& name) {
  if (!info) return E_POINTER;
  info->pFilter = filter;
  if (filter) filter->AddRef();
  info->dir = dir;
  CopyName(info->achName, MAX_PIN_NAME, name);
  return S_OK;
}

// The filter's name in the graph and the graph (counted, null outside a graph).
inline HRESULT FillFilterInfo(FILTER_INFO* info, const std::wstring& name, IFilterGraph* graph) {
  if (!info) return E_POINTER;
  CopyName(info->achName, MAX_FILTER_NAME, name);
  info->pGraph = graph;
  if (graph) graph->AddRef();
  return S_OK;
}

// The pin's id in task memory, for the caller to free.
inline HRESULT CopyPinId(LPWSTR* id, const std::wstring& name) {
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  std::wmemcpy(*id, name.c_str(), name.size() + 1);
  return S_OK;
}

// The object's COM identity (its IUnknown), for comparing two pointers to it; the pointer
// itself when it answers no IUnknown.
inline IUnknown* ComIdentity(IUnknown* p) {
  ComPtr<IUnknown> u;  // only the address is compared, so the reference goes at once
  if (p && SUCCEEDED(p->QueryInterface(IID_IUnknown, u.put_void())) && u) return u.get();
  return p;
}

// Whether the pin is a null renderer's: what reaches it is thrown away unseen, so a filter
// feeding it need not compute its samples at all (a headless session's previews end there).
inline bool IsDiscardingPin(IPin* pin) {
  PIN_INFO info{};
  if (!pin || FAILED(pin->QueryPinInfo(&info)) || !info.pFilter) return false;
  CLSID clsid{};
  const bool discards = SUCCEEDED(info.pFilter->GetClassID(&clsid)) && clsid == CLSID_NullRenderer;
  info.pFilter->Release();
  return discards;
}

// QueryInternalConnections of a pin joined inside its filter to one other pin (or to none:
// a null pin answers no pins).
inline HRESULT AnswerOnePin(IPin* pin, IPin** pins, ULONG* count) {
  if (!count) return E_POINTER;
  if (*count == 0) return S_FALSE;
  if (!pins) {
    *count = 0;
    return E_POINTER;
  }
  if (!pin) {
    *count = 0;
    return S_OK;
  }
  pins[0] = pin;
  pins[0]->AddRef();
  *count = 1;
  return S_OK;
}

// ReceiveConnection on a pin already connected: E_NOTIMPL when its own peer offers the
// connection again, else VFW_E_ALREADY_CONNECTED.
inline HRESULT AlreadyConnectedAnswer(IUnknown* connector, IUnknown* peer) {
  return ComIdentity(connector) == ComIdentity(peer) ? E_NOTIMPL : VFW_E_ALREADY_CONNECTED;
}

// GetPages: the pages' class ids in task memory, for the caller to free.
inline HRESULT FillPages(CAUUID* pages, std::initializer_list<CLSID> ids) {
  if (!pages) return E_POINTER;
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(ids.size() * sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = static_cast<ULONG>(ids.size());
  std::copy(ids.begin(), ids.end(), pages->pElems);
  return S_OK;
}

// One row of an object's interface table: an interface id and the pointer answered for it.
struct InterfaceRow {
  const IID& iid;
  void* pointer;
};

// QueryInterface over a table: the first row whose id matches is answered, with a reference
// taken through `self` (the object's own count, which may be its owner's); no match answers
// E_NOINTERFACE with a null pointer.
inline HRESULT AnswerInterface(IUnknown* self, REFIID riid, void** ppv, std::initializer_list<InterfaceRow> rows) {
  if (!ppv) return E_POINTER;
  for (const InterfaceRow& row : rows) {
    if (riid == row.iid) {
      *ppv = row.pointer;
      self->AddRef();
      return S_OK;
    }
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// GetAllocator of a pin that offers its own allocator: one reference for the caller.
inline HRESULT OfferAllocator(IMemAllocator* own, IMemAllocator** out) {
  if (!out) return E_POINTER;
  *out = own;
  own->AddRef();
  return S_OK;
}

// What a family's ReceiveMultiple answers for a null array of samples.
enum class NullBatch {
  kEmptyWhenUncounted,  // accepted as an empty batch when the count is 0, else E_POINTER
  kRefused,             // E_POINTER, with the processed count set to 0
  kRefusedFirst,        // E_POINTER before the processed count is touched
};

// How a family's ReceiveMultiple frames the batch: the answer to a null array, and which
// answer of Receive ends it.
struct BatchAnswers {
  NullBatch null_batch;
  bool stop_on_failure_only;  // true: only a failure ends the batch; else anything but S_OK
};

// The usual frame: an empty batch may come without an array, anything but S_OK ends it.
inline constexpr BatchAnswers kPlainBatch{NullBatch::kEmptyWhenUncounted, false};

// ReceiveMultiple as Receive of each sample in turn: `processed` counts the samples taken
// before the one whose answer ended the batch, and that answer is returned (S_OK when none did).
template <class ReceiveOne>
HRESULT ReceiveEach(IMediaSample** samples, LONG count, LONG* processed, BatchAnswers answers, ReceiveOne receive) {
  if (!processed || (!samples && answers.null_batch == NullBatch::kRefusedFirst)) return E_POINTER;
  *processed = 0;
  if (!samples && (count > 0 || answers.null_batch != NullBatch::kEmptyWhenUncounted)) return E_POINTER;
  for (LONG i = 0; i < count; ++i) {
    const HRESULT hr = receive(samples[i]);
    if (answers.stop_on_failure_only ? FAILED(hr) : hr != S_OK) return hr;
    ++*processed;
  }
  return S_OK;
}

}  // namespace vtl::dshow
