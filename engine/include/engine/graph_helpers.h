// Free functions the engine builds its filter graphs with: devices by friendly name, direct
// pin-to-pin connection, connection through the capture graph builder with a fallback, the
// crossbar routing of the capture source, removal of a filter with everything downstream,
// and a readable dump of a graph. They hold no state, never log, return the failing HRESULT
// and release what they acquire.
#pragma once

#include <ostream>
#include <string>

#include "dshow/dshow.h"
#include "profile/capture_probe.h"

namespace vtl::engine {

// Names under which the engine adds its capture sources.
inline constexpr wchar_t kVideoSourceName[] = L"SOURCE";
inline constexpr wchar_t kAudioSourceName[] = L"AUDIO SOURCE";

// The device helpers are the ones the profile's device lists are built from:
// `device_name_at` (the friendly name at a position; E_FAIL past the last device, the buffer
// left as it was) and `filter_instance` (binds the first device whose friendly name equals
// the given one exactly).
using ::device_name_at;
using ::filter_instance;

// The first direct connection of a free output pin of `upstream` to a free input pin of
// `downstream` (upstream pins outer, downstream pins inner); E_FAIL when none is made.
HRESULT connect_direct(IFilterGraph* graph, IBaseFilter* upstream, IBaseFilter* downstream);
HRESULT connect_pin_direct(IFilterGraph* graph, IPin* output, IBaseFilter* downstream);
// RenderStream from source to target with the pin category; when that fails and `fallback`
// is set, connect_direct between the two.
HRESULT connect_with_category(ICaptureGraphBuilder2* builder, IBaseFilter* source, IBaseFilter* target,
                              const GUID* pin_category, bool fallback = true);

// The inputs routed to the video and audio decoder outputs of the crossbar feeding "SOURCE";
// S_OK and nothing changed when there is no crossbar.
HRESULT get_crossbar_route(ICaptureGraphBuilder2* builder, LONG* video_input, LONG* audio_input);
HRESULT set_crossbar_route(ICaptureGraphBuilder2* builder, LONG video_input, LONG audio_input);

// Removes the filter after everything downstream of it, deepest first.
HRESULT remove_filter_and_downstream(IFilterGraph* graph, IBaseFilter* filter);
// Removes everything downstream of the filter; the filter stays with its pins disconnected.
HRESULT remove_downstream(IFilterGraph* graph, IBaseFilter* filter);
// remove_downstream on "SOURCE" and "AUDIO SOURCE" where present; always S_OK.
HRESULT RemoveFiltersDownstreamFromSources(IFilterGraph* graph);
// False when a display attached to the desktop runs with reduced hardware acceleration. An X
// server has no such setting to lower: every display counts as accelerated.
bool is_video_acceleration_ok();
// The warning the windowed program shows (and, at a session start, refuses with) when it is not.
inline constexpr wchar_t kAccelerationWarningTitle[] = L"Video Hardware Acceleration Warning";
inline constexpr wchar_t kAccelerationWarningText[] =
    L"The video card's hardware acceleration level is set too low. Open the Display Properties, Settings tab and "
    L"click Advanced, then select the Troubleshoot tab and increase the Hardware acceleration setting. Please "
    L"relaunch the application after changing the Hardware Acceleration.";

// The readable name of a media type, subtype, format type or category the graphs use:
// "GUID_NULL" for the all-zero GUID and "Unknown GUID Name" for anything else.
const char* guid_name(const GUID& guid);
// Releases the type's format block and pUnk reference; the record stays.
void free_format_block(AM_MEDIA_TYPE& type);

// A media type as readable text (see dump_graph for the line form).
std::wostream& dump_media_type(std::wostream& out, const std::wstring& label, const AM_MEDIA_TYPE& type);
// Every filter, pin and connection (with its media type when `with_types`) of the graph as
// text lines ending in CR LF; the stream is flushed. A null graph writes nothing.
std::wostream& dump_graph(std::wostream& out, IFilterGraph* graph, bool with_types);

}  // namespace vtl::engine
