/*
 * Joins DirectShow filters pin to pin, reads and sets the routing of the video source's crossbar,
 * and removes chains of filters from a graph. Two loop helpers walk the pins and the crossbar
 * outputs, and the public functions pass them lambdas that keep their results in captured
 * variables. Connecting through the capture builder can fall back to a direct connection, which
 * tries free outputs against free inputs. Removal is a recursion between two functions, so the
 * filters furthest downstream leave the graph first.
 */
#include "engine/graph_helpers.h"

#include <functional>
#include <vector>

#include "dshow/runtime.h"

namespace vtl::engine {
namespace {

// A failed query leaves the preset value, so such a pin counts as an input.
PIN_DIRECTION Direction(IPin* pin) {
  PIN_DIRECTION d = PINDIR_INPUT;
  pin->QueryDirection(&d);
  return d;
}

bool IsConnected(IPin* pin) {
  ComPtr<IPin> other;
  return SUCCEEDED(pin->ConnectedTo(other.put())) && other;
}

// Calls `visit` for each pin of the filter; stops when it returns true.
HRESULT ForEachPin(IBaseFilter* filter, const std::function<bool(IPin*)>& visit) {
  ComPtr<IEnumPins> pins;
  HRESULT hr = filter->EnumPins(pins.put());
  if (FAILED(hr)) return hr;
  if (!pins) return E_FAIL;
  for (;;) {
    ComPtr<IPin> pin;
    // The end of the list, an enumeration error and a stop by the visitor give the same S_OK.
    // Callers learn what happened from their own captured variables.
    if (pins->Next(1, pin.put(), nullptr) != S_OK || !pin) return S_OK;
    if (visit(pin.get())) return S_OK;
  }
}

HRESULT CrossbarOfSource(ICaptureGraphBuilder2* builder, ComPtr<IAMCrossbar>* crossbar) {
  ComPtr<IGraphBuilder> graph;
  HRESULT hr = builder->GetFiltergraph(graph.put());
  if (FAILED(hr)) return hr;
  ComPtr<IBaseFilter> source;
  hr = graph->FindFilterByName(kVideoSourceName, source.put());
  if (FAILED(hr)) return hr;
  // The result is dropped on purpose of the contract: a source without a crossbar gives S_OK and
  // an empty pointer, so callers must test the pointer as well.
  builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source.get(), IID_IAMCrossbar, crossbar->put_void());
  return S_OK;
}

// Calls `on_output` with each crossbar output's index and connector type; the result is that
// of the last crossbar call made.
HRESULT ForEachCrossbarOutput(IAMCrossbar* crossbar, const std::function<HRESULT(LONG, LONG)>& on_output) {
  LONG outputs = 0, inputs = 0;
  HRESULT hr = crossbar->get_PinCounts(&outputs, &inputs);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < outputs; ++i) {
    LONG related = 0, type = 0;
    // FALSE asks for an output pin, not an input. An output that cannot be read is passed over.
    hr = crossbar->get_CrossbarPinInfo(FALSE, i, &related, &type);
    if (FAILED(hr)) continue;
    if (type == PhysConn_Video_VideoDecoder || type == PhysConn_Audio_AudioDecoder) hr = on_output(i, type);
  }
  return hr;
}

}  // namespace

// Offers the output to the unconnected inputs in pin order and stops at the first that accepts.
// Failure to enumerate the pins also ends as E_FAIL.
HRESULT connect_pin_direct(IFilterGraph* graph, IPin* output, IBaseFilter* downstream) {
  if (!graph || !output || !downstream) return E_POINTER;
  bool connected = false;
  ForEachPin(downstream, [&](IPin* in) {
    if (Direction(in) != PINDIR_INPUT || IsConnected(in)) return false;
    // The null media type lets the two pins agree on one themselves. ConnectDirect inserts no
    // filters between them.
    connected = SUCCEEDED(graph->ConnectDirect(output, in, nullptr));
    return connected;
  });
  return connected ? S_OK : E_FAIL;
}

// With two free outputs and three free inputs, up to six pairs are tried before E_FAIL.
HRESULT connect_direct(IFilterGraph* graph, IBaseFilter* upstream, IBaseFilter* downstream) {
  if (!graph || !upstream || !downstream) return E_POINTER;
  bool connected = false;
  ForEachPin(upstream, [&](IPin* out) {
    if (Direction(out) != PINDIR_OUTPUT || IsConnected(out)) return false;
    connected = connect_pin_direct(graph, out, downstream) == S_OK;
    return connected;
  });
  return connected ? S_OK : E_FAIL;
}

