// The capture graph builder: finds pins by direction, category and media type, finds
// interfaces on a filter, its pins and its neighbours, and connects a source to a renderer.
#include <deque>
#include <set>

#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

// Answers capture-graph queries by walking pins and their connections. A null category or type
// matches every pin, and FindPin combines these tests to pick one pin. RenderStream uses FindPin
// to get a free output and ConnectToFilter to join it to the next filter, while FindInterface
// leaves the neighbours to Search. The one piece of shared state is the graph pointer, guarded by
// m_; it has to be set by SetFiltergraph or made by GetFiltergraph before RenderStream can work.
bool PinHasCategory(IPin* pin, const GUID* category) {
  if (!category) return true;
  ComPtr<IKsPropertySet> ks;
  if (FAILED(pin->QueryInterface(IID_IKsPropertySet, ks.put_void())) || !ks) return false;
  GUID cat{};
  DWORD returned = 0;
  if (FAILED(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, sizeof(cat), &returned))) return false;
  // A pin that returns fewer bytes than a GUID does not match, whatever was written to cat.
  return returned >= sizeof(GUID) && cat == *category;
}

// On a connected pin the type of the connection alone decides. Otherwise the pin is judged by the
// types it offers, where one match is enough.
bool PinHasMajorType(IPin* pin, const GUID* type) {
  if (!type) return true;
  AM_MEDIA_TYPE mt{};
  if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
    bool ok = mt.majortype == *type;
    // This struct is on the stack, so just its contents are freed; the enumerator below hands out
    // allocated structs, which DeleteMediaType frees whole.
    FreeMediaType(mt);
    return ok;
  }
  ComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(types.put())) || !types) return false;
  AM_MEDIA_TYPE* t = nullptr;
  ULONG got = 0;
  while (types->Next(1, &t, &got) == S_OK && got == 1) {
    bool ok = t->majortype == *type;
    DeleteMediaType(t);
    if (ok) return true;
  }
  return false;
}

bool IsConnected(IPin* pin) {
  ComPtr<IPin> peer;
  return SUCCEEDED(pin->ConnectedTo(peer.put())) && peer;
}

