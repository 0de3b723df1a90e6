// A graph that forwards every call to one of the platform's graphs, for tests that change the
// few answers they are about (a run that does not settle, a filter that refuses removal), where
// the platform's own graph never gives them.
#pragma once

#include <atomic>
#include <utility>

#include "dshow/dshow.h"

namespace vtl::engine::testing {

// Stands in front of a real graph and passes filter, pin and run calls on to it, so a test
// subclass overrides just the methods whose answers it wants to change. Building calls go through
// the wrapped IGraphBuilder and run calls through the IMediaControl that the constructor obtains
// from it. QueryInterface decides which calls can be intercepted: interfaces it does not answer
// itself come from the inner graph, and calls through those pointers bypass the overrides. The
// object is reference counted and deletes itself on the last Release.
class ForwardingGraph : public IGraphBuilder, public IMediaControl {
 public:
  // Needs a non-null graph that supports IMediaControl, since the run methods use control_
  // directly.
  explicit ForwardingGraph(ComPtr<IGraphBuilder> inner) : inner_(std::move(inner)) {
    inner_->QueryInterface(IID_IMediaControl, control_.put_void());
  }
  ForwardingGraph(const ForwardingGraph&) = delete;
  ForwardingGraph& operator=(const ForwardingGraph&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Both bases derive from IUnknown, so a plain conversion would be ambiguous. Answering
    // IUnknown through the IGraphBuilder base each time gives the object one COM identity.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph || riid == IID_IGraphBuilder) {
      *ppv = static_cast<IGraphBuilder*>(this);
    } else if (riid == IID_IMediaControl && answers_control()) {
      *ppv = static_cast<IMediaControl*>(this);
    } else {
      // Also reached for IMediaControl when answers_control() is false. The inner graph counts the
      // reference it hands out, so this object's count stays as it is.
      return inner_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ is gone once the object has been deleted.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT AddFilter(IBaseFilter* f, LPCWSTR name) override { return inner_->AddFilter(f, name); }
  HRESULT RemoveFilter(IBaseFilter* f) override { return inner_->RemoveFilter(f); }
  HRESULT EnumFilters(IEnumFilters** out) override { return inner_->EnumFilters(out); }
  HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** f) override { return inner_->FindFilterByName(name, f); }
  HRESULT ConnectDirect(IPin* o, IPin* i, const AM_MEDIA_TYPE* mt) override { return inner_->ConnectDirect(o, i, mt); }
  HRESULT Reconnect(IPin* p) override { return inner_->Reconnect(p); }
  HRESULT Disconnect(IPin* p) override { return inner_->Disconnect(p); }
  HRESULT SetDefaultSyncSource() override { return inner_->SetDefaultSyncSource(); }
  HRESULT Connect(IPin* o, IPin* i) override { return inner_->Connect(o, i); }
  HRESULT Render(IPin* o) override { return inner_->Render(o); }
  HRESULT RenderFile(LPCWSTR f, LPCWSTR l) override { return inner_->RenderFile(f, l); }
  HRESULT AddSourceFilter(LPCWSTR f, LPCWSTR n, IBaseFilter** out) override {
    return inner_->AddSourceFilter(f, n, out);
  }
  HRESULT SetLogFile(DWORD_PTR f) override { return inner_->SetLogFile(f); }
  HRESULT Abort() override { return inner_->Abort(); }
  HRESULT ShouldOperationContinue() override { return inner_->ShouldOperationContinue(); }

  // The IDispatch part of IMediaControl is not forwarded, so callers must use the interface's
  // methods directly rather than invoke them by name.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT Run() override { return control_->Run(); }
  HRESULT Pause() override { return control_->Pause(); }
  HRESULT Stop() override { return control_->Stop(); }
  HRESULT GetState(LONG timeout_ms, OAFilterState* state) override { return control_->GetState(timeout_ms, state); }
  HRESULT RenderFile(BSTR f) override { return control_->RenderFile(f); }
  HRESULT AddSourceFilter(BSTR f, IDispatch** out) override { return control_->AddSourceFilter(f, out); }
  HRESULT get_FilterCollection(IDispatch** out) override { return control_->get_FilterCollection(out); }
  HRESULT get_RegFilterCollection(IDispatch** out) override { return control_->get_RegFilterCollection(out); }
  HRESULT StopWhenReady() override { return control_->StopWhenReady(); }

 protected:
  // Protected, so outside code has to use Release; virtual, so the delete there also destroys a
  // subclass.
  virtual ~ForwardingGraph() = default;
  // Whether the graph's IMediaControl is this object's (else the platform graph's own).
  virtual bool answers_control() const { return true; }

  ComPtr<IGraphBuilder> inner_;
  ComPtr<IMediaControl> control_;

 private:
  // Starts at one: the creator already owns a reference and must release it or hand it to a smart
  // pointer without another AddRef.
  std::atomic<ULONG> refs_{1};
};

}  // namespace vtl::engine::testing
