// The one table of the system's own filters. Each entry joins a creation function's name
// (what the engine calls), the class id the filter reports (GetClassID) and the function
// that creates it (outer unknown, interface id, out pointer). Registering an entry also
// makes the class creatable by its id through CoCreateInstance, so the name lookup and the
// class lookup never disagree. The kit's own filters are in the table from the start; a
// module that builds another filter (multiplexer, video and audio encoders) adds its entry
// with a FilterFactoryRegistration.
#pragma once

#include <vector>

#include "dshow/dshow.h"
#include "filterkit/interfaces.h"

using FilterCreateFn = ClassCreateFn;

struct FilterFactoryEntry {
  const char* function;  // the creation function's name, e.g. "ZktMuxCreateInstance"
  CLSID clsid;           // what the filter reports (GetClassID)
  FilterCreateFn create;
};

// Adds an entry; false when the name is empty, the function null or the name taken. A class
// id that two entries share (the audio encoders report one id) names no single filter: it
// is taken out of the class lookup, and only the names reach those filters.
bool register_filter_factory(const char* function, REFCLSID clsid, FilterCreateFn create);
// Null when nothing is registered under that name.
FilterCreateFn find_filter_factory(const char* function);
// All entries, the kit's own first.
std::vector<FilterFactoryEntry> filter_factories();
// Creates through the named entry; REGDB_E_CLASSNOTREG (and a null out pointer) when none.
HRESULT create_filter(const char* function, IUnknown* outer, REFIID riid, void** ppv);

// Registers at static-initialisation time:
//   static FilterFactoryRegistration reg("ZktMuxCreateInstance", CLSID_ZktMux, &ZktMuxCreateInstance);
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
