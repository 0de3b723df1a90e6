// Timecode plug-ins for the engine's binding tests, one source built three ways:
//   TIMECODE_TEST_NO_ENTRY   a shared object without the entry point
//   TIMECODE_TEST_REFUSES    a reader that cannot read any source's timecode
//   TIMECODE_TEST_NO_INSERT  a reader that takes the source but cannot insert its filter
#include "engine/timecode_plugin.h"

#ifdef TIMECODE_TEST_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int TimecodeTestPluginWithoutEntry() { return 1; }
#else
namespace {

class TestReader final : public ITimecodeReader {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_ITimecodeReader) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++refs_;
    *out = static_cast<ITimecodeReader*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
#ifdef TIMECODE_TEST_REFUSES
  HRESULT SetSource(IUnknown*) override { return E_FAIL; }
#else
  HRESULT SetSource(IUnknown*) override { return S_OK; }
#endif
  HRESULT GetCapability(int32_t, int32_t* value) override {
    *value = 0;
    return E_FAIL;
  }
  HRESULT SetParameter(int32_t, int32_t) override { return E_FAIL; }
  HRESULT InsertFilter(IGraphBuilder*, IBaseFilter*, IBaseFilter** out) override {
    *out = nullptr;
    return E_FAIL;
  }
  HRESULT SetCallback(TimecodeReadCallback) override { return S_OK; }

 private:
  ~TestReader() = default;
  ULONG refs_ = 1;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT PrepareTimecodeReaderInstance(const GUID* key,
                                                                                        const GUID* iid, void** out) {
  if (!key || !iid || !out || *key != GUID_NULL) return S_OK;
  auto* reader = new TestReader;
  reader->QueryInterface(*iid, out);
  reader->Release();
  return S_OK;
}
#endif
