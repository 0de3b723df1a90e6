// The creation functions of the system's own filters and the table they are found in.
// The filters are not registered with COM: the engine creates each through its creation
// function (outer unknown, interface id, out pointer). The kit's own filters are in the
// table from the start; a subsystem whose filter the kit does not build (multiplexer,
// video and audio encoders) adds its entry with a FilterFactoryRegistration or
// register_filter_factory.
#pragma once

#include "dshow/dshow.h"
#include "filterkit/audio_level_filter.h"
#include "filterkit/filters.h"
#include "filterkit/filter_ids.h"
#include "filterkit/fix_sample_rate.h"

using FilterCreateFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

struct FilterFactoryEntry {
  const char* function;  // the creation function's name, e.g. "ZktMuxCreateInstance"
  CLSID clsid;           // what the filter reports (GetClassID)
  FilterCreateFn create;
};

// Adds an entry; false when the name is empty, the function null or the name taken.
bool register_filter_factory(const char* function, REFCLSID clsid, FilterCreateFn create);
// Null when nothing is registered under that name.
FilterCreateFn find_filter_factory(const char* function);
// All entries, the kit's own first.
std::vector<FilterFactoryEntry> filter_factories();
// Creates through the named entry; REGDB_E_CLASSNOTREG (and a null out pointer) when none.
HRESULT create_filter(const char* function, IUnknown* outer, REFIID riid, void** ppv);

// Registers at static-initialisation time:
//   static FilterFactoryRegistration reg("ZktMuxCreateInstance", CLSID_ZktMuxFilter, &ZktMuxCreateInstance);
// A static library holding such an object must be linked whole, or call the registration
// from code that is linked.
class FilterFactoryRegistration {
 public:
  FilterFactoryRegistration(const char* function, REFCLSID clsid, FilterCreateFn create)
      : ok_(register_filter_factory(function, clsid, create)) {}
  bool registered() const { return ok_; }

 private:
  bool ok_;
};
