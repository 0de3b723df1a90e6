// The authentication loop: after a server rejected a connection naming a method, the access
// module for that method sees each attempt and decides whether and where to try again.
#include "publisher.h"
#include "win/sync.h"
#include "zktmuxpin.h"

namespace vtl::zktmux {

HRESULT Publisher::SetAccessHost(VtlConnectionContainer* host) {
  access_host_ = host;
  loader_.SetHost(host);
  return S_OK;
}

HRESULT Publisher::SetAccessModules(HMODULE* first, HMODULE* second) {
  loader_.SetModulePlaces(first, second);
  return S_OK;
}

bool Publisher::AskModule(IVtlAccessAdaptor* adaptor, AuthConnection& record, VtlConnectionContainer* host) {
  // A module may ask the user or wait on the network: the streaming thread must go on
  // writing tags meanwhile, so the filter mutex is released; the record's control lock keeps
  // every other control call of this server out.
  host->ClearSignal();
  const HANDLE m = mutex();
  ReleaseMutex(m);
  adaptor->HandleConnection(&record);
  const bool signalled = host->Wait(module_timeout_ms_);
  WaitForSingleObject(m, INFINITE);
  return signalled;
}

HRESULT Publisher::Authenticate(PlcInfo& info, const char* auth, const std::string& url, const BYTE* args,
                                ULONG length) {
  std::string code, method;
  if (!ParseRejection(info.m_reject_description.c_str(), &code, &method)) return E_ACCESSDENIED;
  VtlConnectionContainer* host = access_host_;
  if (!host) return E_ACCESSDENIED;
  const auto key = static_cast<uint32_t>(info.abs_key());
  IVtlAccessAdaptor* adaptor = nullptr;
  if (!loader_.LoadAccessModule(key, method, &adaptor) || !adaptor) return E_ACCESSDENIED;

  info.m_pAuthConnection = std::make_unique<AuthConnection>();
  AuthConnection& record = *info.m_pAuthConnection;
  if (*auth) record.setAuthString(auth);
  record.set_description(info.m_reject_description.c_str());
  int32_t stage = VTL_STAGE_FIRST;
  std::string current = url;
  // Hands the record to the module at a stage; E_ABORT (with the reason in the host) when
  // the module does not answer in time or gives up.
  auto ask = [&](int32_t at) -> HRESULT {
    record.setUrl(current.c_str());
    record.set_stage(at);
    if (!AskModule(adaptor, record, host)) {
      host->SetMessage("The authentication module did not answer in time.");
      return E_ABORT;
    }
    if (!record.continues()) {
      host->SetMessage(record.message());
      return E_ABORT;
    }
    return S_OK;
  };
  for (;;) {
    if (ask(stage) != S_OK) return E_ABORT;
    // A new connection for the module's attempt; the old one's threads end without the mutex.
    vtl::rtmp::INetConnection* old = info.m_NC;
    info.m_NC = nullptr;
    const HANDLE m = mutex();
    ReleaseMutex(m);
    vtl::rtmp::DestroyNetConnection(old);
    WaitForSingleObject(m, INFINITE);
    vtl::rtmp::INetConnection* nc = nullptr;
    vtl::rtmp::CreateNetConnection(&nc, &info);
    if (!nc) return E_FAIL;
    nc->SetProperty("zektVer", "VTL/2.5");
    info.m_NC = nc;
    current = record.getUrl();
    const HRESULT hr = ConnectAndWait(info, current, args, length);
    if (hr == S_OK) return ask(VTL_STAGE_CONNECTED);
    if (hr == E_ACCESSDENIED) {
      std::string next_code, next_method;
      const bool named = ParseRejection(info.m_reject_description.c_str(), &next_code, &next_method);
      record.set_description(info.m_reject_description.c_str());
      if (!named) return E_ACCESSDENIED;
      stage = VTL_STAGE_REJECTED;
      continue;
    }
    host->SetMessage(info.m_reject_description.c_str());
    return E_ABORT;
  }
}

}  // namespace vtl::zktmux
