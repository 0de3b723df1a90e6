// The plug-in's only export.
#include "timecode/timecode_reader.h"

extern "C" __attribute__((visibility("default"))) HRESULT PrepareTimecodeReaderInstance(const GUID* key,
                                                                                        const GUID* iid, void** out) {
  return vtl::timecode::PrepareInstance(key, iid, out);
}

// The export has the contract's type.
static_assert(std::is_same_v<decltype(&PrepareTimecodeReaderInstance), PrepareTimecodeReaderInstanceFn>);
