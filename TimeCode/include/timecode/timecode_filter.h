// The "Timecode Reader" filter: a pass-through that stands between a capture source and the
// rest of the capture graph. Every sample reaching one of its inputs ("Input" for video with
// a VIDEOINFOHEADER, "Input2" for interleaved DV) goes unchanged, the same sample object, to
// the pin behind its output "Output"; before that the filter reads the source's current
// timecode through IAMTimecodeReader and hands it, with the sample's start time, to its
// timecode callback as eight BCD digits. It is built on the kit's audio filter family (the
// family of the sample-rate fixer), whose pins take the video and DV blocks whole.
#pragma once

#include <cstdint>

#include "dshow/dshow.h"
#include "win/com.h"

namespace vtl::timecode {

// {63BF43CE-BAA6-4E41-AB3A-31816E7370BB}
VTL_DEFINE_GUID(CLSID_TimecodeReaderFilter, 0x63BF43CE, 0xBAA6, 0x4E41, 0xAB, 0x3A, 0x31, 0x81, 0x6E, 0x73, 0x70, 0xBB);
// {EF8FA072-2948-40B8-A926-07A6D37E7497}
VTL_DEFINE_GUID(IID_ITimecodeReaderFilter, 0xEF8FA072, 0x2948, 0x40B8, 0xA9, 0x26, 0x07, 0xA6, 0xD3, 0x7E, 0x74, 0x97);

// The filter's timecode callback: the sample's start time and the digits d0..d7 of the
// device's BCD timecode word, d0 the lowest nibble (frame units), d7 the highest (hour
// tens). Its result is ignored.
using TimecodeDigitsCallback = int32_t (*)(const int64_t* start, const BYTE* digits);

// TIMECODE_SAMPLE::dwFlags asking a device for its timecode.
inline constexpr DWORD kTimecodeReadFlag = 4121;  // ED_DEVCAP_TIMECODE_READ

struct ITimecodeReaderFilter : public IUnknown {
  // The source's timecode reader; the filter takes over the caller's reference (and gives
  // back the one it held). E_FAIL for null.
  virtual HRESULT SetTimecodeSource(IAMTimecodeReader* source) = 0;
  // E_FAIL for null.
  virtual HRESULT SetTimecodeCallback(TimecodeDigitsCallback callback) = 0;

 protected:
  ~ITimecodeReaderFilter() = default;
};

// Clears *out; with an outer object only IUnknown may be asked (E_INVALIDARG); E_OUTOFMEMORY;
// else the answer of the interface query, the caller holding the only reference.
HRESULT CreateTimecodeReaderFilter(IUnknown* outer, REFIID riid, void** out);

}  // namespace vtl::timecode