// These two values arrive in the category parameter but name a direction, so they must not be
// compared with a pin's own category.
bool IsSearchDirection(const GUID* category) {
  return category && (*category == LOOK_UPSTREAM_ONLY || *category == LOOK_DOWNSTREAM_ONLY);
}

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2, IID_ICaptureGraphBuilder2> {
 public:
  HRESULT SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    ScopedLock l(m_);
    // The graph can be set once. This also refuses a graph after GetFiltergraph has made its own.
    if (graph_) return E_UNEXPECTED;
    graph_ = ComPtr<IGraphBuilder>(graph);
    return S_OK;
  }

  // Creates the graph on first use with m_ held, so two callers at once get the same one. The
  // caller receives its own reference.
  HRESULT GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    ScopedLock l(m_);
    if (!graph_) {
      HRESULT hr = CreateFilterGraph(nullptr, IID_IGraphBuilder, graph_.put_void());
      if (FAILED(hr)) {
        *graph = nullptr;
        return hr;
      }
    }
    *graph = graph_.get();
    (*graph)->AddRef();
    return S_OK;
  }

  HRESULT SetOutputFileName(const GUID*, LPCOLESTR, IBaseFilter** mux, IFileSinkFilter** sink) override {
    if (mux) *mux = nullptr;
    if (sink) *sink = nullptr;
    return E_NOTIMPL;
  }

  // The filter and its pins come first, then the upstream neighbours, then the downstream ones;
  // the first success ends the search. With a LOOK_ direction the filter and its own pins are
  // skipped and one side is searched. Category and type narrow just the filter's own pins, not the
  // neighbours.
  HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!filter) return E_POINTER;
    const bool up_only = category && *category == LOOK_UPSTREAM_ONLY;
    const bool down_only = category && *category == LOOK_DOWNSTREAM_ONLY;
    const GUID* pin_category = IsSearchDirection(category) ? nullptr : category;

    if (!up_only && !down_only) {
      if (SUCCEEDED(filter->QueryInterface(riid, ppv))) return S_OK;
      for (auto& p : PinsOf(filter)) {
        if (!PinHasCategory(p.get(), pin_category) || !PinHasMajorType(p.get(), type)) continue;
        if (SUCCEEDED(p->QueryInterface(riid, ppv))) return S_OK;
      }
    }
    if (!down_only && Search(filter, PINDIR_INPUT, riid, ppv)) return S_OK;
    if (!up_only && Search(filter, PINDIR_OUTPUT, riid, ppv)) return S_OK;
    return E_NOINTERFACE;
  }

  // Connects by way of the compressor if there is one. With a compressor and no renderer it stops
  // at the compressor's input; with neither there is nothing to connect to.
  HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                       IBaseFilter* renderer) override {
    if (!source) return E_POINTER;
    ComPtr<IGraphBuilder> graph;
    {
      // Takes a reference under the lock and then lets the lock go, so the pin searches and
      // connections below run without m_ held.
      ScopedLock l(m_);
      graph = graph_;
    }
    if (!graph) return E_UNEXPECTED;
    if (!compressor && !renderer) return E_INVALIDARG;

    ComPtr<IPin> out;
    HRESULT hr = FindPin(source, PINDIR_OUTPUT, category, type, TRUE, 0, out.put());
    if (FAILED(hr) || !out) return FAILED(hr) ? hr : E_FAIL;

    if (compressor) {
      hr = ConnectToFilter(graph.get(), out.get(), compressor);
      if (FAILED(hr)) return hr;
      if (!renderer) return S_OK;
      // From here the compressor's output takes the place of the source's, so the final connect is
      // the same in both cases.
      out = nullptr;
      hr = FindPin(compressor, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, out.put());
      if (FAILED(hr) || !out) return FAILED(hr) ? hr : E_FAIL;
    }
    return ConnectToFilter(graph.get(), out.get(), renderer);
  }

  HRESULT ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*, REFERENCE_TIME*, WORD, WORD) override {
    return E_NOTIMPL;
  }
  HRESULT AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
  HRESULT CopyCaptureFile(LPOLESTR, LPOLESTR, int32_t, IAMCopyCaptureFileProgress*) override { return E_NOTIMPL; }

  // The index counts from zero over the pins that pass all the tests, not over all pins. With
  // unconnected set and matching outputs A (connected), B and C, index 0 gives B and index 1 gives
  // C. The caller owns the returned reference.
  HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected,
                  int32_t index, IPin** pin) override {
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!source) return E_POINTER;
    if (index < 0) return E_INVALIDARG;
    auto matches = [&](IPin* p) {
      return DirectionOf(p) == dir && PinHasCategory(p, category) && PinHasMajorType(p, type) &&
             (!unconnected || !IsConnected(p));
    };
    ComPtr<IPin> as_pin;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, as_pin.put_void())) && as_pin) {
      // A source that is itself a pin is the only candidate, so an index above 0 fails.
      if (index == 0 && matches(as_pin.get())) {
        *pin = as_pin.detach();
        return S_OK;
      }
      return E_FAIL;
    }
    ComPtr<IBaseFilter> filter;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, filter.put_void())) || !filter) return E_NOINTERFACE;
    int32_t n = 0;
    for (auto& p : PinsOf(filter.get())) {
      if (!matches(p.get())) continue;
      if (n++ == index) {
        *pin = p.detach();
        return S_OK;
      }
    }
    return E_FAIL;
  }

 private:
  ~CaptureGraphBuilder() override = default;

  // Breadth-first search over the neighbours reached through pins of the given direction.
  bool Search(IBaseFilter* start, PIN_DIRECTION dir, REFIID riid, void** ppv) {
    // Each filter is queued at most once, so loops and rejoining branches come to an end. The
    // start filter is marked at once, so a loop does not bring it back as a neighbour.
    std::set<IBaseFilter*> seen{start};
    std::deque<ComPtr<IBaseFilter>> queue{ComPtr<IBaseFilter>(start)};
    while (!queue.empty()) {
      ComPtr<IBaseFilter> f = queue.front();
      queue.pop_front();
      for (auto& p : PinsOf(f.get())) {
        if (DirectionOf(p.get()) != dir) continue;
        ComPtr<IPin> peer;
        if (FAILED(p->ConnectedTo(peer.put())) || !peer) continue;
        // The order is the connected pin, its filter, then the pins of that filter in either
        // direction. The pin is queried before the seen check, so a second connection into a known
        // filter still gets its own pin tried.
        if (SUCCEEDED(peer->QueryInterface(riid, ppv))) return true;
        ComPtr<IBaseFilter> next = OwnerOf(peer.get());
        if (!next || !seen.insert(next.get()).second) continue;
        if (SUCCEEDED(next->QueryInterface(riid, ppv))) return true;
        for (auto& np : PinsOf(next.get()))
          if (SUCCEEDED(np->QueryInterface(riid, ppv))) return true;
        queue.push_back(next);
      }
    }
    return false;
  }

  HRESULT ConnectToFilter(IGraphBuilder* graph, IPin* out, IBaseFilter* target) {
    // Stays the answer if the target has no free input pin; otherwise the error of the last failed
    // attempt is returned.
    HRESULT last = VFW_E_NOT_FOUND;
    for (auto& in : PinsOf(target)) {
      if (DirectionOf(in.get()) != PINDIR_INPUT || IsConnected(in.get())) continue;
      last = graph->Connect(out, in.get());
      if (SUCCEEDED(last)) return last;
    }
    return last;
  }

  std::mutex m_;
  ComPtr<IGraphBuilder> graph_;
};

}  // namespace

HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<CaptureGraphBuilder>(outer, riid, ppv);
}

}  // namespace vtl::dshow