HRESULT connect_with_category(ICaptureGraphBuilder2* builder, IBaseFilter* source, IBaseFilter* target,
                              const GUID* pin_category, bool fallback) {
  if (!builder) return E_POINTER;
  ComPtr<IGraphBuilder> graph;
  HRESULT hr = builder->GetFiltergraph(graph.put());
  if (FAILED(hr)) return hr;
  // RenderStream may add filters in between, which the direct fallback cannot. When the fallback
  // runs, its result replaces this error.
  hr = builder->RenderStream(pin_category, nullptr, source, nullptr, target);
  if (FAILED(hr) && fallback) return connect_direct(graph.get(), source, target);
  return hr;
}

// Without a crossbar, or without a decoder output of a kind, the matching variable is not written
// even on S_OK, so callers should preset both. If several outputs share a kind, the last one read
// wins.
HRESULT get_crossbar_route(ICaptureGraphBuilder2* builder, LONG* video_input, LONG* audio_input) {
  if (!builder) return E_POINTER;
  ComPtr<IAMCrossbar> crossbar;
  HRESULT hr = CrossbarOfSource(builder, &crossbar);
  if (FAILED(hr) || !crossbar) return hr;
  return ForEachCrossbarOutput(crossbar.get(), [&](LONG output, LONG type) {
    return crossbar->get_IsRoutedTo(output, type == PhysConn_Video_VideoDecoder ? video_input : audio_input);
  });
}

HRESULT set_crossbar_route(ICaptureGraphBuilder2* builder, LONG video_input, LONG audio_input) {
  if (!builder) return E_POINTER;
  ComPtr<IAMCrossbar> crossbar;
  HRESULT hr = CrossbarOfSource(builder, &crossbar);
  if (FAILED(hr) || !crossbar) return hr;
  return ForEachCrossbarOutput(crossbar.get(), [&](LONG output, LONG type) {
    // The loop passes on only video and audio decoder outputs, so anything but video here means
    // audio.
    return crossbar->Route(output, type == PhysConn_Video_VideoDecoder ? video_input : audio_input);
  });
}

HRESULT remove_downstream(IFilterGraph* graph, IBaseFilter* filter) {
  if (!graph || !filter) return E_POINTER;
  // Collect the downstream filters first: removing one disconnects pins of this filter, which
  // would disturb a pin enumeration in progress.
  std::vector<ComPtr<IBaseFilter>> next;
  HRESULT hr = ForEachPin(filter, [&](IPin* out) {
    if (Direction(out) != PINDIR_OUTPUT) return false;
    ComPtr<IPin> in;
    if (FAILED(out->ConnectedTo(in.put())) || !in) return false;
    PIN_INFO info{};
    // QueryPinInfo's reference moves into the list, keeping the filter alive while the graph lets
    // go of it.
    if (SUCCEEDED(in->QueryPinInfo(&info)) && info.pFilter) next.emplace_back(info.pFilter, false);
    return false;
  });
  if (FAILED(hr)) return hr;
  HRESULT last = S_OK;
  for (const ComPtr<IBaseFilter>& f : next) {
    const HRESULT r = remove_filter_and_downstream(graph, f.get());
    // A failed removal does not stop the others; the last result other than S_OK is the one
    // reported.
    if (r != S_OK) last = r;
  }
  return last;
}

// Downstream goes first because removing this filter breaks the connections that lead there. For A
// to B to C, a call on A removes C, then B, then A.
HRESULT remove_filter_and_downstream(IFilterGraph* graph, IBaseFilter* filter) {
  const HRESULT downstream = remove_downstream(graph, filter);
  if (!graph || !filter) return downstream;
  const HRESULT removed = graph->RemoveFilter(filter);
  return removed != S_OK ? removed : downstream;
}

bool is_video_acceleration_ok() { return true; }

// The sources themselves stay in the graph. A source that is absent is skipped, and removal
// failures are not reported, so the result is S_OK in every case.
HRESULT RemoveFiltersDownstreamFromSources(IFilterGraph* graph) {
  if (!graph) return S_OK;
  for (const wchar_t* name : {kVideoSourceName, kAudioSourceName}) {
    ComPtr<IBaseFilter> source;
    if (SUCCEEDED(graph->FindFilterByName(name, source.put())) && source) remove_downstream(graph, source.get());
  }
  return S_OK;
}

void free_format_block(AM_MEDIA_TYPE& type) { vtl::dshow::FreeMediaType(type); }

}  // namespace vtl::engine
