// The null renderer: input pin "In" accepts every type and discards the samples; the end
// of the stream is reported to the graph as EC_COMPLETE.
#include "dshow/base.h"
#include "internal.h"

namespace vtl::dshow {
namespace {

class NullRenderer;

class NullInput final : public BaseInputPin {
 public:
  explicit NullInput(BaseFilter* f) : BaseInputPin(f, L"In") {}
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return mt->majortype != GUID_NULL ? S_OK : S_FALSE; }
  HRESULT OnReceive(IMediaSample*) override { return S_OK; }
  HRESULT OnEndOfStream() override {
    filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
    return S_OK;
  }
};

class NullRenderer final : public BaseFilter {
 public:
  NullRenderer() : BaseFilter(CLSID_NullRenderer), input_(this) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &input_ : nullptr; }

 private:
  NullInput input_;
};

}  // namespace

HRESULT CreateNullRenderer(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<NullRenderer>(outer, riid, ppv);
}

}  // namespace vtl::dshow
