// Choosing an audio pin's output format among its capabilities.
#pragma once

#include <functional>

#include "dshow/dshow.h"

namespace vtl::engine {

// The type's WAVEFORMATEX, or null when it has no block that large.
const WAVEFORMATEX* WaveFormatOf(const AM_MEDIA_TYPE& mt);

// The capabilities in order, skipping those that cannot be read: SetFormat with the first
// whose wave format `fits`, and its value; E_FAIL when none fits; the failure of reading
// the capability count.
HRESULT SetFirstFittingCapability(IAMStreamConfig* config, const std::function<bool(const WAVEFORMATEX&)>& fits);

}  // namespace vtl::engine
