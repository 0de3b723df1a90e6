// The contract between the engine and a timecode reader plug-in: a shared object in the
// "timecode" folder beside the program, exporting one C function, PrepareTimecodeReaderInstance,
// which makes a reader object. Through the reader the engine attaches a capture source that
// keeps a timecode (IAMTimecodeReader), inserts the plug-in's "Timecode Reader" filter behind
// it and registers a callback that receives every sample's start time with the source's
// timecode as text "hh:mm:ss:ff".
//
// Layouts are explicit, for a 64-bit process: every integer has a fixed width, interfaces
// are tables of pointers in the slot order below (IUnknown's three slots first), GUIDs are
// 16 bytes. A plug-in is built against this header only (with the platform's COM and
// DirectShow types it names), never against the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dshow/interfaces.h"
#include "win/com.h"
#include "win/types.h"

static_assert(sizeof(void*) == 8, "the plug-in contract is laid out for 64-bit processes");
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4);

// {8AE6B0C1-929A-4321-936F-492661EB8CEB}
VTL_DEFINE_GUID(IID_ITimecodeReader, 0x8AE6B0C1, 0x929A, 0x4321, 0x93, 0x6F, 0x49, 0x26, 0x61, 0xEB, 0x8C, 0xEB);

// The timecode text: 11 characters "hh:mm:ss:ff" and a terminating NUL.
inline constexpr size_t kTimecodeTextLength = 11;
inline constexpr size_t kTimecodeTextSize = kTimecodeTextLength + 1;

// The host's callback: a pointer to the sample's start time (100-ns units) and the timecode
// text, valid only during the call. Runs on the capture source's streaming thread; the host
// copies what it keeps and does not block. The result is not used.
using TimecodeReadCallback = int32_t (*)(const int64_t* start, const char* text);

// Queries of GetCapability and parameters of SetParameter.
enum TimecodeQuery : int32_t {
  kTimecodeLine = 0,      // the source's VITC line / the line the host wants read
  kTimecodeDisplay = 1,   // 1 when the source can burn the timecode in / the display switch
  kTimecodePosition = 2,  // the display position code (below)
};
// Position code: one row bit and one column bit.
inline constexpr int32_t kTimecodeRowBottom = 0x01, kTimecodeRowMiddle = 0x02, kTimecodeRowTop = 0x04;
inline constexpr int32_t kTimecodeColumnLeft = 0x08, kTimecodeColumnCenter = 0x10, kTimecodeColumnRight = 0x20;
inline constexpr int32_t kTimecodeRowBits = 0x07, kTimecodeColumnBits = 0x38;

// The reader. Slots: QueryInterface, AddRef, Release, SetSource, GetCapability,
// SetParameter, InsertFilter, SetCallback.
struct ITimecodeReader : public IUnknown {
  // E_FAIL when the source keeps no timecode (no IAMTimecodeReader); else holds it, S_OK.
  virtual HRESULT SetSource(IUnknown* source) = 0;
  // *value = 0 first; E_FAIL without a source, for an unknown query or a missing interface.
  virtual HRESULT GetCapability(int32_t query, int32_t* value) = 0;
  // E_FAIL without a source or for an unknown parameter.
  virtual HRESULT SetParameter(int32_t which, int32_t value) = 0;
  // Inserts "Timecode Reader" behind the source's pin "1"; *filter then carries one
  // reference. On failure the graph does not hold the filter.
  virtual HRESULT InsertFilter(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter** filter) = 0;
  // E_FAIL for null. One callback for the whole library: the last one set wins.
  virtual HRESULT SetCallback(TimecodeReadCallback callback) = 0;

 protected:
  ~ITimecodeReader() = default;
};

// The one export. Makes a reader only when all 16 bytes of *key are zero; answers S_OK in
// every case, so the host sets *out to null first and judges by *out.
using PrepareTimecodeReaderInstanceFn = HRESULT (*)(const GUID* key, const GUID* iid, void** out);
inline constexpr char kPrepareTimecodeReaderInstance[] = "PrepareTimecodeReaderInstance";

// True for a text the host may send on: two digits each of hours (0-23), minutes and
// seconds (0-59) and frames, separated by colons. A reader reports what its source gives,
// digits out of range included ("3?:7?:7?:3?" for a word of all ones); such a timecode is
// kept out of the stream. Reads at most kTimecodeTextSize bytes.
inline bool IsValidTimecodeText(const char* text) {
  if (!text) return false;
  for (size_t i = 0; i < kTimecodeTextLength; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (text[kTimecodeTextLength] != '\0') return false;
  auto two = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return two(0) <= 23 && two(3) <= 59 && two(6) <= 59;
}
