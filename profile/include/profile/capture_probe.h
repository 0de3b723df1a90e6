// Device enumeration and format probing through the platform's media graph layer: the pieces
// the capture-device lists are built from. Everything here needs COM initialised on the
// calling thread, builds its own graph and releases it before returning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dshow/dshow.h"
#include "profile/devices.h"

// Size of a device name buffer, terminator included. Longer friendly names are cut to fit.
inline constexpr size_t kDeviceNameChars = 256;

// The friendly name of the index-th device of a category into `name` (kDeviceNameChars).
// E_FAIL when the category has fewer devices; the failing result when the enumerator or a
// device's name cannot be had. On failure `name` is left as it was.
HRESULT device_name_at(REFGUID category, int32_t index, wchar_t* name);
// The filter of the first device of the category whose friendly name equals `name` exactly.
HRESULT filter_instance(REFGUID category, const std::wstring& name, IBaseFilter** filter);

// One format try on the graph's filter named "SOURCE": sets the size at the given rate and
// subtype, and puts the device back into its previous format when it refuses or answers with
// something else.
HRESULT try_capture_format(IGraphBuilder* graph, ICaptureGraphBuilder2* builder, REFGUID subtype, int32_t width,
                           int32_t height, double frame_rate);

// Frees the format block and releases the interface of a media type record.
void free_media_type(AM_MEDIA_TYPE& mt);
// free_media_type and the record itself (task memory); null does nothing.
void delete_media_type(AM_MEDIA_TYPE* mt);

extern const FrameSize kCaptureFrameSizes[35];
extern const FrameSize kHdCaptureFrameSizes[4];

// The device source that asks the platform's system device enumerator.
CaptureDeviceSource& system_capture_device_source();
