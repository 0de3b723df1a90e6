// A timecode source for the plug-in's tests: answers IAMTimecodeReader with the word the test
// sets, counts its reads; owned by the test (Release does not free it).
#pragma once

#include <atomic>

#include "dshow/dshow.h"
#include "timecode/timecode_filter.h"

namespace quiltest {

// A timecode source whose word the test sets; counts its reads.
class FakeTimecodeSource : public IAMTimecodeReader {
 public:
  std::atomic<LONG> refs{1};
  DWORD word = 0;
  HRESULT answer = S_OK;
  int reads = 0;
  LONG line = 16;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IAMTimecodeReader) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *ppv = static_cast<IAMTimecodeReader*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // owned by the test
  HRESULT GetTCRMode(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT SetTCRMode(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT put_VITCLine(LONG) override { return E_NOTIMPL; }
  HRESULT get_VITCLine(LONG* l) override {
    *l = line;
    return S_OK;
  }
  HRESULT GetTimecode(TIMECODE_SAMPLE* s) override {
    ++reads;
    if (s->dwFlags != vtl::timecode::kTimecodeReadFlag) return E_INVALIDARG;
    s->timecode.s.dwFrames = word;
    return answer;
  }
};

}  // namespace quiltest
