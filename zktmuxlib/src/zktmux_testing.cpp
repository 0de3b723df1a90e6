// The test knobs of the multiplexer, behind its public header.
#include "zktmux/zktmux_testing.h"

#include "publisher.h"
#include "zktmuxpin.h"

namespace vtl::zktmux::testing {

namespace {
// The multiplexer behind the interface, or null when it is another filter.
ZktMuxFilter* Mux(IBaseFilter* filter) {
  CLSID clsid{};
  if (!filter || FAILED(filter->GetClassID(&clsid)) || clsid != CLSID_ZktMux) return nullptr;
  return static_cast<ZktMuxFilter*>(filter);
}
}  // namespace

HRESULT SetAnswerTimeout(IBaseFilter* mux, DWORD ms) {
  ZktMuxFilter* f = Mux(mux);
  if (!f) return E_INVALIDARG;
  f->stream().publisher().set_answer_timeout_ms(ms);
  return S_OK;
}

HRESULT SetModuleTimeout(IBaseFilter* mux, DWORD ms) {
  ZktMuxFilter* f = Mux(mux);
  if (!f) return E_INVALIDARG;
  f->stream().publisher().set_module_timeout_ms(ms);
  return S_OK;
}

std::string AccessConnectionField2(IBaseFilter* mux, DWORD key) {
  ZktMuxFilter* f = Mux(mux);
  if (!f || !f->stream().publisher().has_record(key)) return {};
  const PlcInfo& record = f->stream().publisher().record_for_tests(key);
  if (!record.m_pAuthConnection) return {};
  const char* field = record.m_pAuthConnection->getField2();
  return field ? field : "";
}

}  // namespace vtl::zktmux::testing
