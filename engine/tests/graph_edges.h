// What a graph holds, as names: a filter's name, whether it stands in a graph, and every
// connection of a graph.
#pragma once

#include <set>
#include <string>

#include "dshow/dshow.h"

namespace vtl::engine::testing {

inline std::wstring NameOf(IBaseFilter* f) {
  FILTER_INFO info{};
  f->QueryFilterInfo(&info);
  if (info.pGraph) info.pGraph->Release();
  return info.achName;
}

inline bool InAGraph(IBaseFilter* f) {
  FILTER_INFO info{};
  f->QueryFilterInfo(&info);
  if (!info.pGraph) return false;
  info.pGraph->Release();
  return true;
}

// Every connection of the graph as "upstream>downstream", by filter name.
inline std::set<std::wstring> Connections(IGraphBuilder* graph) {
  std::set<std::wstring> edges;
  ComPtr<IEnumFilters> filters;
  graph->EnumFilters(filters.put());
  for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK;) {
    ComPtr<IEnumPins> pins;
    f->EnumPins(pins.put());
    for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
      PIN_DIRECTION d;
      p->QueryDirection(&d);
      ComPtr<IPin> peer;
      if (d != PINDIR_OUTPUT || FAILED(p->ConnectedTo(peer.put())) || !peer) continue;
      PIN_INFO info{};
      peer->QueryPinInfo(&info);
      edges.insert(NameOf(f.get()) + L">" + NameOf(info.pFilter));
      info.pFilter->Release();
    }
  }
  return edges;
}

}  // namespace vtl::engine::testing
