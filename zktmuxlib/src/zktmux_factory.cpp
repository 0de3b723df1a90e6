// The multiplexer's entry in the kit's table of creation functions. This object is linked
// into every program that links the library (not taken from the archive on demand), so the
// entry exists even where nothing names ZktMuxCreateInstance directly.
#include "filterkit/factories.h"

HRESULT ZktMuxCreateInstance(IUnknown* outer, REFIID riid, void** ppv);

namespace {
const FilterFactoryRegistration kZktMuxFactory("ZktMuxCreateInstance", CLSID_ZktMuxFilter, &ZktMuxCreateInstance);
}  // namespace
