// The reference count and identity of the platform's plain (not aggregated) objects: the
// count starts at one, the creator's, and the object deletes itself at zero. QueryInterface
// answers IUnknown and the object's interface; an object with more interfaces overrides it,
// or counts on RefCounted and answers QueryInterface itself.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "dshow/interfaces.h"

namespace vtl::dshow {

// The reference count alone, over any set of interfaces: for an object that answers
// QueryInterface itself (the graph manager with its many interfaces).
template <class... Interfaces>
class RefCounted : public Interfaces... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Virtual in its own right (Release deletes through this class): not every interface's is.
  virtual ~RefCounted() = default;  // NOLINT(modernize-use-override)
  ULONG references() const { return refs_.load(); }

 private:
  std::atomic<ULONG> refs_{1};
};

template <class I, const IID& kIid>
class ComObject : public RefCounted<I> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == kIid) {
      *ppv = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
};

// The class-registry creator of an object that cannot be aggregated: the object starts with one
// reference, the creator's, which is dropped once the asked interface is handed out.
template <class T, class... Args>
HRESULT CreatePlainObject(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<T> obj(new (std::nothrow) T(std::forward<Args>(args)...), false);
  if (!obj) return E_OUTOFMEMORY;
  return obj->QueryInterface(riid, ppv);
}

}  // namespace vtl::dshow
