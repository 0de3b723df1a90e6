// The plug-in's reader object behind ITimecodeReader (see engine/timecode_plugin.h), the
// library's single host-callback slot, and the text the host receives.
#pragma once

#include <cstdint>

#include "engine/timecode_plugin.h"

namespace vtl::timecode {

// PrepareTimecodeReaderInstance: a reader only for an all-zero key; S_OK in every case.
HRESULT PrepareInstance(const GUID* key, const GUID* iid, void** out);
// A reader for IUnknown or IID_ITimecodeReader (else *out = null, E_INVALIDARG); the caller
// holds the only reference.
HRESULT CreateTimecodeReader(REFIID iid, void** out);

// The text of eight BCD digits (d0 frame units .. d7 hour tens): "hh:mm:ss:ff", each
// character "0" plus the nibble masked to the field's bits (hour tens 2 bits, minute and
// second tens 3, frame tens 2), so a nibble of 10 to 15 shows as one of ":;<=>?". Writes
// exactly kTimecodeTextSize bytes.
void TimecodeText(const BYTE* digits, char (&text)[kTimecodeTextSize]);
// The filter's callback: the text to the library's host callback, when one is set; its
// result, else 0.
int32_t FormatTimecode(const int64_t* start, const BYTE* digits);

// The display position of IAMTimecodeDisplay::GetTCDisplay as a position code.
int32_t PositionCode(LONG display);

}  // namespace vtl::timecode
