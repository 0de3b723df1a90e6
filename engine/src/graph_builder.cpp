// The graph builder's binding to its host (engine/graph_builder.h), and the controller's answers
// to it.
#include "engine/graph_builder.h"

#include "engine/dialog_main.h"

namespace vtl::engine {

// The host is dereferenced here, so it must not be null. The initialisers read from the host
// parameter and not from host_, which keeps them independent of the order in which the header
// declares the members.
GraphBuilder::GraphBuilder(GraphHost* host)
    : host_(*host),
      settings_(host->settings()),
      m_pGraphBuilder(host->objects().graph),
      m_pCaptureGraphBuilder(host->objects().capture),
      m_pZktMuxFilter(host->objects().mux),
      m_pCrop(host->objects().crop) {}

const DialogMain& DialogMainGraphHost::settings() const { return *m_pOwner; }

// The braces fill GraphObjects by position: graph, capture builder, mux, crop. The order here must
// follow that of the struct.
GraphObjects DialogMainGraphHost::objects() {
  return {m_pOwner->m_pGraphBuilder, m_pOwner->m_pCaptureGraphBuilder, m_pOwner->m_pZktMuxFilter, m_pOwner->m_pCrop};
}

bool DialogMainGraphHost::CheckFailed(HRESULT hr, FailedCall call) { return m_pOwner->CheckFailed(hr, call); }
void DialogMainGraphHost::WriteLogLine(const std::wstring& text) { m_pOwner->WriteLogLine(text); }
void DialogMainGraphHost::WriteLogFile(const std::wstring& text) { m_pOwner->WriteLogFile(text); }
void DialogMainGraphHost::ReportError(HRESULT code) { m_pOwner->ReportError(code); }
// Passing false leaves the settings and graph dump out of the log; the preview layout and the run
// itself still take place.
HRESULT DialogMainGraphHost::RunGraph() { return m_pOwner->RunGraph(false); }
void DialogMainGraphHost::TeardownGraph() { m_pOwner->TeardownGraph(); }
void DialogMainGraphHost::RemoveVideoPreviewChain() { m_pOwner->RemoveVideoPreviewChain(); }
void DialogMainGraphHost::RemoveAudioSource() { m_pOwner->RemoveAudioSource(); }

HRESULT DialogMainGraphHost::LoadTimecodePlugin(IBaseFilter* source, ComPtr<IBaseFilter>& reader) {
  return m_pOwner->LoadTimecodePlugin(source, reader);
}

// The connection container is filled in before the configuration object receives its address.
// Empty credentials are skipped, leaving the container's own values untouched.
void DialogMainGraphHost::SetUpPublishing(IPlcConfig2* plc) {
  DialogMain& c = *m_pOwner;
  plc->SetAccessModules(&c.m_connPrimary.m_hAccessModule, &c.m_connBackup.m_hAccessModule);
  // The UTF-8 text is a temporary that lives only until the end of this call's statement.
  if (!c.m_strPrimaryAuth.empty()) c.m_connectionContainer.SetPrimaryAuth(vtl::win::ToUtf8(c.m_strPrimaryAuth).c_str());
  if (!c.m_strBackupAuth.empty()) c.m_connectionContainer.SetBackupAuth(vtl::win::ToUtf8(c.m_strBackupAuth).c_str());
  if (c.m_bHeadless) c.m_connectionContainer.SetUnattended(true);
  plc->SetAccessHost(&c.m_connectionContainer);
}

SessionWindow* DialogMainGraphHost::window() { return m_pOwner->m_pWindow; }

}  // namespace vtl::engine
