// The multiplexer's entry in the table of filters. This object is linked into every program
// that links the library (not taken from the archive on demand), so the entry exists, by
// name and by class id, even where nothing names ZktMuxCreateInstance directly.
#include "filterkit/factories.h"
#include "zktmux/zktmux_interfaces.h"

namespace {
const FilterFactoryRegistration kZktMuxFactory("ZktMuxCreateInstance", CLSID_ZktMux, &ZktMuxCreateInstance);
}  // namespace
