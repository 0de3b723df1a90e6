// Running, stopping and dismantling the controller's graph.
#include <set>
#include <sstream>
#include <string>

#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "engine/session_sinks.h"
#include "win/log.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

constexpr int kRunWaitMs = 5000;
constexpr DWORD kEndOfStreamWaitMs = 5000;

HRESULT RemoveNamed(IGraphBuilder* graph, const wchar_t* name) {
  ComPtr<IBaseFilter> filter;
  if (SUCCEEDED(graph->FindFilterByName(name, filter.put())) && filter)
    remove_filter_and_downstream(graph, filter.get());
  return 0;
}

std::wstring FilterName(IBaseFilter* filter) {
  FILTER_INFO info{};
  if (FAILED(filter->QueryFilterInfo(&info))) return {};
  ComPtr<IFilterGraph> graph;
  graph.attach(info.pGraph);  // only the name is wanted
  return info.achName;
}

}  // namespace

HRESULT DialogMain::RunGraph(bool dump) {
  if (dump && log_level() > 0 && m_bLogOpen) {
    // The log file's own text, written whole between two lines.
    const std::wstring rule(58, L'=');
    std::wostringstream out;
    out << L"\r\n\r\n" << rule << L"\r\n";
    // Windowed, the settings are the page's, written as its File Save writes them.
    if (m_bHeadless || !m_pWindow || !m_pWindow->WriteSessionProfile(out)) m_profile.Write(out);
    out << rule << L"\r\n";
    dump_graph(out, m_pGraphBuilder.get(), false);
    dump_graph(out, m_pGraphBuilder.get(), true);
    out << L"\r\n\r\n";
    vtl::win::Log(vtl::win::LogLevel::kFileText, vtl::win::ToUtf8(out.str()));
  }
  // The panel puts this graph's renderers into its panes once the window's queue gets to it,
  // and reports the previews it could not show.
  m_previews.LayoutFromStart();
  return RunGraphAndWait();
}

HRESULT DialogMain::RunGraphAndWait() {
  if (!m_pGraphBuilder) return E_POINTER;
  ComPtr<IMediaControl> control;
  HRESULT hr = m_pGraphBuilder->QueryInterface(IID_IMediaControl, control.put_void());
  if (FAILED(hr)) return hr;
  hr = control->Run();
  if (hr == S_FALSE) {
    OAFilterState state = State_Stopped;
    return control->GetState(kRunWaitMs, &state) == S_OK && state == State_Running ? 0 : 1;
  }
  return SUCCEEDED(hr) ? 0 : hr;
}

HRESULT DialogMain::StopGraph() { return StopGraphNow(); }

void DialogMain::EndCaptureStreams() {
  if (!m_pGraphBuilder || !m_pSessionSink) return;
  ComPtr<IBaseFilter> mux;
  if (FAILED(m_pGraphBuilder->FindFilterByName(L"Mux", mux.put())) || !mux) return;
  auto connected = [&](const wchar_t* name) {
    ComPtr<IPin> pin, peer;
    return SUCCEEDED(mux->FindPin(name, pin.put())) && pin && pin->ConnectedTo(peer.put()) == S_OK && peer;
  };
  const bool video = connected(L"video"), audio = connected(L"audio");
  if (!video && !audio) return;
  // Every output pin that answers stream control is a capture source's: each ends now.
  ComPtr<IEnumFilters> filters;
  if (FAILED(m_pGraphBuilder->EnumFilters(filters.put())) || !filters) return;
  bool asked = false;
  for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK;) {
    ComPtr<IEnumPins> pins;
    if (FAILED(f->EnumPins(pins.put())) || !pins) continue;
    for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
      PIN_DIRECTION dir;
      ComPtr<IAMStreamControl> control;
      if (SUCCEEDED(p->QueryDirection(&dir)) && dir == PINDIR_OUTPUT &&
          SUCCEEDED(p->QueryInterface(IID_IAMStreamControl, control.put_void())) && control &&
          SUCCEEDED(control->StopAt(nullptr, FALSE, 0)))
        asked = true;
    }
  }
  if (asked && !m_pSessionSink->WaitForInputsEnded(video, audio, kEndOfStreamWaitMs))
    WriteLogLine(L"The encoders did not finish their streams within 5 seconds; stopping anyway.");
}

HRESULT DialogMain::StopGraphNow() {
  if (!m_pGraphBuilder) return E_POINTER;
  ComPtr<IMediaControl> control;
  HRESULT hr = m_pGraphBuilder->QueryInterface(IID_IMediaControl, control.put_void());
  if (FAILED(hr)) return hr;
  return control->Stop();
}

HRESULT DialogMain::TeardownGraph() {
  if (!m_pGraphBuilder) return 0;
  m_pCrop = nullptr;
  m_pMuxStatistics = nullptr;
  StopGraphNow();
  m_pGraphBuilder->Abort();

  // Every removal changes the list, so each pass starts from the beginning of the current
  // list (a fresh enumeration: the graph's enumerator is a snapshot). A filter that refuses to
  // go is named once and passed over from then on; without that, every pass would meet it
  // first and the teardown would never end.
  std::set<IBaseFilter*> refused;
  for (bool removed = true; removed;) {
    removed = false;
    ComPtr<IEnumFilters> filters;
    if (FAILED(m_pGraphBuilder->EnumFilters(filters.put())) || !filters) break;
    for (ComPtr<IBaseFilter> filter; filters->Next(1, filter.put(), nullptr) == S_OK && filter;) {
      if (refused.count(filter.get())) continue;
      const HRESULT hr = m_pGraphBuilder->RemoveFilter(filter.get());
      if (SUCCEEDED(hr)) {
        removed = true;
        break;
      }
      refused.insert(filter.get());
      LogFailedCall(m_pLog, hr, L"m_pGraphBuilder->RemoveFilter(" + FilterName(filter.get()) + L")");
    }
  }
  m_pCaptureGraphBuilder = nullptr;
  m_pGraphBuilder = nullptr;
  return 0;
}

HRESULT DialogMain::RemoveVideoPreviewChain() {
  if (!m_pGraphBuilder) return 0;
  RemoveNamed(m_pGraphBuilder.get(), L"Video Tee");
  RemoveNamed(m_pGraphBuilder.get(), kVideoSourceName);
  return 0;
}

HRESULT DialogMain::RemoveAudioSource() {
  if (!m_pGraphBuilder) return 0;
  return RemoveNamed(m_pGraphBuilder.get(), kAudioSourceName);
}

}  // namespace vtl::engine
