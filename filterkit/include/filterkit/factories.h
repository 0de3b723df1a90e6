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
#include "filterkit/fix_sample_rate.h"

// Identifiers of the filters of other subsystems, shared here so that the engine and
// those subsystems agree on them.
VTL_DEFINE_GUID(CLSID_FilterZktEncVP6, 0x347C9A14, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_ZktEncVP6PropertyPage1, 0x347C9A15, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(CLSID_ZktEncVP6PropertyPage2, 0x347C9A16, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_IVP62Zekt8E2_Alias, 0x347C9A17, 0xE0FC, 0x11DA, 0x97, 0xC4, 0x00, 0x50, 0x8D, 0xEF, 0x94, 0xA4);
VTL_DEFINE_GUID(IID_IVP62Zekt8E2, 0xD1A4850C, 0xA15A, 0x491D, 0x9D, 0x4D, 0xA2, 0xBD, 0x42, 0xA8, 0x16, 0x43);
VTL_DEFINE_GUID(CLSID_FilterZktEncH264, 0x6C717A1C, 0x45A9, 0x11DC, 0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66);
VTL_DEFINE_GUID(IID_IH264Compressor, 0x0D4E08E2, 0x45A2, 0x11DC, 0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66);
VTL_DEFINE_GUID(CLSID_ZktMuxFilter, 0x6B765D4B, 0x0179, 0x469C, 0x86, 0x5D, 0x32, 0xDC, 0x83, 0x5A, 0x6D, 0xEA);
VTL_DEFINE_GUID(IID_IZktMetaData, 0x4CDC1BB4, 0x6CC7, 0x4639, 0xB9, 0x24, 0x33, 0x98, 0xB1, 0x52, 0xC4, 0x5F);
VTL_DEFINE_GUID(CLSID_ZktMuxPropertyPage, 0xBDD2EBD2, 0x9333, 0x4954, 0x92, 0xBA, 0xF3, 0xCF, 0x1C, 0xEB, 0x92, 0xFF);
// Reported by both audio encoder filters.
VTL_DEFINE_GUID(CLSID_AudioEncoderFilter, 0xFA567A44, 0xA7B7, 0x4442, 0x80, 0xF4, 0x7D, 0x97, 0x66, 0x4C, 0xDE, 0x87);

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
