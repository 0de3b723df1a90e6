/*
 * Exercises the class registry and the per-thread initialise count with a small reference-counted
 * object. Thing answers only to IID_IUnknown, and CreateThing is the factory that CoCreateInstance
 * finds once it is registered.
 */
#include <gtest/gtest.h>

#include "win/com.h"

namespace {
VTL_DEFINE_GUID(CLSID_TestThing, 0x12345678, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, 8);

struct Thing : IUnknown {
  // The creator holds the first reference, so the object is not deleted before QueryInterface has
  // run.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG r = --refs;
    if (r == 0) delete this;
    return r;
  }
  virtual ~Thing() = default;
};

HRESULT CreateThing(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* t = new Thing;
  HRESULT hr = t->QueryInterface(riid, ppv);
  // Drops the creator's reference. After a successful query the caller's is the one left, hence
  // refs == 1 below; after a failed one the count reaches 0 and the object is deleted.
  t->Release();
  return hr;
}
}  // namespace

TEST(Com, CreateInstanceOverRegistry) {
  // Starts non-null to show that a failed create clears the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(CoRegisterClass(CLSID_TestThing, &CreateThing));
  ComPtr<IUnknown> u;
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC, IID_IUnknown, u.put_void()), S_OK);
  EXPECT_EQ(static_cast<Thing*>(u.get())->refs, 1u);
  ComPtr<IUnknown> copy = u;
  EXPECT_EQ(static_cast<Thing*>(u.get())->refs, 2u);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC, CLSID_TestThing, u.put_void()), E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC, IID_IUnknown, nullptr), E_POINTER);
  CoUnregisterClass(CLSID_TestThing);
}

TEST(Com, InitialiseIsAPerThreadCounter) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeCount(), 2);
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // an extra call must not underflow
  EXPECT_EQ(CoInitializeCount(), 0);
}
