#include "filterkit/factories.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

struct Table {
  std::mutex m;
  std::vector<FilterFactoryEntry> entries;
  Table() {
    // The kit's own filters.
    entries = {
        {"FixSampleRateCreateInstance", CLSID_FixSampleRate, &FixSampleRateCreateInstance},
        {"CreateInstance_Crop", CLSID_FilterCrop, &CreateInstance_Crop},
        {"CreateInstance_YUV12Conversion", CLSID_FilterYUV12Conversion, &CreateInstance_YUV12Conversion},
        {"CreateInstance_Resize", CLSID_FilterResize, &CreateInstance_Resize},
        {"CreateInstance_YUV12", CLSID_FilterYUV12, &CreateInstance_YUV12},
        {"CreateInstance_AudioLevel", CLSID_FilterAudioLevel, &CreateInstance_AudioLevel},
        {"CreateInstance_Deinterlace", CLSID_FilterDeinterlace, &CreateInstance_Deinterlace},
    };
  }
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

bool register_filter_factory(const char* function, REFCLSID clsid, FilterCreateFn create) {
  if (!function || !*function || !create) return false;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  for (const FilterFactoryEntry& e : t.entries)
    if (std::strcmp(e.function, function) == 0) return false;
  t.entries.push_back({function, clsid, create});
  return true;
}

FilterCreateFn find_filter_factory(const char* function) {
  if (!function) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  for (const FilterFactoryEntry& e : t.entries)
    if (std::strcmp(e.function, function) == 0) return e.create;
  return nullptr;
}

std::vector<FilterFactoryEntry> filter_factories() {
  Table& t = table();
  std::lock_guard<std::mutex> l(t.m);
  return t.entries;
}

HRESULT create_filter(const char* function, IUnknown* outer, REFIID riid, void** ppv) {
  FilterCreateFn fn = find_filter_factory(function);
  if (!fn) {
    if (ppv) *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
  }
  return fn(outer, riid, ppv);
}
