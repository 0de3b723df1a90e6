// The IStream a test's stream starts from: a test writes only the members its code under test
// calls (Write, and Read, Seek or SetSize where it needs them); the rest answer as a plain
// stream with nothing to offer would.
#pragma once

#include "dshow/ole.h"

namespace vtl::dshow_testing {

// Every IStream member but IUnknown: reading, seeking and sizing are not implemented until a
// test's stream says otherwise, Commit and Revert have nothing to do, the rest are refused.
class StreamMembers : public IStream {
 public:
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 protected:
  virtual ~StreamMembers() = default;
};

// A stream the test owns (on its stack or as a member): no other interface to hand out and no
// reference counting.
class StreamStub : public StreamMembers {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

}  // namespace vtl::dshow_testing
